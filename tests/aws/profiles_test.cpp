// Role and SSO profiles against the STS and SSO portal stand-ins, with a Lightsail stand-in that
// accepts only the credentials they issue: credentials kept for the run, renewed before expiry,
// and every bad profile refused with its name, without sending what it should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "aws/cancel.h"
#include "aws/clock_skew.h"
#include "aws/credentials.h"
#include "aws/error.h"
#include "aws/json_rpc.h"
#include "aws/lightsail.h"
#include "aws/sso.h"
#include "platform/clock.h"
#include "support/peer.h"
#include "support/role_data.h"
#include "support/time_scale.h"

using namespace zolt::aws;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using namespace zolt::test;

namespace {

// Test data: the second role and the SSO account the stand-ins know and issue (the base profile
// has the stand-ins' own key pair, PEER_KEY_ID and PEER_SECRET).
const char* BASE_ROLE_ARN = "arn:aws:iam::111122223333:role/base";
const char* BASE_ROLE_KEY = "ASIABASEKEY0000001";
const char* BASE_ROLE_SECRET = "baseROLEsecret0123456789abcdefghijklmnopq";
const char* BASE_ROLE_TOKEN = "baseROLEtoken0123456789abcdefghijklmnopqrstuvw";
const char* SSO_TOKEN = "ssjYMXCFZngbnzInBuRi8232106229HzRtOxNlCaSwCfSk";
const char* ACCOUNT = "111122223333";
const char* SSO_ROLE = "VpnAdmin";
const char* START_URL = "https://example.awsapps.com/start";

// SHA-1 of "my-sso" and of START_URL: the names the AWS CLI gives the token files.
const char* SESSION_CACHE_NAME = "0ad374308c5a4e22f723adf10145eafad7c4031c.json";
// Both names depend on the text they are hashed from, so a change of START_URL, or of the session
// name my-sso in the config, needs a new name here. Otherwise the token file is written where the
// code under test does not look.
const char* START_URL_CACHE_NAME = "e8be5486177c5b5392bd9aa76563515b29358e6e.json";

// Creates the parent directories first, since a test may have removed the whole .aws tree. The
// temporary stream closes at the end of its statement, so the text is on disk before chmod and
// before a later process opens the file. Existing content is replaced. The executable bit is for a
// script that credential_process starts.
void write(const std::string& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// Reads the bytes as they are, so a comparison with what write() put there is exact. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at each position and the loop
// would not end. For example, "Z" to "UTC" turns 2030-01-01T00:00:00Z into 2030-01-01T00:00:00UTC.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// The time is UTC, taken from the system clock and not from the core clock that a test can set.
// Minutes and hours convert to seconds at the call. The text has 20 characters and its terminator,
// so it fits the buffer.
std::string iso_in(std::chrono::seconds from_now) {
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

// The expiry is taken as text and not checked, so that a case can also write a malformed one such
// as "tomorrow".
std::string sso_cache(const std::string& token, const std::string& expires) {
    return json{{"startUrl", START_URL},
                {"region", "us-east-1"},
                {"accessToken", token},
                {"expiresAt", expires}}
        .dump();
}

// Key ids are left out of the list; what must not appear is secrets, session tokens, the SSO token
// and the MFA code. EXPECT lets the loop go on, so one run reports each value that leaked.
void expect_no_secrets(const std::string& text) {
    for (const char* s : {PEER_SECRET, ROLE_SECRET, ROLE_TOKEN, BASE_ROLE_SECRET, BASE_ROLE_TOKEN,
                          SSO_TOKEN, MFA_CODE})
        EXPECT_THAT(text, Not(HasSubstr(s)));
}

// The section name is what the configs refer to with source_profile = base. As the default
// credentials file in files(), it is there even when a test gives only a config.
const std::string BASE_KEYS = std::string("[base]\naws_access_key_id = ") + PEER_KEY_ID +
                              "\naws_secret_access_key = " + PEER_SECRET + "\n";

class Profiles : public testing::Test {
protected:
    static void SetUpTestSuite() {
        sts_ = new Peer("sts_peer.py");
        sso_ = new Peer("sso_peer.py");
        lightsail_ =
            new Peer("lightsail_peer.py", {"--access-key", ROLE_KEY, "--secret-key", ROLE_SECRET,
                                           "--session-token", ROLE_TOKEN, "--instance", "vpn-a"});
    }
    static void TearDownTestSuite() {
        // A plain list of the pointers would hold copies. The reference wrappers let the loop set
        // the static members themselves to null after the delete.
        for (Peer*& p : {std::ref(sts_), std::ref(sso_), std::ref(lightsail_)}) {
            delete p;
            p = nullptr;
        }
    }

    void SetUp() override {
        forget_credentials();
        set_mfa_prompt(nullptr);
        set_clock_offset(std::chrono::seconds(0));
        for (Peer* p : {sts_, sso_, lightsail_}) p->control("POST", "/_control/reset");
        role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN);
        role(BASE_ROLE_ARN, BASE_ROLE_KEY, BASE_ROLE_SECRET, BASE_ROLE_TOKEN);
        sso_->control("POST", "/_control/tokens",
                      {{"accessToken", SSO_TOKEN},
                       {"accountId", ACCOUNT},
                       {"roleName", SSO_ROLE},
                       {"credentials",
                        {{"accessKeyId", ROLE_KEY},
                         {"secretAccessKey", ROLE_SECRET},
                         {"sessionToken", ROLE_TOKEN}}}});
    }
    // Some prompts capture locals of the test body by reference, and those are gone by now.
    // Dropping the prompt here keeps a later call from running it.
    void TearDown() override {
        forget_credentials();
        set_mfa_prompt(nullptr);
        set_clock_offset(std::chrono::seconds(0));
    }

    static void role(const char* arn, const char* key, const char* secret, const char* token,
                     json extra = json::object()) {
        json r = {{"arn", arn},
                  {"issue",
                   {{"AccessKeyId", key}, {"SecretAccessKey", secret}, {"SessionToken", token}}}};
        r.update(extra);
        sts_->control("POST", "/_control/roles", r);
    }

    // The config and credentials files under the temporary HOME (@DIR@ stands for it).
    void files(const std::string& config, const std::string& credentials = BASE_KEYS) {
        // Both files are written at each call, so a second call in the same test replaces the
        // profiles of the first. Credentials already kept in the process are not touched; a test
        // that wants the new files read from the start calls forget_credentials() as well.
        write(home_.path() + "/.aws/config", replace_all(config, "@DIR@", home_.path()));
        write(home_.path() + "/.aws/credentials", replace_all(credentials, "@DIR@", home_.path()));
    }

    // Each call fetches the log afresh, in the order the requests arrived. Refused requests are in
    // it too, with their status or error, so its size counts attempts and not successes.
    static json sts_calls() { return sts_->control("GET", "/_control/requests"); }
    static json sso_calls() { return sso_->control("GET", "/_control/requests"); }
    // The one request in calls, which the stand-in answered with 200; an empty object, and a
    // failure of the test, when there is not exactly one.
    static json only_answered(json calls) {
        if (calls.size() != 1) {
            ADD_FAILURE() << "not one request: " << calls.dump();
            // Looking up an absent key in a json object that is not const gives null, so the
            // caller's comparisons fail one by one and do not end the run.
            return json::object();
        }
        EXPECT_EQ(calls[0]["status"], 200);
        return calls[0];
    }

    // A Lightsail call with the profile's credentials: only role credentials are accepted.
    void call_lightsail() {
        // No keys are set here, so they have to come from the profile in AWS_PROFILE. The client
        // is new at each call, which means that credentials reused between two calls were kept by
        // the process and not by the client.
        ClientConfig config;
        config.region = "us-east-1";
        config.max_backoff = std::chrono::milliseconds(1);  // STS faults are retried
        LightsailClient client(config);
        client.get_instance_port_states("vpn-a");
    }

    static inline Peer* sts_ = nullptr;
    static inline Peer* sso_ = nullptr;
    static inline Peer* lightsail_ = nullptr;
    AwsHome home_;
    // The profile for most of the tests. A test that sets AWS_PROFILE again does so with a local
    // ScopedEnv, which is destroyed before this member, so the two nest properly.
    ScopedEnv env_profile_{"AWS_PROFILE", "vpn"};
    ScopedEnv env_sts_{"AWS_ENDPOINT_URL_STS", sts_->url().c_str()};
    ScopedEnv env_sso_{"AWS_ENDPOINT_URL_SSO", sso_->url().c_str()};
    ScopedEnv env_lightsail_{"AWS_ENDPOINT_URL_LIGHTSAIL", lightsail_->url().c_str()};
};

TEST_F(Profiles, role_with_a_source_profile_is_assumed_once_for_every_client) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = base\n");
    // Three calls with three clients must lead to one AssumeRole and three Lightsail requests. The
    // two counts together separate reuse of the credentials from calls that were not made at all.
    call_lightsail();
    call_lightsail();
    call_lightsail();
    json call = only_answered(sts_calls());
    // The key in the log is the one that signed the request, here the base profile's own pair and
    // not the role's.
    EXPECT_EQ(call["accessKey"], PEER_KEY_ID);
    EXPECT_EQ(call["params"]["RoleArn"], ROLE_ARN);
    EXPECT_THAT(call["params"]["RoleSessionName"].get<std::string>(),
                StartsWith("zolt-ip-whitelist-"));
    // The profile sets none of these, so they must be left out of the request and not sent empty.
    for (const char* absent : {"ExternalId", "DurationSeconds", "SerialNumber", "TokenCode"})
        EXPECT_FALSE(call["params"].contains(absent)) << absent;
    EXPECT_EQ(lightsail_->control("GET", "/_control/stats")["requests"], 3);

    ResolvedCredentials r = resolve_credentials({});
    EXPECT_EQ(r.credentials.access_key_id, ROLE_KEY);
    EXPECT_EQ(r.credentials.session_token, ROLE_TOKEN);
    ASSERT_TRUE(r.expiration);
    EXPECT_GT(*r.expiration, std::chrono::system_clock::now() + std::chrono::minutes(50));
    EXPECT_THAT(r.source, HasSubstr(ROLE_ARN));
}

TEST_F(Profiles, role_settings_reach_sts) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN +
          "\nsource_profile = base\nexternal_id = ext-7731\nrole_session_name = ana@example\n"
          "duration_seconds = 1800\n");
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN, {{"externalId", "ext-7731"}});
    call_lightsail();
    json p = sts_calls()[0]["params"];
    EXPECT_EQ(p["ExternalId"], "ext-7731");
    EXPECT_EQ(p["RoleSessionName"], "ana@example");
    EXPECT_EQ(p["DurationSeconds"], 1800);
}

