// The clients against tests/peers/aws_fault_peer.py: operations, signatures, retries, time-outs,
// connection reuse, trust roots, and secrets kept out of every text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/https.h"
#include "aws/json_rpc.h"
#include "aws/lightsail.h"
#include "support/capture.h"
#include "support/peer.h"
#include "support/time_scale.h"

using namespace zolt::aws;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using namespace zolt::test;

namespace {

// Test data: the stand-in's key pair (the peers' own) and a session token it can be told to want.
const char* KEY = PEER_KEY_ID;
const char* SECRET = PEER_SECRET;
const char* TOKEN = "SESSIONTOKENabcdef0123456789";

// The AwsError that call throws; a test failure, and an error without a code, when it throws
// none.
AwsError failure_of(const std::function<void()>& call) {
    // Only AwsError is caught. An exception of another type passes through to gtest, which fails
    // the test with it.
    try {
        call();
    } catch (const AwsError& e) {
        return e;
    }
    // ADD_FAILURE does not leave the function, so a value must still be returned. Its empty code
    // then fails the caller's comparison with an expected code too.
    ADD_FAILURE() << "no error";
    return AwsError("", "");
}

// The keys are set directly, so these clients need no profile or credentials file. The session
// token is left unset: a test that wants one puts it in AWS_SESSION_TOKEN before it creates the
// client.
ClientConfig config_with(const char* secret = SECRET, std::chrono::milliseconds attempt_timeout =
                                                          ClientConfig{}.attempt_timeout) {
    ClientConfig c;
    c.attempt_timeout = attempt_timeout;
    c.access_key_id = KEY;
    c.secret_access_key = secret;
    c.region = "us-east-1";
    return c;
}

// The backoff sleeps a test asked for, instead of sleeping.
struct Sleeps {
    // Kept in the order asked for, one entry per backoff, so the size is the number of waits
    // between tries.
    std::vector<std::chrono::milliseconds> delays;
    std::function<void(std::chrono::milliseconds)> hook() {
        // The hook holds a pointer to this object, so the Sleeps must outlive the client that
        // keeps the hook. The tests declare it before the client for that reason.
        return [this](std::chrono::milliseconds d) { delays.push_back(d); };
    }
};

// One Scan page as a JSON value.
json scan(DynamoDbClient& client, const std::string& table, const json& start = nullptr) {
    json page;
    // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and the
    // callback reports that by returning false. A null start asks for the first page, and the
    // request then carries no ExclusiveStartKey.
    client.scan_with(table, start, [&](const std::string& body) {
        page = json::parse(body, nullptr, false);
        return !page.is_discarded();
    });
    return page;
}

// Besides the two secret values this looks for two pieces of a Signature Version 4 Authorization
// header, so a text that quotes the request header fails even when neither secret is in it.
void expect_no_secrets(const std::string& text) {
    EXPECT_THAT(text, Not(HasSubstr(SECRET)));
    EXPECT_THAT(text, Not(HasSubstr(TOKEN)));
    EXPECT_THAT(text, Not(HasSubstr("Signature=")));
    EXPECT_THAT(text, Not(HasSubstr("AWS4-HMAC-SHA256")));
}

// One peer process serves the whole suite and is reset before each test. The environment overrides
// are members, so they are set anew for each test and undone after it. A client has to be created
// after them, and a test that needs another endpoint or trust root adds an inner ScopedEnv, which
// holds until its block ends.
class Transport : public testing::Test {
protected:
    // The last argument makes the peer speak HTTPS; without it a Peer is plain HTTP, as in the
    // session token test.
    static void SetUpTestSuite() { peer_ = new Peer("aws_fault_peer.py", {}, true); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // Clears fault rules a test left unused as well as the request log and counters, so that exact
    // counts hold whatever ran before.
    void SetUp() override { peer_->control("POST", "/_control/reset"); }

    // Rules are used up in the order they were added, and "count" says how many requests a rule
    // applies to. Once they are spent the peer answers normally again.
    static void fault(const json& rule) { peer_->control("POST", "/_control/fault", rule); }
    // Control calls are not in this log, so its size can be compared with the number of sends a
    // client made.
    static json requests() { return peer_->control("GET", "/_control/requests"); }
    static json stats() { return peer_->control("GET", "/_control/stats"); }

    static Peer* peer_;
    AwsHome home_;
    // This initializer needs a running peer. gtest runs SetUpTestSuite before it constructs the
    // first fixture, so peer_ is set by then.
    ScopedEnv lightsail_env_{"AWS_ENDPOINT_URL_LIGHTSAIL", peer_->url().c_str()};
    ScopedEnv dynamodb_env_{"AWS_ENDPOINT_URL_DYNAMODB", peer_->url().c_str()};
    ScopedEnv ca_env_{"AWS_CA_BUNDLE", peer_->ca_file().c_str()};
};

Peer* Transport::peer_ = nullptr;

TEST_F(Transport, lightsail_operations) {
    LightsailClient client(config_with());
    json ports = {
        {"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"203.0.113.7/32"}}};
    // With no fault set, the peer answers with the operation and input it received. Comparing the
    // answer therefore checks the request body the client built.
    EXPECT_EQ(
        client.get_instance_port_states("web-1"),
        json({{"operation", "GetInstancePortStates"}, {"input", {{"instanceName", "web-1"}}}}));
    EXPECT_EQ(client.close_instance_public_ports("web-1", ports).response,
              json({{"operation", "CloseInstancePublicPorts"},
                    {"input", {{"instanceName", "web-1"}, {"portInfo", ports}}}}));
    EXPECT_EQ(client.open_instance_public_ports("web-1", ports).response,
              json({{"operation", "OpenInstancePublicPorts"},
                    {"input", {{"instanceName", "web-1"}, {"portInfo", ports}}}}));

    json seen = requests();
    ASSERT_EQ(seen.size(), 3u);
    const char* ops[] = {"GetInstancePortStates", "CloseInstancePublicPorts",
                         "OpenInstancePublicPorts"};
    // The log is in order of arrival, so entry i belongs to the i-th call above.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i]["target"], std::string("Lightsail_20161128.") + ops[i]);
        EXPECT_EQ(seen[i]["content_type"], "application/x-amz-json-1.1");
        EXPECT_EQ(seen[i]["user_agent"], "zolt-ip-whitelist/" ZOLT_VERSION);
        // The port belongs in the Host header because it is not the default one for HTTPS. The
        // signature covers this header, so both sides must see the same text.
        EXPECT_EQ(seen[i]["host"], "127.0.0.1:" + std::to_string(peer_->port()));
        EXPECT_EQ(seen[i]["path"], "/");
        EXPECT_EQ(seen[i]["signed"], true);
        EXPECT_EQ(seen[i]["has_token"], false);
    }
}

TEST_F(Transport, dynamodb_operations) {
    DynamoDbClient client(config_with());
    json item = {{"pk", attr_string("203.0.113.7")}, {"seen", attr_number(1700000000)}};
    EXPECT_EQ(client.put_item("whitelist", item)["input"],
              json({{"TableName", "whitelist"}, {"Item", item}}));
    // The whole input is compared, so a first page must leave ExclusiveStartKey out and not send
    // it as null.
    EXPECT_EQ(scan(client, "whitelist")["input"], json({{"TableName", "whitelist"}}));
    json start = {{"pk", attr_string("a")}};
    EXPECT_EQ(scan(client, "whitelist", start)["input"],
              json({{"TableName", "whitelist"}, {"ExclusiveStartKey", start}}));
    EXPECT_EQ(client.delete_item("whitelist", {{"pk", attr_string("a")}})["input"],
              json({{"TableName", "whitelist"}, {"Key", {{"pk", attr_string("a")}}}}));

    // A page shaped like the service's own, with one item and a key to continue from. The rule
    // below makes the peer send it in place of its usual echo.
    json page = {{"Items", json::array({item})}, {"Count", 1}, {"LastEvaluatedKey", start}};
    fault({{"operation", "Scan"}, {"body", page}});
    json got = scan(client, "whitelist");
    EXPECT_EQ(got["LastEvaluatedKey"], start);
    EXPECT_EQ(decode_string(got["Items"][0]["pk"]), "203.0.113.7");
    // DynamoDB carries numbers as strings in JSON, so this checks the way there through
    // attr_number and back through decode_integer.
    EXPECT_EQ(decode_integer(got["Items"][0]["seen"]), 1700000000);

    json seen = requests();
    // One put, two scans, one delete, and the scan that got the prepared page.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0]["target"], "DynamoDB_20120810.PutItem");
    EXPECT_EQ(seen[1]["target"], "DynamoDB_20120810.Scan");
    EXPECT_EQ(seen[3]["target"], "DynamoDB_20120810.DeleteItem");
    for (const auto& r : seen) {
        EXPECT_EQ(r["content_type"], "application/x-amz-json-1.0");
        EXPECT_EQ(r["signed"], true);
    }
}

// A write learns from its own result whether an attempt went out and got no answer: the service
// may still carry that one out later.
TEST_F(Transport, a_write_says_when_an_attempt_got_no_answer) {
    // An attempt is given up after 500 ms, well before the 2 s stalls below end, so a stalled
    // attempt ends without an answer.
    ClientConfig c = config_with(SECRET, 500ms);
    c.max_backoff = 0ms;
    LightsailClient client(c);
    client.transport().set_sleep([](auto) {});
    const json ports = {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}};
    // Opens the connection before any fault is set, so the TLS handshake does not use up the 500
    // ms of the attempts under test.
    client.get_instance_port_states("warm-up");
    // The expected value depends on whether an attempt stayed without an answer, not on whether it
    // failed: a 500 is an answer, a time-out is not.
    const struct {
        const char* name;
        json rule;  // {} for none
        bool unanswered;
    } answered[] = {
        {"answered at once", json::object(), false},
        {"a 500, then answered",
         {{"count", 1}, {"status", 500}, {"code", "InternalFailure"}},
         false},
        {"the first attempt times out", {{"count", 1}, {"stall", 2}}, true},
    };
    // No reset is needed between these rows. Each rule has a count of 1, so the first attempt uses
    // it up and the retry gets a normal answer.
    for (const auto& a : answered) {
        if (!a.rule.empty()) fault(a.rule);
        // Taken before the call, so it is a lower bound for the time the reply reports.
        const auto sent = std::chrono::steady_clock::now();
        const WriteReply reply = client.open_instance_public_ports("web-1", ports);
        EXPECT_EQ(reply.unanswered_since.has_value(), a.unanswered) << a.name;
        if (reply.unanswered_since) {
            EXPECT_GE(*reply.unanswered_since, sent) << a.name;
        }
        // In the last row both hold at once: the second attempt brought this response, and the
        // reply still tells of the first one.
        EXPECT_EQ(reply.response["operation"], "OpenInstancePublicPorts") << a.name;
    }
    // When the call throws, there is no WriteReply, so the same information has to travel in the
    // AwsError.
    const struct {
        const char* name;
        json rule;
        bool unanswered;
    } failed[] = {
        {"refused", {{"count", 5}, {"status", 400}, {"code", "InvalidInputException"}}, false},
        {"no attempt answered", {{"count", 5}, {"stall", 2}}, true},
    };
    for (const auto& f : failed) {
        fault(f.rule);
        const AwsError e = failure_of([&] { client.close_instance_public_ports("web-1", ports); });
        EXPECT_EQ(e.unanswered_since().has_value(), f.unanswered) << f.name;
        // Drops what is left of the rule. The refused call uses one of its five, and the stalled
        // one does not use all five either; the rest would hit whatever is sent next.
        peer_->control("POST", "/_control/reset");
    }
}

TEST_F(Transport, one_tls_connection_for_several_calls) {
    LightsailClient client(config_with());
    constexpr int CALLS = 40;
    // Sums calls 1 to 39 only. Call 0 includes connecting and the handshake and would distort the
    // average.
    std::chrono::microseconds kept_alive{0};
    for (int i = 0; i < CALLS; ++i) {
        client.get_instance_port_states("web-" + std::to_string(i));
        const CallStats& s = client.transport().last_call();
        EXPECT_EQ(s.attempts, 1);
        EXPECT_EQ(s.connections_opened, i == 0 ? 1 : 0) << "call " << i;
        if (i > 0) kept_alive += s.total;
    }
    json s = stats();
    EXPECT_EQ(s["api_connections"], 1);
    // Exactly 40 requests at the peer: no call was silently sent twice.
    EXPECT_EQ(s["requests"], CALLS);
    auto mean = kept_alive / (CALLS - 1);
    std::cout << "[ measure  ] one request on a kept-alive TLS connection: " << mean.count()
              << " us on average over " << CALLS - 1 << " calls\n";
    // Goes into the test report as a measurement. No limit is checked, since the time depends on
    // the machine.
    RecordProperty("kept_alive_request_us", static_cast<int>(mean.count()));
}

TEST_F(Transport, kept_connections_serve_the_next_client) {
    ClientConfig config = config_with();
    // The configuration holds the shared pool, and each client made from it uses that pool. This
    // is what lets a connection outlive the client that opened it.
    config.kept_connections = std::make_shared<KeptConnections>();
    auto call = [&](const std::string& instance) {
        LightsailClient client(config);  // one per action, as the window makes them
        client.get_instance_port_states(instance);
        return client.transport().last_call();
    };
    EXPECT_EQ(call("web-1").connections_opened, 1);
    // The first client is already destroyed here, so the connection can only have come from the
    // shared pool.
    EXPECT_EQ(call("web-2").connections_opened, 0);
    EXPECT_EQ(stats()["api_connections"], 1);

    // The server ended the kept connection while nobody used it: the next client opens a new one
    // at once, and sends its request once.
    peer_->control("POST", "/_control/drop_connections");
    const CallStats after_drop = call("web-3");
    EXPECT_EQ(after_drop.connections_opened, 1);
    // One attempt means the closed connection was noticed before the request went out on it. A
    // send that failed first would have counted as a try.
    EXPECT_EQ(after_drop.attempts, 1);
    EXPECT_EQ(requests().size(), 3u);

    // Other trust roots never get a connection verified against the first ones.
    Peer other("aws_fault_peer.py", {}, true);
    {
        // The variable has to be set while call() creates its client, and it goes back to the
        // first peer's roots at the end of the block.
        ScopedEnv ca("AWS_CA_BUNDLE", other.ca_file().c_str());
        const AwsError e = failure_of([&] { call("web-4"); });
        EXPECT_EQ(e.code(), TLS_ERROR) << e.what();
    }
    EXPECT_EQ(call("web-5").connections_opened, 0);  // the first roots' connection is still there
    // Calls 1, 2, 3 and 5. The one with the other roots failed in the handshake, before a request
    // was sent.
    EXPECT_EQ(requests().size(), 4u);
}

TEST_F(Transport, a_client_can_open_a_second_kept_connection) {
    ClientConfig config = config_with();
    // The test keeps its own pointer to the pool so that it can ask for the number of open
    // connections after the clients are gone.
    auto kept = std::make_shared<KeptConnections>();
    config.kept_connections = kept;
    // Makes two requests with one client and returns how many connections they opened together. A
    // result of 1 with own set means that the first request opened one and the second reused it.
    auto call = [&](bool own) {
        ClientConfig c = config;
        c.own_connection = own;
        LightsailClient client(c);
        client.get_instance_port_states("web-1");
        long opened = client.transport().last_call().connections_opened;
        client.get_instance_port_states("web-2");  // only the first call opens its own
        return opened + client.transport().last_call().connections_opened;
    };
    EXPECT_EQ(kept->open("lightsail"), 0);
    EXPECT_EQ(call(false), 1);
    EXPECT_EQ(kept->open("lightsail"), 1);
    // An idle connection is there, and the client opens one of its own all the same.
    EXPECT_EQ(call(true), 1);
    // The new connection joins the idle one in the pool and does not replace it.
    EXPECT_EQ(kept->open("lightsail"), 2);
    EXPECT_EQ(stats()["api_connections"], 2);
    // Connections are counted per service, so those to Lightsail do not show up under another
    // name.
    EXPECT_EQ(kept->open("dynamodb"), 0);

    // Both are kept: two clients at once find one each and open none.
    std::vector<CallStats> seen(2);
    {
        LightsailClient a(config), b(config);
        // The two threads write different elements of seen, and the join comes before either is
        // read here, so no lock is needed. The clients are declared first because the thread uses
        // b by reference.
        std::thread other([&] {
            b.get_instance_port_states("web-3");
            seen[1] = b.transport().last_call();
        });
        a.get_instance_port_states("web-4");
        seen[0] = a.transport().last_call();
        other.join();
    }
    EXPECT_EQ(seen[0].connections_opened + seen[1].connections_opened, 0);
    EXPECT_EQ(stats()["api_connections"], 2);
    // Two from each of the two call() runs, and one from each of the parallel clients.
    EXPECT_EQ(requests().size(), 6u);

    // Connections the server closed stop counting once libcurl finds them closed.
    peer_->control("POST", "/_control/drop_connections");
    // Both kept connections are dead now. One new connection is opened, and the count below is 1,
    // not 3, because the dead ones were dropped from it.
    EXPECT_EQ(call(false), 1);
    EXPECT_EQ(kept->open("lightsail"), 1);
}

TEST_F(Transport, session_token_is_sent_and_signed) {
    Peer token_peer("aws_fault_peer.py", {"--token", TOKEN});  // plain HTTP
    // Overrides the fixture's endpoint for this test only. The fixture's peer was not told to want
    // a token, so it could not show that a missing one is refused.
    ScopedEnv endpoint("AWS_ENDPOINT_URL_LIGHTSAIL", token_peer.url().c_str());
    {
        ScopedEnv token("AWS_SESSION_TOKEN", TOKEN);
        LightsailClient client(config_with());
        EXPECT_NO_THROW(client.get_instance_port_states("web-1"));
    }
    json seen = token_peer.control("GET", "/_control/requests");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["has_token"], true);
    EXPECT_EQ(seen[0]["signed"], true);

