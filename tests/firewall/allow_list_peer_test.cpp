// The allow-list operations against the Lightsail stand-in.
#include <gtest/gtest.h>

#include "app/settings.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "support/capture.h"
#include "support/services.h"

using Cidrs = std::vector<std::string>;
using zolt::test::CaptureStdout;
using zolt::test::Services;

namespace {

Services& peers() {
    static Services s;
    return s;
}

void fail_next(const std::string& operation, const std::string& code, int status, int count = 1) {
    peers().lightsail().control(
        "POST", "/_control/fault",
        {{"operation", operation}, {"code", code}, {"status", status}, {"count", count}});
}

class AllowListPeer : public ::testing::Test {
protected:
    void SetUp() override { peers().reset(); }
};

}  // namespace

TEST_F(AllowListPeer, RevokeTakesOnlyTheExactAddressOff) {
    struct Case {
        const char* name;
        std::optional<Cidrs> before;
        Cidrs after;
    };
    const Case cases[] = {
        {"one of two", Cidrs{"203.0.113.7/32", "198.51.100.4/32"}, {"198.51.100.4/32"}},
        {"the only one leaves the fallback", Cidrs{"203.0.113.7/32"}, {"192.168.1.1/32"}},
        {"not on the list: unchanged", Cidrs{"198.51.100.4/32"}, {"198.51.100.4/32"}},
        {"open to all stays open to all", Cidrs{"0.0.0.0/0"}, {"0.0.0.0/0"}},
        {"no rule at all gets the fallback", std::nullopt, {"192.168.1.1/32"}},
    };
    for (const auto& c : cases) {
        peers().set_instance("vpn-a", c.before);
        peers().reset();
        auto result = zolt::revoke_ip("vpn-a", "203.0.113.7");
        EXPECT_EQ(result.outcome, zolt::RevokeOutcome::changed) << c.name << ": " << result.error;
        EXPECT_EQ(peers().allow_list("vpn-a"), c.after) << c.name;
        EXPECT_EQ(
            peers().lightsail_calls(),
            (Cidrs{"GetInstancePortStates", "CloseInstancePublicPorts", "OpenInstancePublicPorts"}))
            << c.name;
    }
}

TEST_F(AllowListPeer, RevokePrintsItsProgress) {
    peers().set_instance("vpn-a", Cidrs{"203.0.113.7/32"});
    CaptureStdout out;
    zolt::revoke_ip("vpn-a", "203.0.113.7");
    EXPECT_EQ(out.text(),
              "\n"
              "🔹 Starting revoke_ip for instance 'vpn-a' and IP '203.0.113.7'\n"
              "✅ Connected to Lightsail client\n"
              "Current allowed CIDRs on port 443: ['203.0.113.7/32']\n"
              "⛔ No IPs left after removing 203.0.113.7/32, using fallback 192.168.1.1/32\n"
              "✅ Successfully updated CIDRs for vpn-a: ['192.168.1.1/32']\n");
}

TEST_F(AllowListPeer, RevokeOfAMissingInstanceSaysItIsGone) {
    CaptureStdout out;
    auto result = zolt::revoke_ip("no-such-vpn", "203.0.113.7");
    EXPECT_EQ(result.outcome, zolt::RevokeOutcome::instance_gone);
    EXPECT_NE(result.error.find("NotFoundException"), std::string::npos) << result.error;
    EXPECT_NE(out.text().find("❌ Error in revoke_ip: NotFoundException"), std::string::npos)
        << out.text();
    EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});
}

TEST_F(AllowListPeer, ReadsRangesTheServiceMayNameOtherwise) {
    // Off-model rules: ranges under ipv4Cidrs, protocol in capitals.
    peers().lightsail().control("POST", "/_control/instances",
                                {{"name", "odd"},
                                 {"raw", true},
                                 {"portStates",
                                  {{{"fromPort", 443},
                                    {"toPort", 443},
                                    {"protocol", "TCP"},
                                    {"ipv4Cidrs", {"1.2.3.4/32"}}}}}});
    zolt::aws::LightsailClient client(zolt::settings.client_config());
    EXPECT_EQ(zolt::get_current_cidrs(client, "odd"), Cidrs{"1.2.3.4/32"});
}