TEST_F(Profiles, credential_source_environment_assumes_the_role_with_the_settings_keys) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN +
          "\ncredential_source = Environment\n[profile plain]\nregion = eu-west-1\n");
    // These are the settings keys. With credential_source = Environment they sign the AssumeRole
    // request and are not used for the service itself, so the result must be the role's key.
    ClientConfig config;
    config.access_key_id = PEER_KEY_ID;
    config.secret_access_key = PEER_SECRET;
    config.region = "us-east-1";
    ResolvedCredentials r = resolve_credentials(config);
    EXPECT_EQ(r.credentials.access_key_id, ROLE_KEY);
    EXPECT_EQ(sts_calls()[0]["accessKey"], PEER_KEY_ID);

    // Without settings keys the environment's pair is the source.
    forget_credentials();
    // Empties the request log, so the count below covers the second resolution only. The role
    // stays registered: the next AssumeRole still succeeds.
    sts_->control("POST", "/_control/reset");
    {
        // The pair is set only for this block, so the last part of the test runs without it and
        // its result can come only from the settings.
        ScopedEnv key("AWS_ACCESS_KEY_ID", PEER_KEY_ID);
        ScopedEnv secret("AWS_SECRET_ACCESS_KEY", PEER_SECRET);
        EXPECT_EQ(resolve_credentials({}).credentials.access_key_id, ROLE_KEY);
    }
    EXPECT_EQ(sts_calls().size(), 1u);

    // Any other profile leaves the settings keys as they are.
    ScopedEnv plain("AWS_PROFILE", "plain");
    sts_->control("POST", "/_control/reset");
    // Nothing was forgotten since the vpn role was assumed. Getting the settings key back with no
    // STS request shows that credentials kept for one profile are not handed out for another.
    EXPECT_EQ(resolve_credentials(config).credentials.access_key_id, PEER_KEY_ID);
    EXPECT_EQ(sts_calls().size(), 0u);
}