    // Created after the token's scope has ended, so it signs with the same keys but sends no
    // token, and the peer turns it away.
    LightsailClient without(config_with());
    {
        const AwsError e = failure_of([&] { without.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), "UnrecognizedClientException");
    }
}

TEST_F(Transport, wrong_secret_is_rejected_and_not_retried) {
    Sleeps sleeps;
    LightsailClient client(config_with("wrong/secret/key/0123456789ABCDEFGHIJKL"));
    client.transport().set_sleep(sleeps.hook());
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), "InvalidSignatureException");
        // Throttling also arrives as a 400 and is retried, so the choice to stop here has to come
        // from the error code and not from the status.
        EXPECT_EQ(e.http_status(), 400);
        EXPECT_THAT(e.what(), HasSubstr("signature"));
        EXPECT_THAT(e.what(), Not(HasSubstr("wrong/secret")));
    }
    EXPECT_EQ(client.transport().last_call().attempts, 1);
    // No backoff was asked for, which shows that the client did not even plan a second try.
    EXPECT_TRUE(sleeps.delays.empty());
    EXPECT_EQ(requests().size(), 1u);
}

TEST_F(Transport, retries_by_kind_of_failure) {
    // One row sets a fault and says what the call must then do. Defaults stand for "not checked"
    // where the comments say so, but sleeps is compared in every row, so a row that leaves it out
    // expects none.
    struct Case {
        const char* name;
        json fault;
        const char* error = nullptr;  // the thrown text; nullptr: the call succeeds
        int attempts = 0;             // 0: not checked (the call threw)
        int sleeps = 0;
        int requests = -1;      // -1: not checked
        int quota_spent = -1;   // -1: not checked
        bool dynamodb = false;  // a Scan instead of GetInstancePortStates
        bool warm_up = false;   // a first call opens the connection, which the fault then drops
    };
    // A table of test data: rows of the same shape, one per failure and its retries.
    const Case cases[] = {
        {.name = "throttling with 400 is retried, then succeeds",
         .fault = {{"operation", "GetInstancePortStates"},
                   {"count", 2},
                   {"status", 400},
                   {"code", "ThrottlingException"},
                   {"message", "Rate exceeded"}},
         .attempts = 3,
         .sleeps = 2,
         .requests = 3,
         .quota_spent = 5},
        {.name = "throttling gives up after three attempts",
         .fault = {{"count", 10},
                   {"status", 400},
                   {"code", "ProvisionedThroughputExceededException"},
                   {"message", "slow down"}},
         .error = "ProvisionedThroughputExceededException: slow down (gave up after 3 tries)",
         .sleeps = 2,
         .requests = 3,
         .dynamodb = true},
        {.name = "other 400 is not retried",
         .fault = {{"count", 5},
                   {"status", 400},
                   {"code", "NotFoundException"},
                   {"message", "The Instance does not exist: web-9"}},
         .error = "NotFoundException: The Instance does not exist: web-9",
         .sleeps = 0,
         .requests = 1},
        {.name = "HTTP 500 is retried",
         .fault = {{"count", 1}, {"status", 500}, {"code", "InternalFailure"}},
         .attempts = 2,
         .sleeps = 1},
        {.name = "HTTP 503 without JSON is retried",
         .fault = {{"count", 1}, {"status", 503}, {"raw", "<html>unavailable</html>"}},
         .attempts = 2,
         .sleeps = 1},
        // A reset of the kept-alive connection: curl sends again by itself, which counts as a try.
        {.name = "a reset of a kept-alive connection is sent again",
         .fault = {{"count", 1}, {"reset", true}},
         .attempts = 2,
         .sleeps = 0,
         .warm_up = true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes unused counts of the previous row: the rule for giving up has 10, and only 3 are
        // used.
        peer_->control("POST", "/_control/reset");
        Sleeps sleeps;
        // Fresh clients per row give each one a full retry quota and no open connection, so the
        // rows do not depend on their order.
        LightsailClient lightsail(config_with());
        DynamoDbClient dynamodb(config_with());
        // Selects the transport of the client that the row will use. Hook, statistics and quota
        // are then read from this one, while the other client stays idle.
        JsonRpcClient& transport = c.dynamodb ? dynamodb.transport() : lightsail.transport();
        transport.set_sleep(sleeps.hook());
        auto call = [&] {
            if (c.dynamodb)
                scan(dynamodb, "t");
            else
                lightsail.get_instance_port_states("web-1");
        };
        if (c.warm_up) call();
        fault(c.fault);
        // Taken after the warm-up call, so that its request is left out of the difference.
        const int before = static_cast<int>(requests().size());
        try {
            call();
            EXPECT_EQ(c.error, nullptr) << "no error";
        } catch (const AwsError& e) {
            // A row that expects success ends the whole test here and shows the error. Going on
            // would compare the text with a null pointer.
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
            // Holds for each row with an expected error, as both of them answer with 400. A new
            // row with another status would need its own column.
            EXPECT_EQ(e.http_status(), 400);
        }
        if (c.attempts) {
            EXPECT_EQ(transport.last_call().attempts, c.attempts);
        }
        // An assertion, because the loop below indexes delays and its bound makes sense only for
        // the expected number of waits.
        ASSERT_EQ(sleeps.delays.size(), static_cast<size_t>(c.sleeps));
        for (size_t i = 0; i < sleeps.delays.size(); ++i)
            EXPECT_LE(sleeps.delays[i], 1000ms * (1 << i)) << "backoff " << i;
        if (c.requests >= 0) {
            EXPECT_EQ(static_cast<int>(requests().size()) - before, c.requests);
        }
        // Answers with an error status keep the connection.
        if (!c.warm_up) {
            // The tries of a row share one connection, as an error answer leaves it usable. The
            // warm-up row is left out because its fault ends the connection, so a second one is
            // needed.
            EXPECT_EQ(stats()["api_connections"], 1);
        }
        if (c.quota_spent >= 0) {
            // The net change over the whole call: two throttled tries followed by a success leave
            // the quota 5 below INITIAL.
            EXPECT_EQ(transport.retry_quota().available(), RetryQuota::INITIAL - c.quota_spent);
        }
    }
}

TEST_F(Transport, error_type_header_and_bodies_without_json) {
    LightsailClient client(config_with());
    client.transport().set_sleep([](auto) {});
    fault({{"count", 1},
           {"status", 400},
           {"code", "InvalidInputException"},
           {"header", true},
           {"message", "bad port"}});
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("a"); });
        EXPECT_EQ(std::string(e.what()), "InvalidInputException: bad port");
    }
    // A count of 3 covers every try, so the call ends with the 502 and not with a later good
    // answer. With no body to read a code from, the client must supply its own, HttpError.
    fault({{"count", 3}, {"status", 502}, {"raw", ""}});
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("a"); });
        EXPECT_EQ(e.code(), "HttpError");
        EXPECT_EQ(e.http_status(), 502);
        EXPECT_THAT(e.what(), HasSubstr("HTTP 502 Bad Gateway"));
    }
    // The count is 1, so a retry would get a normal answer and no error. That the call throws
    // shows that an unreadable 200 is final.
    fault({{"count", 1}, {"status", 200}, {"raw", "not json"}});
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("a"); });
        EXPECT_EQ(e.code(), "InvalidResponse");
    }
    fault({{"count", 1}, {"status", 200}, {"raw", ""}});
    // An empty body with status 200 counts as an empty object, not as an invalid response.
    EXPECT_EQ(client.get_instance_port_states("a"), json::object());
}

