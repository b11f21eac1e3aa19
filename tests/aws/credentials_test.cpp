// The credential chain as a table, with the files in a temporary HOME.
#include "aws/credentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "aws/credential_process.h"
#include "aws/error.h"
#include "aws/iso8601.h"
#include "aws/profile_files.h"
#include "platform/platform.h"
#include "support/peer.h"
#include "support/time_scale.h"

using namespace zolt::aws;
using testing::HasSubstr;
using testing::Not;
using zolt::test::ScopedEnv;
using zolt::test::TempDir;

namespace {

// Creates the parent folders first, so callers can name deep paths in an empty HOME. The temporary
// stream closes at the end of its statement, so the text is on disk before chmod or a reader
// comes, and binary mode keeps the \r\n that some rows contain.
void write(const std::string& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    if (executable) chmod(path.c_str(), 0755);
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at each position and
// the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

// Prints credentials with its first argument as the session token (to see it arrive intact).
const char* PROCESS_SCRIPT =
    "#!/bin/sh\n"
    "printf '{\"Version\": 1, \"AccessKeyId\": \"AKIDPROC\", \"SecretAccessKey\": \"procsecret\", "
    "\"SessionToken\": \"%s\", \"Expiration\": \"2099-01-02T03:04:05Z\"}' \"$1\"\n";
// The reason goes to standard error and the status is 3; the expected message joins the two as
// "exited with status 3: token expired, log in again".
const char* FAILING_SCRIPT = "#!/bin/sh\necho 'token expired, log in again' >&2\nexit 3\n";
// The output carries a marked secret, so the test can tell whether the error for output that is
// not JSON quotes what the program printed.
const char* GARBAGE_SCRIPT = "#!/bin/sh\necho 'SecretAccessKey=leakedsecret not json'\n";
// Both keys are there and the JSON is valid, which leaves the version number as the reason to
// refuse it.
const char* VERSION2_SCRIPT =
    "#!/bin/sh\necho '{\"Version\": 2, \"AccessKeyId\": \"A\", \"SecretAccessKey\": \"S\"}'\n";

// One way through the chain: the files, environment and settings to start from, then the result.
// The rows use designated initializers, which C++ accepts only in the order the fields are
// declared, so moving a field here means moving it in the rows too.
struct ChainCase {
    const char* name;
    const char* credentials;        // ~/.aws/credentials, nullptr: absent; @DIR@ is the HOME folder
    const char* config;             // ~/.aws/config
    const char* profile = nullptr;  // AWS_PROFILE
    const char* session_token_env = nullptr;  // AWS_SESSION_TOKEN
    // The two are set independently, because a key id without its secret has to be ignored in
    // favour of the files.
    const char* config_key = nullptr;         // ClientConfig keys
    const char* config_secret = nullptr;
    // Expected: key id, secret, token; or the error code and a part of its text.
    const char* key_id = nullptr;
    const char* secret = nullptr;
    // The empty default is compared as well, so a row that names no token fails if one turns up
    // from somewhere.
    const char* token = "";
    // When set, the call has to throw and key_id, secret and token are not looked at. When null,
    // key_id and secret must be given, since the test compares them with strings.
    const char* error_code = nullptr;
    // May contain @DIR@, which is replaced by the temporary folder before the comparison, as in
    // the row that expects both file paths in the message.
    const char* error_part = nullptr;
};

// A table of test data: its rows share a shape on purpose, one row per way the chain can go.
const ChainCase CHAIN[] = {
    {.name = "client_config_keys",
     .credentials = "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n",
     .config = nullptr,
     .config_key = "CFGKEY",
     .config_secret = "cfgsecret",
     .key_id = "CFGKEY",
     .secret = "cfgsecret"},
    {.name = "client_config_keys_with_session_token_env",
     .credentials = nullptr,
     .config = nullptr,
     .session_token_env = "envtoken",
     .config_key = "CFGKEY",
     .config_secret = "cfgsecret",
     .key_id = "CFGKEY",
     .secret = "cfgsecret",
     .token = "envtoken"},
    {.name = "half_client_config_falls_back_to_the_chain",
     .credentials = "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n",
     .config = nullptr,
     .config_key = "CFGKEY",
     .key_id = "FILEKEY",
     .secret = "filesecret"},
    {.name = "credentials_file_default",
     .credentials = "# comment\n; other comment\n[default]\n  aws_access_key_id=FILEKEY  \r\n"
                    "AWS_SECRET_ACCESS_KEY = filesecret\r\n",
     .config = nullptr,
     .key_id = "FILEKEY",
     .secret = "filesecret"},
    {.name = "credentials_file_session_token",
     .credentials = "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
                    "aws_session_token = filetoken\n",
     .config = nullptr,
     .session_token_env = "envtoken-not-used",
     .key_id = "FILEKEY",
     .secret = "filesecret",
     .token = "filetoken"},
    {.name = "aws_profile_selects_the_section",
     .credentials = "[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = defsecret\n"
                    "[work]\naws_access_key_id = WORKKEY\naws_secret_access_key = worksecret\n",
     .config = nullptr,
     .profile = "work",
     .key_id = "WORKKEY",
     .secret = "worksecret"},
    {.name = "config_file_profile_section",
     .credentials = "[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = defsecret\n",
     .config = "[default]\nregion = eu-west-1\n[profile   work]\nregion = eu-central-1\n"
               "aws_access_key_id = CONFKEY\naws_secret_access_key = confsecret\n"
               "aws_session_token = conftoken\n",
     .profile = "work",
     .key_id = "CONFKEY",
     .secret = "confsecret",
     .token = "conftoken"},
    {.name = "config_file_default_section",
     .credentials = nullptr,
     .config = "[default]\naws_access_key_id = CONFKEY\naws_secret_access_key = confsecret\n",
     .key_id = "CONFKEY",
     .secret = "confsecret"},
    {.name = "config_file_work_is_not_profile_work",
     .credentials = nullptr,
     .config = "[work]\naws_access_key_id = CONFKEY\naws_secret_access_key = confsecret\n",
     .profile = "work",
     .error_code = NO_CREDENTIALS,
     .error_part = "no [profile work]"},
    {.name = "credentials_file_wins_over_config_file",
     .credentials = "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n",
     .config = "[default]\naws_access_key_id = CONFKEY\naws_secret_access_key = confsecret\n",
     .key_id = "FILEKEY",
     .secret = "filesecret"},
    {.name = "credential_process_with_quoted_argument",
     .credentials = nullptr,
     .config = "[profile proc]\ncredential_process = \"@DIR@/bin dir/cred proc.sh\" "
               "'two words; $HOME|x'\n",
     .profile = "proc",
     .key_id = "AKIDPROC",
     .secret = "procsecret",
     .token = "two words; $HOME|x"},
    {.name = "credential_process_in_credentials_file",
     .credentials = "[default]\ncredential_process = @DIR@/bin\\ dir/cred\\ proc.sh \"a \\$b\"\n",
     .config = nullptr,
     .key_id = "AKIDPROC",
     .secret = "procsecret",
     .token = "a $b"},
    {.name = "credential_process_comes_before_config_keys",
     .credentials = nullptr,
     .config = "[default]\ncredential_process = '@DIR@/bin dir/cred proc.sh' tok\n"
               "aws_access_key_id = CONFKEY\naws_secret_access_key = confsecret\n",
     .key_id = "AKIDPROC",
     .secret = "procsecret",
     .token = "tok"},
    {.name = "credential_process_failing",
     .credentials = nullptr,
     .config = "[default]\ncredential_process = @DIR@/fail.sh\n",
     .error_code = CREDENTIALS_ERROR,
     .error_part = "exited with status 3: token expired, log in again"},
    {.name = "credential_process_missing_program",
     .credentials = nullptr,
     .config = "[default]\ncredential_process = @DIR@/no-such-program --flag\n",
     .error_code = CREDENTIALS_ERROR,
     .error_part = "cannot be started"},
    {.name = "credential_process_not_json",
     .credentials = nullptr,
     .config = "[default]\ncredential_process = @DIR@/garbage.sh\n",
     .error_code = CREDENTIALS_ERROR,
     .error_part = "did not print a JSON object"},
    {.name = "credential_process_wrong_version",
     .credentials = nullptr,
     .config = "[default]\ncredential_process = @DIR@/version2.sh\n",
     .error_code = CREDENTIALS_ERROR,
     .error_part = "Version"},
    {.name = "credential_process_unclosed_quote",
     .credentials = nullptr,
     .config = "[default]\ncredential_process = '@DIR@/fail.sh\n",
     .error_code = CREDENTIALS_ERROR,
     .error_part = "unclosed single quote"},
    {.name = "half_a_key_pair_in_credentials_file",
     .credentials = "[default]\naws_access_key_id = FILEKEY\n",
     .config = nullptr,
     .error_code = CREDENTIALS_ERROR,
     .error_part = "has aws_access_key_id but no aws_secret_access_key"},
    {.name = "nothing_anywhere",
     .credentials = nullptr,
     .config = nullptr,
     .error_code = NO_CREDENTIALS,
     .error_part = "/.aws/credentials (not found) and @DIR@/.aws/config (not found)"},
    {.name = "profile_missing",
     .credentials = "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n",
     .config = "[default]\nregion = eu-west-1\n",
     .profile = "missing",
     .error_code = NO_CREDENTIALS,
     .error_part = "profile \"missing\""},
};

// GoogleTest finds this by the argument's type and prints the row's name in its messages instead
// of the bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class CredentialChain : public testing::TestWithParam<ChainCase> {};

TEST_P(CredentialChain, resolves) {
    const ChainCase& c = GetParam();
    // The skip goes by the row's name, so a new row that runs one of the shell scripts has to
    // start with credential_process or it will also run on Windows.
    if (zolt::platform::WINDOWS && std::string_view(c.name).starts_with("credential_process"))
        GTEST_SKIP() << "these run shell scripts; credential_process_test covers Windows";
    TempDir home;
    const std::string& dir = home.path();
    // The default file paths are taken from HOME, so it points at the temporary folder. The two
    // variables after it would lead to other files and are passed as null for that reason; a
    // developer's own AWS settings must not decide a row.
    ScopedEnv env_home(zolt::test::HOME_VARIABLE, dir.c_str());
    ScopedEnv env_creds("AWS_SHARED_CREDENTIALS_FILE", nullptr);
    ScopedEnv env_conf("AWS_CONFIG_FILE", nullptr);
    ScopedEnv env_profile("AWS_PROFILE", c.profile);
    ScopedEnv env_token("AWS_SESSION_TOKEN", c.session_token_env);
    // The scripts are written for all rows, whether used or not. The spaces in this path make the
    // rows prove that quoting and backslashes in credential_process are understood.
    write(dir + "/bin dir/cred proc.sh", PROCESS_SCRIPT, true);
    write(dir + "/fail.sh", FAILING_SCRIPT, true);
    write(dir + "/garbage.sh", GARBAGE_SCRIPT, true);
    write(dir + "/version2.sh", VERSION2_SCRIPT, true);
    // The folder is known only at run time, so the table holds @DIR@ and the path goes in here. A
    // null text writes no file at all, which is not the same as an empty file: the message for
    // nothing_anywhere says "not found".
    if (c.credentials) write(dir + "/.aws/credentials", replace_all(c.credentials, "@DIR@", dir));
    if (c.config) write(dir + "/.aws/config", replace_all(c.config, "@DIR@", dir));

    ClientConfig config;
    if (c.config_key) config.access_key_id = c.config_key;
    if (c.config_secret) config.secret_access_key = c.config_secret;
    config.region = "us-east-1";

    // The start-up check, which reads the files only, finds nothing exactly when the chain
    // would end in NoCredentials, and says the same.
    const std::optional<AwsError> missing = missing_credentials(config);
    // A profile that is present but broken, such as half a key pair, must not count as missing
    // here: it is reported by resolve_credentials as CREDENTIALS_ERROR. The null test comes first
    // because a string_view cannot be made from a null pointer.
    EXPECT_EQ(missing.has_value(),
              c.error_code && std::string_view(c.error_code) == NO_CREDENTIALS);

    if (c.error_code) {
        try {
            resolve_credentials(config);
            FAIL() << "no error";
        } catch (const AwsError& e) {
            // Both ways of finding nothing must give the user the same words, so the whole text is
            // compared and not just a part.
            if (missing) {
                EXPECT_STREQ(missing->what(), e.what());
            }
            EXPECT_EQ(e.code(), c.error_code);
            EXPECT_THAT(e.what(), HasSubstr(replace_all(c.error_part, "@DIR@", dir)));
            EXPECT_THAT(e.what(), Not(HasSubstr("leakedsecret")));
            // These failures happen before any AWS service answers, so there is no HTTP status to
            // report.
            EXPECT_EQ(e.http_status(), 0);
        }
        return;
    }
    ResolvedCredentials r = resolve_credentials(config);
    EXPECT_EQ(r.credentials.access_key_id, c.key_id);
    EXPECT_EQ(r.credentials.secret_access_key, c.secret);
    EXPECT_EQ(r.credentials.session_token, c.token);
    EXPECT_FALSE(r.source.empty());
    // Of the sources in the table only PROCESS_SCRIPT gives an expiry, and its key id tells those
    // rows apart.
    if (std::string(c.key_id) == "AKIDPROC") {
        ASSERT_TRUE(r.expiration);
        EXPECT_EQ(*r.expiration, *parse_iso8601("2099-01-02T03:04:05Z"));
    }
}

// The row names become part of the test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(table, CredentialChain, testing::ValuesIn(CHAIN),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CredentialFiles, paths_from_the_environment) {
    TempDir dir;
    // This HOME has no files, so the keys can come only from the two paths set below.
    ScopedEnv home(zolt::test::HOME_VARIABLE, (dir.path() + "/nohome").c_str());
    ScopedEnv profile("AWS_PROFILE", nullptr);
    write(dir.path() + "/c", "[default]\naws_access_key_id = K1\naws_secret_access_key = S1\n");
    write(dir.path() + "/f", "[profile x]\naws_access_key_id = K2\naws_secret_access_key = S2\n");
    ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE", (dir.path() + "/c").c_str());
    ScopedEnv conf("AWS_CONFIG_FILE", (dir.path() + "/f").c_str());
    EXPECT_EQ(resolve_credentials({}).credentials.access_key_id, "K1");
    // File c has no section x, so the search moves on to [profile x] in file f and gives K2. The
    // second result also shows that the environment is read at each call and not just once.
    ScopedEnv profile_x("AWS_PROFILE", "x");
    EXPECT_EQ(resolve_credentials({}).credentials.access_key_id, "K2");
}

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(CredentialProcess, splits_like_shlex) {
    // Adjacent pieces form one word, so 'x'"y"z gives xyz. Single quotes keep their content as it
    // is; inside double quotes a backslash escapes a quote, a backslash or a dollar sign, while \n
    // stays two characters. No shell is involved, so $HOME, ; and | are ordinary text.
    const SplitCase cases[] = {
        {"prog", {"prog"}},
        {"  prog   a\tb  ", {"prog", "a", "b"}},
        {"prog 'a b' \"c d\"", {"prog", "a b", "c d"}},
        {"prog 'it''s'", {"prog", "its"}},
        {"prog \"a \\\"q\\\" \\\\ \\$x \\n\"", {"prog", "a \"q\" \\ $x \\n"}},
        {"prog a\\ b \\'c", {"prog", "a b", "'c"}},
        {"prog '' \"\"", {"prog", "", ""}},
        {"prog 'x'\"y\"z", {"prog", "xyz"}},
        {"prog $HOME ; ls | cat", {"prog", "$HOME", ";", "ls", "|", "cat"}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zolt::platform::split_posix_command_line(c.line), c.words) << c.line;
    // A quote left open or a backslash with nothing after it is an error, not a guess at the
    // words. The row credential_process_unclosed_quote shows the same mistake reaching the caller
    // as an AwsError.
    EXPECT_THROW(zolt::platform::split_posix_command_line("prog 'open"), std::invalid_argument);
    EXPECT_THROW(zolt::platform::split_posix_command_line("prog \"open"), std::invalid_argument);
    EXPECT_THROW(zolt::platform::split_posix_command_line("prog \\"), std::invalid_argument);
}

TEST(CredentialProcess, time_out_kills_the_process) {
    auto started = std::chrono::steady_clock::now();
    try {
        run_credential_process("\"" + zolt::test::fake_process() + "\" hang",
                               std::chrono::milliseconds(200));
        FAIL() << "no error";
    } catch (const AwsError& e) {
        EXPECT_EQ(e.code(), CREDENTIALS_ERROR);
        EXPECT_THAT(e.what(), HasSubstr("did not finish"));
    }
    // The limit is the 200 ms time-out plus an allowance based on 4800 ms: wide enough for a slow
    // machine, yet it fails if the runner waits for the hanging program.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(200) + zolt::test::slack(std::chrono::milliseconds(4800)));
}

TEST(CredentialProcess, iso8601) {
    EXPECT_EQ(parse_iso8601("1970-01-01T00:00:10Z"), std::chrono::system_clock::from_time_t(10));
    // 01:00:10 at +01:00 is 00:00:10 UTC, so 10 seconds, and the fraction is dropped. Below,
    // 00:00:10 at -0100 is 01:00:10 UTC, so 3610; the offset may be written without a colon.
    EXPECT_EQ(parse_iso8601("1970-01-01T01:00:10.123+01:00"),
              std::chrono::system_clock::from_time_t(10));
    EXPECT_EQ(parse_iso8601("1970-01-01T00:00:10-0100"),
              std::chrono::system_clock::from_time_t(3610));
    // The T between date and time and a zone are both required; a time without a zone is refused
    // and not taken as UTC or local time.
    EXPECT_FALSE(parse_iso8601("1970-01-01 00:00:10"));
    EXPECT_FALSE(parse_iso8601("1970-01-01T00:00:10"));
    EXPECT_FALSE(parse_iso8601("tomorrow"));
}

TEST(CredentialFiles, ini_parsing) {
    // Lines before the first section are dropped, and so is everything under a header without its
    // closing bracket. Names are trimmed and keys lowered; a value starts after the first equals
    // sign, so "Key = a = b" gives key with "a = b".
    IniFile ini = parse_ini(
        "top = ignored\n[default]\nregion=eu-west-1\ns3 =\n  max_concurrent_requests = 20\n"
        "[profile  spaced ]\nKey = a = b\n[broken\nx = y\n[indented]\n  a = 1\n  b = 2\n"
        "    deeper = 3\n");
    EXPECT_EQ(ini["default"]["region"], "eu-west-1");
    EXPECT_EQ(ini["default"]["s3"], "");
    // The indented line belongs to the empty s3 setting above it and must not become a key of the
    // section. In [indented] the first key is itself indented, so a and b count as keys, while the
    // deeper line belongs to b.
    EXPECT_EQ(ini["default"].count("max_concurrent_requests"), 0u);
    EXPECT_EQ(ini["profile spaced"]["key"], "a = b");
    EXPECT_EQ(ini.count("broken"), 0u);
    EXPECT_EQ(ini["indented"]["a"], "1");
    EXPECT_EQ(ini["indented"]["b"], "2");
    EXPECT_EQ(ini["indented"].count("deeper"), 0u);
}

}  // namespace