TEST_F(Profiles, chains_of_source_profiles_assume_each_role_in_turn) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = middle\n" +
              "[profile middle]\nrole_arn = " + BASE_ROLE_ARN + "\nsource_profile = base\n",
          BASE_KEYS);
    call_lightsail();
    json calls = sts_calls();
    // ASSERT, because the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u) << calls.dump();
    EXPECT_EQ(calls[0]["params"]["RoleArn"], BASE_ROLE_ARN);
    EXPECT_EQ(calls[0]["accessKey"], PEER_KEY_ID);
    // Signed with the first role's key and its session token (the peer checks both).
    EXPECT_EQ(calls[1]["params"]["RoleArn"], ROLE_ARN);
    EXPECT_EQ(calls[1]["accessKey"], BASE_ROLE_KEY);
    EXPECT_EQ(calls[1]["status"], 200);

    // A source profile's own keys come before its role; a profile may be its own source.
    forget_credentials();
    sts_->control("POST", "/_control/reset");
    // Here vpn names itself, and its keys are in the credentials file. They end the chain at once,
    // so a single AssumeRole follows. Without keys of its own, a profile that comes round again is
    // a loop and is refused, as in source_profile_loop below.
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = vpn\n",
          std::string("[vpn]\naws_access_key_id = ") + PEER_KEY_ID +
              "\naws_secret_access_key = " + PEER_SECRET + "\n");
    EXPECT_EQ(resolve_credentials({}).credentials.access_key_id, ROLE_KEY);
    EXPECT_EQ(sts_calls().size(), 1u);
}

TEST_F(Profiles, sso_profile_as_the_source_of_a_role) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = sso\n" +
          "[profile sso]\nsso_start_url = " + START_URL + "\nsso_region = us-east-1\n" +
          "sso_account_id = " + ACCOUNT + "\nsso_role_name = " + SSO_ROLE + "\n");
    write(home_.path() + "/.aws/sso/cache/" + START_URL_CACHE_NAME,
          sso_cache(SSO_TOKEN, iso_in(std::chrono::hours(8))));
    call_lightsail();
    // The portal gives out the same key pair that STS issues for the role, so the successful
    // Lightsail call cannot tell whether both steps ran. The two counts do.
    EXPECT_EQ(sso_calls().size(), 1u);
    ASSERT_EQ(sts_calls().size(), 1u);
    EXPECT_EQ(sts_calls()[0]["accessKey"], ROLE_KEY);  // what the portal gave
}

TEST_F(Profiles, mfa_code_is_asked_once_per_run) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN +
          "\nsource_profile = base\nmfa_serial = " + MFA_SERIAL + "\n");
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN,
         {{"mfaSerial", MFA_SERIAL}, {"mfaCode", MFA_CODE}});
    std::vector<std::pair<std::string, std::string>> asked;
    // The code comes back with a space before it and a newline after it, as a person might paste
    // it. The TokenCode checked at the end has neither, so the answer is trimmed before it is
    // sent.
    set_mfa_prompt([&](const std::string& profile, const std::string& serial) {
        asked.emplace_back(profile, serial);
        return std::optional<std::string>(std::string(" ") + MFA_CODE + "\n");
    });
    call_lightsail();
    call_lightsail();
    // Two clients, one question: the second call uses the credentials kept from the first. A code
    // is good for one request, so asking STS again would mean asking the person again.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].first, "vpn");
    EXPECT_EQ(asked[0].second, MFA_SERIAL);
    json calls = sts_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["params"]["SerialNumber"], MFA_SERIAL);
    EXPECT_EQ(calls[0]["params"]["TokenCode"], MFA_CODE);
}