TEST_F(Transport, stalled_peer_hits_the_time_out) {
    Sleeps sleeps;
    LightsailClient client(config_with(SECRET, 300ms));
    client.transport().set_sleep(sleeps.hook());
    // Connect and handshake first; under the sanitizers a handshake can take longer than 300 ms.
    for (int i = 0; i < 5; ++i) {
        // The first success ends the loop. Time-outs are tolerated for up to five calls, since all
        // that matters is that a connection is open afterwards.
        try {
            client.get_instance_port_states("warm-up");
            break;
        } catch (const AwsError&) {
        }
    }
    // Waits and quota spent during the warm-up are not part of the measured call, so the list is
    // emptied and the quota is read only now.
    sleeps.delays.clear();
    const int quota = client.transport().retry_quota().available();
    // Longer than the bound below, whatever the machine's scale: one stall must fail the test.
    const double stall = 2.5 * zolt::test::time_scale();
    fault({{"count", 3}, {"stall", stall}});
    auto started = std::chrono::steady_clock::now();
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), TIMEOUT_ERROR);
        // Zero stands for no HTTP answer at all.
        EXPECT_EQ(e.http_status(), 0);
        // The text for people names the service and the tries; curl's wording is for the console.
        EXPECT_EQ(std::string(e.what()), "no answer from Lightsail (us-east-1) after 3 tries");
        EXPECT_THAT(e.details(), HasSubstr("curl: "));
        EXPECT_THAT(e.details(), HasSubstr("GetInstancePortStates to " + peer_->url()));
        expect_no_secrets(e.what());
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    // Three attempts of 300 ms make 900 ms; the lower bound leaves 50 ms for timers that fire
    // early. The backoff adds nothing, because the hook records the waits and does not sleep.
    EXPECT_GE(elapsed, 850ms);
    EXPECT_LT(elapsed, 900ms + zolt::test::slack(1500ms));  // three bounded attempts, not one stall
    EXPECT_EQ(sleeps.delays.size(), 2u);
    // Two retries at 10 each. No success follows that could give any of it back, unlike in the
    // throttling row above.
    EXPECT_EQ(client.transport().retry_quota().available(), quota - 20);

    // A fresh TLS handshake to a busy peer can take longer than 300 ms under the sanitizers.
    LightsailClient patient(config_with(SECRET, 1500ms));
    patient.transport().set_sleep(sleeps.hook());
    // One stall of 2.5 s against attempts of 1.5 s: the first attempt must time out, and with the
    // rule used up the second is answered.
    fault({{"count", 1}, {"stall", 2.5}});
    EXPECT_NO_THROW(patient.get_instance_port_states("web-2"));  // the retry gets through
    EXPECT_EQ(patient.transport().last_call().attempts, 2);
}

