// Our clients against the Lightsail stand-in and the DynamoDB peer, both checking signatures, over
// HTTPS as the real services are reached.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "firewall/public_ip.h"
#include "support/capture.h"
#include "support/services.h"

using nlohmann::json;
namespace test = zolt::test;
using zolt::aws::AwsError;

namespace {

// The peers start on the first call and live until the program ends, so each test that calls this
// shares them. Their counters carry over from test to test, which is why a test resets them before
// it counts anything.
zolt::test::Services& peers() {
    static zolt::test::Services s(true);
    return s;
}

// The counts are totals since the last reset(), not per client.
json stats(zolt::test::Peer& p) { return p.control("GET", "/_control/stats"); }

}  // namespace

TEST(ServicePeers, WrongSecretIsRefusedAndReported) {
    peers().reset();
    auto config = test::settings().client_config();
    // Only the secret is changed. The key id stays valid, so the refusal has to come from the
    // signature check and not from an unknown key.
    config.secret_access_key = "not-the-secret";
    zolt::aws::LightsailClient lightsail(config);
    zolt::aws::DynamoDbClient dynamo(config);
    for (auto call : {std::function<void()>([&] { lightsail.get_instance_port_states("vpn-a"); }),
                      std::function<void()>([&] {
                          dynamo.scan_with(zolt::TABLE_NAME, nullptr,
                                           [](const std::string&) { return true; });
                      })}) {
        try {
            call();
            // ADD_FAILURE records the failure and goes on, so the second client is still tried
            // when the first one is accepted.
            ADD_FAILURE() << "a wrong secret was accepted";
        } catch (const AwsError& e) {
            EXPECT_EQ(e.code(), "InvalidSignatureException") << e.what();
            EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
        }
    }
    // Signature failures are final: one request each, no retries.
    EXPECT_EQ(stats(peers().lightsail())["requests"], 1);
    // Both clients share one config but count at separate peers, so each peer must show exactly
    // one request.
    EXPECT_EQ(stats(peers().dynamo())["requests"], 1);
}

#ifdef ZOLT_TEST_HOOKS  // the lookup reaches the echo peer only through the hooks
TEST(ServicePeers, OneConnectIsOneLookupAndThreeCallsOnOneConnection) {
    peers().set_instance("vpn-a", std::vector<std::string>{"0.0.0.0/0"});
    // Resetting after the instance is set up keeps the setup out of the counts checked below.
    peers().reset();
    std::string ip = zolt::fetch_public_ip(zolt::test::settings().lookup_config());
    zolt::aws::LightsailClient client(test::settings().client_config());
    zolt::connect_address(client, "vpn-a", ip);

    json echo = stats(peers().echo()), lightsail = stats(peers().lightsail());
    EXPECT_EQ(echo["requests"], 1);
    EXPECT_EQ(echo["api_connections"], 1);
    EXPECT_EQ(lightsail["requests"], 3);  // read, put, read back
    EXPECT_EQ(lightsail["api_connections"], 1);
    EXPECT_EQ(peers().allow_list("vpn-a"), std::vector<std::string>{"203.0.113.7/32"});
}
#endif

TEST(ServicePeers, TheRunLongTableHandleKeepsItsConnection) {
    peers().reset();
    zolt::aws::DynamoDbClient dynamo(test::settings().client_config());
    // The item holds nothing but its key attribute, so the same JSON serves as the full item for
    // the put and as the key for the delete.
    auto item = json{{"id", zolt::aws::attr_string("k1")}};
    dynamo.put_item(zolt::TABLE_NAME, item);
    dynamo.scan_with(zolt::TABLE_NAME, nullptr, [](const std::string&) { return true; });
    dynamo.delete_item(zolt::TABLE_NAME, item);
    json s = stats(peers().dynamo());
    EXPECT_EQ(s["requests"], 3);
    // Put, scan and delete go through one client, so a second connection here means that a call
    // did not leave its connection reusable.
    EXPECT_EQ(s["api_connections"], 1);
}