// The time the person takes over the MFA code is taken from no request's bound: neither from
// the call's own nor from a bound its caller set before it (as a refresh sets its bound before
// the first page's call brings up the dialog).
TEST_F(Profiles, the_wait_for_the_mfa_code_is_taken_from_no_bound) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN +
          "\nsource_profile = base\nmfa_serial = " + MFA_SERIAL + "\n");
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN,
         {{"mfaSerial", MFA_SERIAL}, {"mfaCode", MFA_CODE}});
    const auto bound = zolt::test::slack(std::chrono::milliseconds(700));
    set_mfa_prompt([&](const std::string&, const std::string&) {
        // Twice the bound, so a call that counted this wait would be over its limit before the
        // request was sent. With a bound of 700 ms the prompt takes 1400 ms.
        std::this_thread::sleep_for(bound * 2);  // the person types slowly
        return std::optional<std::string>(MFA_CODE);
    });
    ClientConfig config;
    config.region = "us-east-1";
    config.call_timeout = bound;
    LightsailClient client(config);
    const auto started = std::chrono::steady_clock::now();
    // The deadline is fixed before the call, on the clock of own_time_now() and not on
    // steady_clock. By steady_clock it has passed when the prompt returns; the call still succeeds
    // because the wait is not counted on that other clock.
    const auto deadline = own_time_now() + bound;
    EXPECT_NO_THROW(
        client.transport().call("GetInstancePortStates", {{"instanceName", "vpn-a"}}, deadline));
    // Guards the test itself: the call really did sit through the prompt, so its success was not
    // gained by skipping the question.
    EXPECT_GE(std::chrono::steady_clock::now() - started, bound * 2);
    EXPECT_EQ(sts_calls().size(), 1u);
    // Once the code is in, the bounds hold as before: a stalled answer ends the call by them.
    lightsail_->control("POST", "/_control/fault", {{"count", 5}, {"stall", 30}});
    // The role's credentials are kept by now, so no prompt runs and the whole time is the
    // service's. The limit below is the 300 ms deadline plus an allowance for a slow machine.
    const auto again = std::chrono::steady_clock::now();
    try {
        client.transport().call("GetInstancePortStates", {{"instanceName", "vpn-a"}},
                                own_time_now() + std::chrono::milliseconds(300));
        ADD_FAILURE() << "a stalled call returned";
    } catch (const AwsError& e) {
        EXPECT_EQ(e.code(), TIMEOUT_ERROR) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - again,
              std::chrono::milliseconds(300) + zolt::test::slack(std::chrono::milliseconds(1000)));
}

TEST_F(Profiles, kept_credentials_are_renewed_shortly_before_they_expire) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = base\n");
    // Two minutes left: within the renewal window from the start.
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN, {{"expiresIn", 120}});
    // With 120 seconds left the credentials are already due for renewal when they arrive, so each
    // of the two resolutions asks STS and the count is 2.
    resolve_credentials({});
    resolve_credentials({});
    EXPECT_EQ(sts_calls().size(), 2u);
    // A failed renewal leaves the old credentials in use while they last.
    sts_->control(
        "POST", "/_control/fault",
        {{"operation", "AssumeRole"}, {"count", 3}, {"status", 500}, {"code", "InternalFailure"}});
    {
        // The fault answers three requests, which is as many attempts as one renewal makes. The
        // count goes from 2 to 5, and the old key still comes back because its two minutes have
        // not run out. The small backoff only shortens the pauses between attempts.
        ClientConfig quick;
        quick.max_backoff = std::chrono::milliseconds(1);
        EXPECT_EQ(resolve_credentials(quick).credentials.access_key_id, ROLE_KEY);
    }
    EXPECT_EQ(sts_calls().size(), 5u);
    // The next renewal succeeds and brings an hour. The first resolution makes request 6, and the
    // second finds credentials far from expiry and makes none.
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN, {{"expiresIn", 3600}});
    resolve_credentials({});
    resolve_credentials({});
    EXPECT_EQ(sts_calls().size(), 6u);
}

TEST_F(Profiles, credential_process_runs_once_per_run_unless_its_credentials_expire_soon) {
    if (zolt::platform::WINDOWS) GTEST_SKIP() << "a shell script";
    const std::string script =
        "#!/bin/sh\necho run >> '@DIR@/runs'\nprintf '{\"Version\": 1, \"AccessKeyId\": \"%s\", "
        "\"SecretAccessKey\": \"%s\", \"SessionToken\": \"%s\", \"Expiration\": \"%s\"}' "
        "ASIAROLEKEY0000001 roleSECRET0123456789abcdefghijklmnopqrstu "
        "roleTOKEN9876543210zyxwvutsrqponmlkjihgfedcba \"$1\"\n";
    write(home_.path() + "/creds.sh", replace_all(script, "@DIR@", home_.path()), true);
    const std::string runs = home_.path() + "/runs";
    // The time has no spaces, so it reaches the script as one argument.
    files("[profile vpn]\ncredential_process = @DIR@/creds.sh " + iso_in(std::chrono::hours(1)) +
          "\n[profile short]\ncredential_process = @DIR@/creds.sh " +
          iso_in(std::chrono::minutes(2)) + "\n");
    for (int i = 0; i < 4; ++i) call_lightsail();
    // Four calls and one line: an expiry an hour away lets the first result serve them all.
    EXPECT_EQ(read(runs), "run\n");
    // Two minutes left: renewed at every use.
    ScopedEnv short_lived("AWS_PROFILE", "short");
    call_lightsail();
    const size_t after_one = read(runs).size();
    call_lightsail();
    // The file holds the 4 bytes of "run\n" from the first profile, so more than 4 means that the
    // short profile started the script. Only growth is checked, not an exact number of starts for
    // each use.
    EXPECT_GT(after_one, 4u);
    EXPECT_GT(read(runs).size(), after_one);
}