TEST_F(Transport, whole_call_ends_by_its_deadline) {
    // Attempts of 2 s against a stall of 30 s: the 3 s call deadline cuts the second one short
    // and leaves no time for a third.
    ClientConfig c = config_with(SECRET, 2000ms);
    // The first attempt takes 2000 ms, which leaves 1000 ms for the second. Zero backoff keeps
    // waits out of this sum.
    c.call_timeout = 3000ms;
    c.max_backoff = 0ms;
    LightsailClient client(c);
    // Connecting and the handshake are done here, outside the measured 3 s.
    client.get_instance_port_states("warm-up");
    fault({{"count", 5}, {"stall", 30}});
    auto started = std::chrono::steady_clock::now();
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), TIMEOUT_ERROR);
        EXPECT_EQ(std::string(e.what()),
                  "no answer from Lightsail (us-east-1) after 2 tries in 3 s");
    }
    auto elapsed = std::chrono::steady_clock::now() - started;
    // A lower bound as well, to show that the second attempt was really started and ran until the
    // deadline. One attempt alone would end at about 2 s.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, 3000ms + zolt::test::slack(1000ms));
    EXPECT_EQ(client.transport().last_call().attempts, 2);

    // A caller's earlier deadline (a whole refresh's) wins over the call's own.
    started = std::chrono::steady_clock::now();
    // Two of the five stalls are used up, so this call stalls too. Its 500 ms are shorter than
    // both the 2 s attempt and the 3 s call limit, so only the deadline passed in can end it this
    // early.
    EXPECT_THROW(client.transport().call("GetInstancePortStates", json::object(), started + 500ms),
                 AwsError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms + zolt::test::slack(1000ms));
}