TEST_F(AllowListPeer, ConnectKeepsOthersAndDropsOpenToAll) {
    struct Case {
        const char* name;
        std::optional<Cidrs> before;
        Cidrs after;
    };
    const Case cases[] = {
        {"open to all", Cidrs{"0.0.0.0/0"}, {"203.0.113.7/32"}},
        {"already there",
         Cidrs{"198.51.100.4/32", "203.0.113.7/32"},
         {"198.51.100.4/32", "203.0.113.7/32"}},
        {"fallback stays", Cidrs{"192.168.1.1/32"}, {"192.168.1.1/32", "203.0.113.7/32"}},
        {"no rule", std::nullopt, {"203.0.113.7/32"}},
    };
    for (const auto& c : cases) {
        peers().set_instance("vpn-a", c.before);
        zolt::aws::LightsailClient client(zolt::settings.client_config());
        zolt::connect_address(client, "vpn-a", "203.0.113.7");
        EXPECT_EQ(peers().allow_list("vpn-a"), c.after) << c.name;
    }
}

// A failure at each step of an update, and what is left on the instance.
TEST_F(AllowListPeer, FailuresNeverLeaveThePortWipedOrClosedInSilence) {
    const Cidrs before = {"198.51.100.4/32", "203.0.113.7/32"};
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, int>> faults;  // operation, count
        Cidrs calls;
        std::optional<Cidrs> left;
        const char* says;
    };
    const Case cases[] = {
        {"read fails: nothing is closed",
         {{"GetInstancePortStates", 1}},
         {"GetInstancePortStates"},
         before,
         "AccessDeniedException"},
        {"close fails: nothing is opened",
         {{"CloseInstancePublicPorts", 1}},
         {"GetInstancePortStates", "CloseInstancePublicPorts"},
         before,
         "AccessDeniedException"},
        {"open fails: the previous list comes back",
         {{"OpenInstancePublicPorts", 1}},
         {"GetInstancePortStates", "CloseInstancePublicPorts", "OpenInstancePublicPorts",
          "OpenInstancePublicPorts"},
         before,
         "AccessDeniedException"},
        {"open and restore fail: the text says the port is closed",
         {{"OpenInstancePublicPorts", 2}},
         {"GetInstancePortStates", "CloseInstancePublicPorts", "OpenInstancePublicPorts",
          "OpenInstancePublicPorts"},
         std::nullopt,
         "port 443 of vpn-a is now closed"},
    };
    for (const auto& c : cases) {
        for (bool revoke : {false, true}) {
            peers().set_instance("vpn-a", before);
            peers().reset();
            for (const auto& [op, count] : c.faults)
                fail_next(op, "AccessDeniedException", 400, count);
            std::string error;
            if (revoke) {
                CaptureStdout out;
                auto result = zolt::revoke_ip("vpn-a", "203.0.113.7");
                EXPECT_EQ(result.outcome, zolt::RevokeOutcome::failed) << c.name;
                error = result.error;
            } else {
                zolt::aws::LightsailClient client(zolt::settings.client_config());
                try {
                    CaptureStdout out;
                    zolt::connect_address(client, "vpn-a", "203.0.113.7");
                    ADD_FAILURE() << c.name << ": connect did not fail";
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            const char* which = revoke ? " (revoke)" : " (connect)";
            EXPECT_NE(error.find(c.says), std::string::npos) << c.name << which << ": " << error;
            EXPECT_EQ(peers().lightsail_calls(), c.calls) << c.name << which;
            EXPECT_EQ(peers().allow_list("vpn-a"), c.left) << c.name << which;
        }
    }
}