TEST_F(Profiles, sso_profiles_read_the_cli_token_and_write_nothing) {
    // One way of naming the SSO session in the config, with the token file name that belongs to
    // it: the session's name is hashed for the first, the start URL for the second.
    struct Form {
        const char* name;
        std::string config;
        const char* cache_name;
    };
    const std::string account =
        std::string("sso_account_id = ") + ACCOUNT + "\nsso_role_name = " + SSO_ROLE + "\n";
    const Form forms[] = {
        {"sso_session",
         "[profile vpn]\nsso_session = my-sso\n" + account +
             "[sso-session my-sso]\nsso_start_url = " + START_URL +
             "\nsso_region = us-east-1\nsso_registration_scopes = sso:account:access\n",
         SESSION_CACHE_NAME},
        {"sso_start_url",
         std::string("[profile vpn]\nsso_start_url = ") + START_URL + "\nsso_region = us-east-1\n" +
             account,
         START_URL_CACHE_NAME},
    };
    for (const Form& f : forms) {
        SCOPED_TRACE(f.name);
        forget_credentials();
        sso_->control("POST", "/_control/reset");
        // Removes the token file of the previous form. It has another name, so it would stay
        // beside the new one, could be read in its place, and would make the count of files at the
        // end wrong.
        std::filesystem::remove_all(home_.path() + "/.aws/sso");
        files(f.config);
        const std::string cache = home_.path() + "/.aws/sso/cache/" + f.cache_name;
        // The older CLI's form of the time.
        const std::string content =
            sso_cache(SSO_TOKEN, replace_all(iso_in(std::chrono::hours(8)), "Z", "UTC"));
        write(cache, content);
        // Taken after the write and before the calls. Together with the same content and a single
        // entry in the directory, an unchanged time shows that the token file was neither
        // rewritten nor given a companion.
        const auto written = std::filesystem::last_write_time(cache);
        call_lightsail();
        call_lightsail();
        json call = only_answered(sso_calls());
        EXPECT_EQ(call["accountId"], ACCOUNT);
        EXPECT_EQ(call["roleName"], SSO_ROLE);
        // The portal is given the access token and no request signature, since at this point there
        // are no keys to sign with.
        EXPECT_EQ(call["signed"], false);
        EXPECT_EQ(read(cache), content);
        EXPECT_EQ(std::filesystem::last_write_time(cache), written);
        // The distance from an iterator on the directory to a default one, which is the end, is
        // the number of entries.
        EXPECT_EQ(
            std::distance(std::filesystem::directory_iterator(home_.path() + "/.aws/sso/cache"),
                          std::filesystem::directory_iterator()),
            1);
    }
    EXPECT_EQ(sts_calls().size(), 0u);
}

// One bad profile and what must come of it. The defaults describe a profile refused before any
// request is sent, so a row states only where it differs. Rows use designated initialisers, which
// C++ accepts only in the order of declaration, so a new field has to go where the rows can name
// it in turn.
struct BadCase {
    const char* name;
    std::string config;
    std::string credentials = BASE_KEYS;
    // Only a pointer is kept, so the text must outlive the row. Null means that no token file is
    // written.
    const char* sso_cache = nullptr;  // the token file's content (START_URL_CACHE_NAME)
    // This makes a JSON null, which the test reads as no fault. A row gives just the kind of
    // fault; the operation and the count are added when it is sent.
    json sts_fault = nullptr;
    std::optional<std::string> mfa_answer =
        std::nullopt;  // with prompt: a prompt that gives this (nullopt: cancels)
    bool prompt = false;
    const char* code = CREDENTIALS_ERROR;
    std::vector<std::string> parts = {};
    // Exact counts, retries included. They show both that a bad profile stops before the network
    // and that a lasting refusal is not tried again.
    size_t sts_requests = 0;
    size_t sso_requests = 0;
    bool request_id = false;
    // What the failure keeps of the call for the details: the operation, the service's words.
    const char* operation = "";
    const char* service_message = "";
};

// Holds no section header, so it can follow any [profile ...] line. It has to stay above MFA_ROLE,
// which is built from it: globals in one file are initialised in the order they are defined.
const std::string ROLE = std::string("role_arn = ") + ROLE_ARN + "\n";
const std::string SSO_LEGACY = std::string("[profile vpn]\nsso_start_url = ") + START_URL +
                               "\nsso_region = us-east-1\nsso_account_id = " + ACCOUNT +
                               "\nsso_role_name = " + SSO_ROLE + "\n";
const std::string MFA_ROLE =
    "[profile vpn]\n" + ROLE + "source_profile = base\nmfa_serial = " + MFA_SERIAL + "\n";
// The command names the profile at fault, so a person can paste it as it stands.
const std::string LOGIN = "run: aws sso login --profile vpn";