TEST_F(Transport, resets_on_a_kept_alive_connection_send_at_most_three_requests) {
    // libcurl sends a request again by itself when a reused connection dies before any answer;
    // those sends count, so five resets in a row still cost three requests in all.
    Sleeps sleeps;
    // With no kept connections in its configuration, this client starts without a connection, so
    // the warm-up below is what makes the first reset hit a reused one.
    LightsailClient client(config_with());
    client.transport().set_sleep(sleeps.hook());
    client.get_instance_port_states("warm-up");
    peer_->control("POST", "/_control/reset");
    // More resets than the three sends allowed, so the limit ends the call and not a lack of
    // faults.
    fault({{"count", 5}, {"reset", true}});
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), CONNECTION_ERROR);
        EXPECT_EQ(std::string(e.what()), "cannot reach Lightsail (us-east-1) after 3 tries");
    }
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(client.transport().last_call().attempts, 3);
    // Two resets: curl's own resend and one retry of ours get through on the third send.
    peer_->control("POST", "/_control/reset");
    // The first two sends are reset and the third is answered, so a call can still succeed on the
    // very last send it is allowed.
    fault({{"count", 2}, {"reset", true}});
    EXPECT_NO_THROW(client.get_instance_port_states("web-2"));
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(client.transport().last_call().attempts, 3);
    // The third send on a connection kept from two errors: curl's resend would be a fourth.
    peer_->control("POST", "/_control/reset");
    // This rule is used up first: sends one and two get a 500 each and keep the connection open.
    // The third then meets the resets of the next rule on a reused connection, which is where
    // libcurl would send again.
    fault({{"count", 2}, {"status", 500}, {"code", "InternalFailure"}});
    fault({{"count", 5}, {"reset", true}});
    EXPECT_THROW(client.get_instance_port_states("web-3"), AwsError);
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(client.transport().last_call().attempts, 3);
}

