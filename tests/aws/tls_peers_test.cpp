// The real Lightsail and DynamoDB peers behind HTTPS: a certificate is taken only when a trusted
// CA signed it for the host the endpoint names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/lightsail.h"
#include "aws/retry.h"
#include "support/peer.h"
#include "support/services.h"

using namespace zolt::aws;
using testing::HasSubstr;
using zolt::test::Peer;
using zolt::test::ScopedEnv;

namespace {

// One row per service, so that both tests run the same steps on each. A plain function pointer is
// enough for call, since the lambdas in the table capture nothing.
struct Service {
    const char* script;
    std::vector<std::string> args;
    const char* endpoint_variable;
    // One signed call; throws AwsError.
    void (*call)(const ClientConfig&);
};

// Names no endpoint: the tests set that through the environment. Each call in the table builds its
// own client, so it starts without a connection from an earlier one.
ClientConfig config() {
    ClientConfig c;
    c.access_key_id = zolt::test::PEER_KEY_ID;
    c.secret_access_key = zolt::test::PEER_SECRET;
    c.region = zolt::test::PEER_REGION;
    return c;
}

const Service SERVICES[] = {
    {"lightsail_peer.py",
     {"--instance", "vpn-a"},
     "AWS_ENDPOINT_URL_LIGHTSAIL",
     [](const ClientConfig& c) { LightsailClient(c).get_instance_port_states("vpn-a"); }},
    {"dynamo_peer.py",
     {"--create-table", "tbl"},
     "AWS_ENDPOINT_URL_DYNAMODB",
     [](const ClientConfig& c) {
         DynamoDbClient(c).scan_with("tbl", nullptr, [](const std::string&) { return true; });
     }},
};

// Returns the error text for the caller to match. When nothing is thrown the empty result makes
// that match fail too, next to the failure recorded here.
std::string tls_failure(const Service& s) {
    try {
        s.call(config());
    } catch (const AwsError& e) {
        EXPECT_EQ(e.code(), TLS_ERROR) << e.what();
        return e.what();
    }
    ADD_FAILURE() << s.script << ": the call went through";
    return {};
}

int signed_requests(const Peer& p) { return p.control("GET", "/_control/stats")["requests"]; }

}  // namespace

TEST(TlsPeers, CertificateForAnotherHostIsRefused) {
    // Keeps requests to the loopback addresses away from a proxy set in the environment.
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    for (const Service& s : SERVICES) {
        std::vector<std::string> args = s.args;
        // The certificate names localhost, and the bundle below holds the CA of this very peer, so
        // the host name is the one thing left to refuse.
        args.insert(args.end(), {"--cert-name", "localhost"});
        Peer peer(s.script, args, true);
        ScopedEnv ca("AWS_CA_BUNDLE", peer.ca_file().c_str());
        const std::string port = std::to_string(peer.port());
        {
            // The control case: the same peer, CA and port work under the right name. The inner
            // scope ends this setting before the next one is made.
            ScopedEnv url(s.endpoint_variable, ("https://localhost:" + port).c_str());
            EXPECT_NO_THROW(s.call(config())) << s.script;
        }
        ScopedEnv url(s.endpoint_variable, ("https://127.0.0.1:" + port).c_str());
        EXPECT_THAT(tls_failure(s), HasSubstr("no trusted TLS connection")) << s.script;
    }
}

TEST(TlsPeers, CertificateFromAnUnknownCaIsRefused) {
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    Peer stranger("echo_peer.py", {}, true);  // its CA signed nothing the services present
    for (const Service& s : SERVICES) {
        Peer peer(s.script, s.args, true);
        ScopedEnv url(s.endpoint_variable, peer.url().c_str());
        const std::string stranger_ca = stranger.ca_file();
        // Tries a foreign CA first, then no bundle variable. The cast gives both list entries the
        // same type, which auto needs to deduce the list.
        for (const char* bundle : {stranger_ca.c_str(), static_cast<const char*>(nullptr)}) {
            ScopedEnv ca("AWS_CA_BUNDLE", bundle);
            EXPECT_THAT(tls_failure(s), HasSubstr("no trusted TLS connection")) << s.script;
        }
        // The handshake fails before the request is sent, so no signed header reaches a peer that
        // is not trusted.
        EXPECT_EQ(signed_requests(peer), 0) << s.script;
    }
}