// A table of test data: its rows share a shape on purpose, one row per bad profile.
std::vector<BadCase> bad_cases() {
    const std::string later = iso_in(std::chrono::hours(8));
    // Static because the rows keep c_str() pointers into these strings after the function has
    // returned. They are built at the first call and stay the same for later ones.
    static std::string token_json = sso_cache(SSO_TOKEN, later);
    // Half of the text breaks off inside the object, so it cannot be parsed. The file with no
    // accessToken is the other case: valid JSON that lacks the one field needed.
    static std::string truncated = token_json.substr(0, token_json.size() / 2);
    static std::string no_token = json{{"startUrl", START_URL}, {"expiresAt", later}}.dump();
    static std::string bad_time = sso_cache(SSO_TOKEN, "tomorrow");
    static std::string past = sso_cache(SSO_TOKEN, "2020-01-01T00:00:00Z");
    // The file is well formed and has not expired, so nothing in it can be refused locally. The
    // portal has to be asked, which is why its row expects one request and a request id.
    static std::string unknown = sso_cache("ssoTOKENnobodyKnows0123456789", later);
    return {
        {.name = "source_profile_loop",
         .config = "[profile vpn]\n" + ROLE + "source_profile = other\n[profile other]\n" + ROLE +
                   "source_profile = vpn\n",
         .parts = {"profile \"other\"", "source_profile loop vpn -> other -> vpn"}},
        {.name = "missing_source_profile",
         .config = "[profile vpn]\n" + ROLE + "source_profile = ghost\n",
         .parts = {"profile \"vpn\"", "source_profile \"ghost\" is in neither"}},
        {.name = "missing_profile",
         .config = "[profile other]\nregion = eu-west-1\n",
         .code = NO_CREDENTIALS,
         .parts = {"profile \"vpn\"", "no [profile vpn]"}},
        {.name = "credential_source_ec2",
         .config = "[profile vpn]\n" + ROLE + "credential_source = Ec2InstanceMetadata\n",
         .parts = {"profile \"vpn\"", "Ec2InstanceMetadata is not supported"}},
        {.name = "credential_source_unknown",
         .config = "[profile vpn]\n" + ROLE + "credential_source = Laptop\n",
         .parts = {"profile \"vpn\"", "Laptop is not one of"}},
        {.name = "both_sources",
         .config =
             "[profile vpn]\n" + ROLE + "source_profile = base\ncredential_source = Environment\n",
         .parts = {"profile \"vpn\"", "both source_profile and credential_source"}},
        {.name = "no_source",
         .config = "[profile vpn]\n" + ROLE,
         .parts = {"profile \"vpn\"", "neither source_profile nor credential_source"}},
        {.name = "environment_without_keys",
         .config = "[profile vpn]\n" + ROLE + "credential_source = Environment\n",
         .parts = {"profile \"vpn\"", "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"}},
        {.name = "duration_out_of_range",
         .config = "[profile vpn]\n" + ROLE + "source_profile = base\nduration_seconds = 60\n",
         .parts = {"profile \"vpn\"", "duration_seconds \"60\""}},
        {.name = "source_without_credentials",
         .config =
             "[profile vpn]\n" + ROLE + "source_profile = empty\n[profile empty]\nregion = x\n",
         .parts = {"profile \"empty\", the source_profile of \"vpn\", gives no credentials"}},
        {.name = "sso_no_token_file",
         .config = SSO_LEGACY,
         .parts = {"profile \"vpn\"", "no SSO token in", LOGIN}},
        {.name = "sso_token_file_not_json",
         .config = SSO_LEGACY,
         .sso_cache = truncated.c_str(),
         .parts = {"profile \"vpn\"", "is not JSON", LOGIN}},
        {.name = "sso_token_file_without_access_token",
         .config = SSO_LEGACY,
         .sso_cache = no_token.c_str(),
         .parts = {"profile \"vpn\"", "holds no accessToken", LOGIN}},
        {.name = "sso_expires_at_malformed",
         .config = SSO_LEGACY,
         .sso_cache = bad_time.c_str(),
         .parts = {"profile \"vpn\"", "no valid expiresAt", LOGIN}},
        {.name = "sso_expired",
         .config = SSO_LEGACY,
         .sso_cache = past.c_str(),
         .parts = {"profile \"vpn\"", "the SSO session has expired", LOGIN}},
        {.name = "sso_token_refused",
         .config = SSO_LEGACY,
         .sso_cache = unknown.c_str(),
         .code = "UnauthorizedException",
         .parts = {"profile \"vpn\"", "refused GetRoleCredentials", LOGIN},
         .sso_requests = 1,
         .request_id = true,
         .operation = "GetRoleCredentials"},
        {.name = "sso_missing_settings",
         .config = std::string("[profile vpn]\nsso_start_url = ") + START_URL + "\n",
         .parts = {"profile \"vpn\"", "without sso_region, sso_account_id, sso_role_name"}},
        {.name = "sso_session_section_missing",
         .config = "[profile vpn]\nsso_session = gone\nsso_account_id = 1\nsso_role_name = r\n",
         .parts = {"profile \"vpn\"", "[sso-session gone]"}},
        {.name = "assume_role_xml_error",
         .config = "[profile vpn]\n" + ROLE + "source_profile = base\n",
         .sts_fault = {{"status", 403}, {"code", "AccessDenied"}, {"message", "not for you"}},
         .code = "AccessDenied",
         .parts = {"profile \"vpn\"", "AssumeRole of", "not for you"},
         .sts_requests = 1,
         .request_id = true,
         .operation = "AssumeRole",
         .service_message = "not for you"},
        {.name = "assume_role_truncated",
         .config = "[profile vpn]\n" + ROLE + "source_profile = base\n",
         .sts_fault = {{"truncate", true}},
         .code = "InvalidResponse",
         .parts = {"profile \"vpn\"", "cut off or not XML"},
         .sts_requests = 1,
         .request_id = true,
         .operation = "AssumeRole"},
        {.name = "assume_role_not_xml",
         .config = "[profile vpn]\n" + ROLE + "source_profile = base\n",
         .sts_fault = {{"body", "<html><body>Gateway</body>"}, {"status", 502}},
         .code = "HttpError",
         .parts = {"profile \"vpn\"", "HTTP 502"},
         .sts_requests = 3,
         .request_id = true,
         .operation = "AssumeRole"},
        {.name = "mfa_cancelled",
         .config = MFA_ROLE,
         .mfa_answer = std::nullopt,
         .prompt = true,
         .parts = {"profile \"vpn\"", "no MFA code was given", MFA_SERIAL}},
        {.name = "mfa_without_prompt",
         .config = MFA_ROLE,
         .parts = {"profile \"vpn\"", "nothing can ask for it"}},
        {.name = "mfa_not_six_digits",
         .config = MFA_ROLE,
         .mfa_answer = "12ab56",
         .prompt = true,
         .parts = {"profile \"vpn\"", "must be 6 digits"}},
        {.name = "mfa_wrong_code",
         .config = MFA_ROLE,
         .mfa_answer = MFA_CODE,
         .prompt = true,
         .code = "AccessDenied",
         .parts = {"profile \"vpn\"", "MultiFactorAuthentication failed"},
         .sts_requests = 1,
         .request_id = true,
         .operation = "AssumeRole"},
    };
}