TEST_F(Transport, connection_refused_is_retried_then_reported) {
    // Nothing listens on a port that was just found free, so the connection is refused at once and
    // the test does not wait for a time-out.
    std::string url = "https://127.0.0.1:" + std::to_string(free_port());
    ScopedEnv endpoint("AWS_ENDPOINT_URL_LIGHTSAIL", url.c_str());
    Sleeps sleeps;
    LightsailClient client(config_with());
    client.transport().set_sleep(sleeps.hook());
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), CONNECTION_ERROR);
        EXPECT_EQ(std::string(e.what()), "cannot reach Lightsail (us-east-1) after 3 tries");
        // The details carry the operation and the full address, which the short text above leaves
        // out.
        EXPECT_THAT(e.details(), HasSubstr("GetInstancePortStates to " + url + "/"));
        expect_no_secrets(e.what());
    }
    EXPECT_EQ(client.transport().last_call().attempts, 3);
    // Three tries have two gaps between them. Unlike a refused certificate, a refused connection
    // is treated as something that may pass.
    EXPECT_EQ(sleeps.delays.size(), 2u);
}

TEST_F(Transport, wrong_ca_is_refused) {
    // Started only for its CA file. Its roots do not vouch for the fixture's peer, which the
    // client still connects to.
    Peer other("aws_fault_peer.py", {}, true);
    Sleeps sleeps;
    {
        ScopedEnv ca("AWS_CA_BUNDLE", other.ca_file().c_str());
        LightsailClient client(config_with());
        client.transport().set_sleep(sleeps.hook());
        {
            const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
            EXPECT_EQ(e.code(), TLS_ERROR);
            EXPECT_THAT(e.what(), HasSubstr("no trusted TLS connection"));
        }
        // An untrusted certificate would be refused again on the next try, so the call ends after
        // the first one.
        EXPECT_EQ(client.transport().last_call().attempts, 1);
    }
    {
        ScopedEnv ca("AWS_CA_BUNDLE", nullptr);  // the system roots alone do not know the peer
        LightsailClient client(config_with());
        EXPECT_THROW(client.get_instance_port_states("web-1"), AwsError);
    }
    EXPECT_TRUE(sleeps.delays.empty());
    // The request follows the handshake, so with the handshake refused the peer must have seen
    // neither headers nor signature.
    EXPECT_EQ(requests().size(), 0u);
}

