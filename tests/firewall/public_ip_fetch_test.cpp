// The lookup against the local echo peer over TLS, trusted through the tests' extra CA.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "app/settings.h"
#include "aws/error.h"
#include "aws/https.h"
#include "firewall/public_ip.h"
#include "support/peer.h"
#include "support/time_scale.h"

namespace {

using zolt::fetch_public_ip;
using zolt::test::Peer;
using zolt::test::ScopedEnv;
using Clock = std::chrono::steady_clock;

// The failure's text, and below it the details that go to the console.
std::string lookup_failure() {
    try {
        // Settings are built at each call, so the lookup follows the variables as they stand at
        // that moment, including those a test has just overridden.
        const std::string ip = fetch_public_ip(zolt::Settings().lookup_config());
        // A lookup that succeeds is recorded as a failure but does not end the function; the
        // caller then gets an empty text, in which no expected message is found.
        ADD_FAILURE() << "the lookup gave " << ip;
    } catch (const zolt::DetailedError& e) {
        // The line break between the two parts lets a test pin the end of the short text by
        // expecting "\n" after it.
        return std::string(e.what()) + "\n" + e.details();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The order of the members matters. The peer is built first because url and ca take their values
// from it, and it is destroyed last, after the variables have been put back.
class FetchPublicIp : public ::testing::Test {
protected:
    // Sets what the peer answers from now on, until the next call replaces it; with "once" it
    // holds for one request only.
    void answer(const nlohmann::json& a) { peer.control("POST", "/_control/answer", a); }
    // Control calls are not in this list, so it counts lookups alone, unlike the connection count
    // of the stats.
    size_t requests_seen() { return peer.control("GET", "/_control/requests").size(); }

    Peer peer{"echo_peer.py", {}, true};
    // Keeps a proxy set in the environment from coming between the lookup and the local peer.
    ScopedEnv no_proxy{"no_proxy", "127.0.0.1,localhost"};
    ScopedEnv url{"ZOLT_PUBLIC_IP_URL", peer.url().c_str()};
    ScopedEnv ca{"ZOLT_EXTRA_CA_FILE", peer.ca_file().c_str()};
    // Short, so that the cases that run into the bound stay quick; messages show it as "0.5
    // seconds".
    ScopedEnv wait{"ZOLT_PUBLIC_IP_WAIT_MS", "500"};
};

TEST_F(FetchPublicIp, AsksOnceWithFormatJsonAndReturnsTheAddress) {
    EXPECT_EQ(fetch_public_ip(zolt::Settings().lookup_config()), "203.0.113.7");
    const auto requests = peer.control("GET", "/_control/requests");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["path"], "/");
    EXPECT_EQ(requests[0]["query"], "format=json");
}

TEST_F(FetchPublicIp, KeptConnectionsServeTheNextLookup) {
    zolt::LookupConfig config = zolt::Settings().lookup_config();
    // Connections are kept only by sharing this object, so one config serves all lookups of this
    // test where the others build a new one each time.
    config.kept_connections = std::make_shared<zolt::aws::KeptConnections>();
    auto opened = [&] { return peer.control("GET", "/_control/stats")["connections"].get<int>(); };
    EXPECT_EQ(fetch_public_ip(config), "203.0.113.7");
    EXPECT_EQ(fetch_public_ip(config), "203.0.113.7");
    EXPECT_EQ(opened(), 1 + 1);  // the stats call is a connection of its own
    // A lookup that gave up leaves no connection with an answer still to come.
    answer({{"stall", 30}, {"once", true}});
    // Only this request is stalled: the lookup gives up after its 0.5 s, and the next one is
    // answered as usual.
    EXPECT_THROW(fetch_public_ip(config), std::runtime_error);
    EXPECT_EQ(fetch_public_ip(config), "203.0.113.7");
    // Nor does a server that ended the kept one.
    peer.control("POST", "/_control/drop_connections");
    EXPECT_EQ(fetch_public_ip(config), "203.0.113.7");
    // Two lookups, the stalled one, the one after it and the one after the drop make 5, so the
    // ended connection did not lead to a request being sent twice.
    EXPECT_EQ(requests_seen(), 5u);
}

TEST_F(FetchPublicIp, IgnoresTheStatusButNotTheBody) {
    // Neither the status nor the content type decides: a 404 sent as text/plain still gives its
    // address, while a 200 with an IPv6 address fails.
    const struct {
        int status;
        const char* body;
        const char* content_type;
        const char* result;  // nullptr: must fail with `says`
        const char* says;
    } cases[] = {
        {500, R"({"ip": "198.51.100.20"})", "application/json", "198.51.100.20", ""},
        {404, R"({"ip": "198.51.100.21"})", "text/plain", "198.51.100.21", ""},
        {500, "<html><body>Internal Server Error</body></html>", "text/html", nullptr, "JSON"},
        {503, "", "text/plain", nullptr, "with nothing"},
        {200, R"({"ip": "2001:db8::7"})", "application/json", nullptr, "not an IPv4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        answer({{"status", c.status}, {"body", c.body}, {"content_type", c.content_type}});
        // A null result selects the failure branch, where the message must contain the row's
        // `says`.
        if (c.result)
            EXPECT_EQ(fetch_public_ip(zolt::Settings().lookup_config()), c.result);
        else
            EXPECT_TRUE(contains(lookup_failure(), c.says));
    }
}

// The limit is 65536 bytes. Without a length in the headers it can only be noticed by counting
// while the body arrives, which is why the last row goes over it by a single byte, 65537, in
// chunks.
TEST_F(FetchPublicIp, RefusesAnswersLargerThan64KiB) {
    const struct {
        nlohmann::json answer;
        const char* what;
    } cases[] = {
        {{{"size", 10 * 1024 * 1024}}, "10 MB with a length"},
        {{{"size", 10 * 1024 * 1024}, {"chunked", true}}, "10 MB without a length"},
        {{{"size", 64 * 1024 + 1}, {"chunked", true}}, "one byte too many"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        answer(c.answer);
        const auto start = Clock::now();
        EXPECT_TRUE(contains(lookup_failure(), "larger than 64 KiB"));
        // The refusal has to come promptly too, well before a stalled read would end.
        EXPECT_LT(Clock::now() - start, zolt::test::slack(std::chrono::seconds(5)));
    }
}

TEST_F(FetchPublicIp, TakesAnAnswerOfExactly64KiB) {
    std::string body = R"({"ip": "203.0.113.9"})";
    // Filled up with spaces, which JSON allows after a value, so the text still parses at 65536
    // bytes. Together with the 65537 bytes refused above, this pins the limit from both sides.
    body.resize(64 * 1024, ' ');
    for (bool chunked : {false, true}) {
        answer({{"body", body}, {"chunked", chunked}});
        EXPECT_EQ(fetch_public_ip(zolt::Settings().lookup_config()), "203.0.113.9")
            << "chunked " << chunked;
    }
}

TEST_F(FetchPublicIp, GivesUpOnAServerThatNeverAnswers) {
    answer({{"stall", 30}});
    const auto start = Clock::now();
    const std::string failure = lookup_failure();
    const auto took = Clock::now() - start;
    EXPECT_TRUE(contains(failure, "no answer within 0.5 seconds")) << failure;
    // Not sooner than the bound either: an early error with the same text would fail here.
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took,
              std::chrono::milliseconds(500) + zolt::test::slack(std::chrono::milliseconds(1500)));
    // The times alone would not show a second try: two waits of 0.5 s make 1 s, still below the
    // upper limit of 2 s.
    EXPECT_EQ(requests_seen(), 1u);  // no retry
}

TEST_F(FetchPublicIp, BoundsEachWaitRatherThanTheWhole) {
    // Three pauses of 0.3 s: longer than the 0.5 s bound in total, shorter one by one.
    answer({{"drip", 0.3}});
    EXPECT_EQ(fetch_public_ip(zolt::Settings().lookup_config()), "203.0.113.7");

    answer({{"drip", 2}});  // a single gap after the headers is too long
    // The headers did arrive, yet the message is the same as for a server that sends nothing.
    EXPECT_TRUE(contains(lookup_failure(), "no answer within 0.5 seconds"));
}

TEST_F(FetchPublicIp, RefusesACertificateFromAnUnknownCa) {
    // Overrides the fixture's `ca` for this test, which leaves the peer's certificate without a
    // known issuer.
    ScopedEnv no_extra_ca("ZOLT_EXTRA_CA_FILE", nullptr);
    const std::string failure = lookup_failure();
    EXPECT_TRUE(contains(failure, "no trusted TLS connection to the address service\n")) << failure;
    EXPECT_TRUE(contains(failure, "certificate")) << failure;
    // The handshake fails before any HTTP request is sent, so the peer has nothing to log.
    EXPECT_EQ(requests_seen(), 0u);
}

// Starts its own peer because the certificate has to carry a chosen name, localhost.
TEST(FetchPublicIpHostName, RefusesACertificateForAnotherHost) {
    Peer peer("echo_peer.py", {"--cert-name", "localhost"}, true);
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    ScopedEnv ca("ZOLT_EXTRA_CA_FILE", peer.ca_file().c_str());
    const std::string port = std::to_string(peer.port());
    {
        // The matching name comes first and succeeds, which shows that the CA and the peer are in
        // order. The failure below, on the same port, can then only come from the host name.
        ScopedEnv url("ZOLT_PUBLIC_IP_URL", ("https://localhost:" + port).c_str());
        EXPECT_EQ(fetch_public_ip(zolt::Settings().lookup_config()), "203.0.113.7");
    }
    ScopedEnv url("ZOLT_PUBLIC_IP_URL", ("https://127.0.0.1:" + port).c_str());
    const std::string failure = lookup_failure();
    EXPECT_TRUE(contains(failure, "no trusted TLS connection to the address service\n")) << failure;
    EXPECT_TRUE(contains(failure, "127.0.0.1")) << failure;
}

TEST(FetchPublicIpUrl, RefusesAnythingButHttps) {
    // Without the third argument the peer speaks plain HTTP, so its URL is an http one.
    Peer plain("echo_peer.py");
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    ScopedEnv url("ZOLT_PUBLIC_IP_URL", plain.url().c_str());
    EXPECT_TRUE(contains(lookup_failure(), "must be reached over https"));
    // The stats call itself is the only connection the peer has seen.
    EXPECT_EQ(plain.control("GET", "/_control/stats")["connections"], 1);
}

TEST(FetchPublicIpUrl, ReportsAServiceThatCannotBeReached) {
    std::string closed;
    {
        // Started only to obtain a URL; once the block ends the peer is gone and its port no
        // longer answers.
        Peer gone("echo_peer.py", {}, true);
        closed = gone.url();
    }
    ScopedEnv url("ZOLT_PUBLIC_IP_URL", closed.c_str());
    // The details start with the URL that was tried, directly below the short text.
    EXPECT_TRUE(contains(lookup_failure(), "cannot reach the address service\n" + closed));
}

}  // namespace