TEST_F(Profiles, bad_profiles_name_the_profile_send_nothing_more_and_leak_nothing) {
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN);
    for (const BadCase& c : bad_cases()) {
        SCOPED_TRACE(c.name);
        forget_credentials();
        for (Peer* p : {sts_, sso_, lightsail_}) p->control("POST", "/_control/reset");
        // Rows share one home. Without this the token file of an earlier row would still be there
        // for a row that expects none or sets none.
        std::filesystem::remove_all(home_.path() + "/.aws");
        files(c.config, c.credentials);
        if (c.sso_cache)
            write(home_.path() + "/.aws/sso/cache/" + START_URL_CACHE_NAME, c.sso_cache);
        if (!c.sts_fault.is_null()) {
            json f = c.sts_fault;
            f["operation"] = "AssumeRole";
            // Three answers cover the attempts of one call, so a retried failure cannot run past
            // the fault and succeed. The HTTP 502 row uses up all three; the 403 and the truncated
            // answer are not retried and use one.
            f["count"] = 3;
            sts_->control("POST", "/_control/fault", f);
        }
        // The MFA case that reaches STS sends a code the role does not take.
        role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN,
             c.prompt ? json{{"mfaSerial", MFA_SERIAL}, {"mfaCode", "135790"}} : json::object());
        // Cleared for each row, because mfa_without_prompt comes after a row that sets a prompt
        // and would otherwise get that one's answer.
        set_mfa_prompt(nullptr);
        if (c.prompt) {
            // Copied into the lambda, so the prompt does not depend on the row. An empty optional
            // stands for a person who closed the dialog.
            auto answer = c.mfa_answer;
            set_mfa_prompt([answer](const std::string&, const std::string&) { return answer; });
        }
        try {
            call_lightsail();
            ADD_FAILURE() << "no error";
        } catch (const AwsError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
            for (const auto& part : c.parts) EXPECT_THAT(e.what(), HasSubstr(part));
            expect_no_secrets(e.what());
            expect_no_secrets(e.details());
            // A request id must be there exactly when a service answered. A profile refused
            // locally has none to show.
            EXPECT_EQ(!e.request_id().empty(), c.request_id) << e.request_id();
            EXPECT_EQ(e.operation(), c.operation);
            // Compared only where the row gives a text; an empty one means not checked, not that
            // the service said nothing. The operation above is compared in each row, so a local
            // refusal must leave it empty.
            if (*c.service_message) {
                EXPECT_EQ(e.service_message(), c.service_message);
            }
        }
        EXPECT_EQ(sts_calls().size(), c.sts_requests);
        EXPECT_EQ(sso_calls().size(), c.sso_requests);
        // No row may get as far as the service itself: without the role's credentials the call
        // ends before Lightsail is contacted.
        EXPECT_EQ(lightsail_->control("GET", "/_control/stats")["requests"], 0);
    }
    // The last row left the role with an MFA condition; this posts it again without one.
    role(ROLE_ARN, ROLE_KEY, ROLE_SECRET, ROLE_TOKEN);
}

TEST_F(Profiles, sts_with_a_skewed_clock_signs_again_once) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = base\n");
    sts_->control("POST", "/_control/clock", {{"offset", 900}});
    EXPECT_EQ(resolve_credentials({}).credentials.access_key_id, ROLE_KEY);
    sts_->control("POST", "/_control/clock", {{"offset", 0}});
    json calls = sts_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["error"], "SignatureDoesNotMatch");
    EXPECT_EQ(calls[1]["status"], 200);
    // The offset is worked out from two clocks while time passes, so a few seconds either way are
    // allowed. The sign matters: a service that is ahead gives a positive offset.
    EXPECT_NEAR(static_cast<double>(clock_offset().count()), 900.0, 5.0);
}