TEST_F(Transport, bundle_adds_to_the_system_roots) {
    Peer other("aws_fault_peer.py", {}, true);
    // The bundle knows only the other peer. The call can succeed only if the system file set below
    // is still used next to it; if the bundle replaced the system roots, the handshake would fail.
    ScopedEnv ca("AWS_CA_BUNDLE", other.ca_file().c_str());
    ClientConfig c = config_with();
    c.system_ca_file = peer_->ca_file();  // stands in for the system store
    LightsailClient client(c);
    EXPECT_NO_THROW(client.get_instance_port_states("web-1"));
}

TEST_F(Transport, unreadable_bundle_sends_nothing) {
    ScopedEnv ca("AWS_CA_BUNDLE", (home_.path() + "/missing.pem").c_str());
    LightsailClient client(config_with());
    {
        const AwsError e = failure_of([&] { client.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), TLS_ERROR);
        EXPECT_THAT(e.what(), HasSubstr("missing.pem cannot be read"));
    }
    // Not even a connection was made: the unreadable file stops the call before anything goes to
    // the network, and the client does not fall back to other roots.
    EXPECT_EQ(stats()["api_connections"], 0);
}

TEST_F(Transport, no_credentials_sends_nothing) {
    // Neither key is set here, so the client has to search for credentials, and the fixture's home
    // has none to find.
    ClientConfig config;
    config.region = "us-east-1";
    LightsailClient lightsail(config);  // creating does not fail
    DynamoDbClient dynamodb(config);
    {
        const AwsError e = failure_of([&] { lightsail.get_instance_port_states("web-1"); });
        EXPECT_EQ(e.code(), NO_CREDENTIALS);
        // The text names both files that were looked for, with their full paths, so the user can
        // see where to put the keys.
        EXPECT_THAT(e.what(), HasSubstr(home_.path() + "/.aws/credentials"));
        EXPECT_THAT(e.what(), HasSubstr(home_.path() + "/.aws/config"));
    }
    EXPECT_THROW(scan(dynamodb, "t"), AwsError);
    // Both clients fail before connecting, so no unsigned request can reach a service.
    EXPECT_EQ(stats()["api_connections"], 0);
    EXPECT_EQ(requests().size(), 0u);
}