TEST_F(Profiles, a_service_refusing_the_clock_gets_the_call_signed_again_and_the_offset_stays) {
    ScopedEnv token("AWS_SESSION_TOKEN", ROLE_TOKEN);
    ClientConfig config;
    config.access_key_id = ROLE_KEY;
    config.secret_access_key = ROLE_SECRET;
    config.region = "us-east-1";
    // Twenty minutes behind this time, so the offset must come out negative.
    lightsail_->control("POST", "/_control/clock", {{"offset", -1200}});
    {
        LightsailClient client(config);
        EXPECT_NO_THROW(client.get_instance_port_states("vpn-a"));
    }
    {
        LightsailClient client(config);  // the next action's client knows the offset already
        EXPECT_NO_THROW(client.get_instance_port_states("vpn-a"));
    }
    json calls = lightsail_->control("GET", "/_control/requests");
    lightsail_->control("POST", "/_control/clock", {{"offset", 0}});
    // Two requests from the first client, refused and then signed again, and one from the second.
    // A fourth would mean that the offset had been kept with the client and learned twice.
    ASSERT_EQ(calls.size(), 3u) << calls.dump();
    EXPECT_THAT(calls[0]["error"].get<std::string>(), HasSubstr("InvalidSignatureException"));
    EXPECT_EQ(calls[1]["status"], 200);
    EXPECT_EQ(calls[2]["status"], 200);
    EXPECT_NEAR(static_cast<double>(clock_offset().count()), -1200.0, 5.0);

    // A wrong secret is no clock problem: one request, no second signature.
    set_clock_offset(std::chrono::seconds(0));
    lightsail_->control("POST", "/_control/reset");
    config.secret_access_key = "wrong-secret-0123456789";
    LightsailClient client(config);
    EXPECT_THROW(client.get_instance_port_states("vpn-a"), AwsError);
    EXPECT_EQ(lightsail_->control("GET", "/_control/stats")["requests"], 1);
}

// The portal now goes through the transport every call uses: its transient failures are retried
// like any other service's, and a dead portal costs the call's bound, not a long socket wait.
TEST_F(Profiles, sso_portal_failures_are_retried_and_bounded_like_every_call) {
    files(SSO_LEGACY);
    write(home_.path() + "/.aws/sso/cache/" + START_URL_CACHE_NAME,
          sso_cache(SSO_TOKEN, iso_in(std::chrono::hours(8))));
    // Two failures are within the attempts one call may make, so the third request is answered and
    // the Lightsail call goes through without an error.
    sso_->control("POST", "/_control/fault",
                  {{"operation", "GetRoleCredentials"},
                   {"count", 2},
                   {"status", 503},
                   {"code", "ServiceUnavailableException"}});
    call_lightsail();
    json calls = sso_calls();
    ASSERT_EQ(calls.size(), 3u) << calls.dump();
    EXPECT_EQ(calls[0]["status"], 503);
    EXPECT_EQ(calls[2]["status"], 200);

    // The credentials obtained above would otherwise be used again and the stalled portal would
    // not be asked.
    forget_credentials();
    sso_->control("POST", "/_control/reset");
    sso_->control("POST", "/_control/fault",
                  {{"operation", "GetRoleCredentials"}, {"count", 5}, {"stall", 2}});
    // An attempt is given up after 300 ms and the whole call after 1000 ms, so the stalls cannot
    // add up. The check at the end allows 2 seconds, which leaves a second for a slow machine.
    ClientConfig quick;
    quick.attempt_timeout = std::chrono::milliseconds(300);
    quick.call_timeout = std::chrono::milliseconds(1000);
    const auto started = std::chrono::steady_clock::now();
    try {
        resolve_credentials(quick);
        ADD_FAILURE() << "no error";
    } catch (const AwsError& e) {
        EXPECT_EQ(e.code(), TIMEOUT_ERROR) << e.what();
        // The text must name the profile and the operation although no answer came, so a person
        // can tell that it was the sign-in that hung and not Lightsail.
        EXPECT_THAT(e.what(), HasSubstr("profile \"vpn\": GetRoleCredentials: no answer from"));
        expect_no_secrets(e.what());
        expect_no_secrets(e.details());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

#ifdef ZOLT_TEST_HOOKS  // sets the core clock
// Renewal and the SSO token's expiry are judged by the core's one clock, which a test sets.
TEST_F(Profiles, renewal_and_token_expiry_follow_the_core_clock) {
    files(std::string("[profile vpn]\nrole_arn = ") + ROLE_ARN + "\nsource_profile = base\n");
    const auto start = std::chrono::system_clock::now();
    // The destructor gives the core its real clock back however the test ends, even by an
    // exception, so later tests do not run at a frozen time.
    struct ResetClock {
        ~ResetClock() { zolt::set_wall_clock_for_tests(nullptr); }
    } reset;
    // The time is captured by value and returned at each reading, so the core's clock stands still
    // until the next call of at().
    auto at = [](std::chrono::system_clock::time_point t) {
        zolt::set_wall_clock_for_tests([t] { return t; });
    };
    // The role's credentials last an hour.
    at(start);
    resolve_credentials({});
    at(start + std::chrono::minutes(54));
    resolve_credentials({});
    EXPECT_EQ(sts_calls().size(), 1u);
    at(start + std::chrono::minutes(56));  // within RENEW_BEFORE of the expiry
    resolve_credentials({});
    EXPECT_EQ(sts_calls().size(), 2u);

    // Without this the role credentials kept for the same profile name could answer, and the SSO
    // settings would not be tried.
    forget_credentials();
    files(SSO_LEGACY);
    write(home_.path() + "/.aws/sso/cache/" + START_URL_CACHE_NAME,
          sso_cache(SSO_TOKEN, iso_in(std::chrono::hours(8))));
    // The token file's expiry comes from the system clock, 8 hours from now, while the core is
    // told it is 9 hours later. The token is an hour past its end by the core's clock only, so an
    // error here shows which clock is read.
    at(start + std::chrono::hours(9));
    try {
        resolve_credentials({});
        ADD_FAILURE() << "no error";
    } catch (const AwsError& e) {
        EXPECT_THAT(e.what(), HasSubstr("the SSO session has expired"));
    }
    // The expiry is judged from the file, so an expired token is not sent to the portal.
    EXPECT_EQ(sso_calls().size(), 0u);
}
#endif

}  // namespace