TEST_F(Transport, credentials_from_a_process_are_used) {
    std::string config_file = home_.path() + "/config";
    {
        FILE* f = std::fopen(config_file.c_str(), "w");
        // The program's path stands in quotes because it may contain spaces. The key pair goes in
        // as arguments, so the credentials that come back are the ones the peer checks against.
        std::fprintf(f, "[profile tool]\ncredential_process = \"%s\" creds %s %s \"\"\n",
                     zolt::test::fake_process().c_str(), KEY, SECRET);
        // Closing flushes the text to disk, which must happen before the client reads the file.
        std::fclose(f);
    }
    ScopedEnv conf("AWS_CONFIG_FILE", config_file.c_str());
    // Must match the section name "profile tool" written above.
    ScopedEnv profile("AWS_PROFILE", "tool");
    ClientConfig config;
    config.region = "us-east-1";
    LightsailClient client(config);
    EXPECT_NO_THROW(client.get_instance_port_states("web-1"));
    // The peer accepted the signature, so the key pair came through the process whole; the
    // configuration itself holds no keys.
    EXPECT_EQ(requests()[0]["signed"], true);
}

TEST_F(Transport, secrets_never_appear_in_texts) {
    ScopedEnv token("AWS_SESSION_TOKEN", TOKEN);
    // File descriptors 1 and 2 are captured, not just the C++ streams, so output that C code such
    // as libcurl writes directly is checked too.
    FdCapture capture_out(1);
    FdCapture capture_err(2);
    std::vector<std::string> texts;
    std::string service_words;
    {
        LightsailClient client(config_with());
        client.transport().set_sleep([](auto) {});
        // Makes the peer put the secrets into its error message, the worst case for a client that
        // passes on what a service says.
        fault({{"count", 1}, {"echo_secrets", true}});
        try {
            client.get_instance_port_states("web-1");
        } catch (const AwsError& e) {
            texts.push_back(e.what());
            texts.push_back(e.details());
            service_words = e.service_message();
        }
        // A count of 3 covers all the tries, so the call must end with this page, whose body
        // contains the secret.
        fault({{"count", 3}, {"status", 503}, {"raw", std::string("upstream said ") + SECRET}});
        try {
            client.get_instance_port_states("web-1");
        } catch (const AwsError& e) {
            texts.push_back(e.what());
            texts.push_back(e.details());
        }
    }
    {
        // The third kind of failure has no answer at all, so its texts are made by the client and
        // libcurl alone.
        ScopedEnv endpoint("AWS_ENDPOINT_URL_LIGHTSAIL",
                           ("http://127.0.0.1:" + std::to_string(free_port())).c_str());
        LightsailClient client(config_with());
        client.transport().set_sleep([](auto) {});
        try {
            client.get_instance_port_states("web-1");
        } catch (const AwsError& e) {
            texts.push_back(e.what());
            texts.push_back(e.details());
        }
    }
    std::string out = capture_out.finish();
    std::string err = capture_err.finish();
    // Three failures with two texts each, what() and details(). This must stop the test if one is
    // missing: the checks below use fixed positions, and a call that did not throw would shift
    // them.
    ASSERT_EQ(texts.size(), 6u);
    // AWS's own words, which the console line and the details dialog show: redacted as well.
    EXPECT_EQ(service_words, "rejected *** with token ***, key ***");
    // The service's own words and the answer's body go to the details, redacted as well.
    EXPECT_EQ(texts[0],
              "AccessDeniedException: access denied: the key may not call "
              "GetInstancePortStates");
    // The surrounding words stay readable and only the secret values become ***, so the details
    // remain useful for finding the cause.
    EXPECT_THAT(texts[1], HasSubstr("message: rejected *** with token ***, key ***"));
    EXPECT_EQ(
        texts[2],
        "Lightsail (us-east-1) sent an error page (HTTP 503 Service Unavailable) after 3 tries");
    EXPECT_THAT(texts[3], HasSubstr("answer: upstream said ***"));
    // Covers all six texts, including the two of the refused connection, which have no exact
    // comparison above.
    for (const auto& t : texts) expect_no_secrets(t);
    expect_no_secrets(out);
    expect_no_secrets(err);
}

}  // namespace
