// The allow-list operations against the Lightsail stand-in, under each reading of what the
// service's documentation leaves open: whether an Open merges with an existing rule or replaces
// its ranges, and whether a Close without ranges also clears the IPv6 side.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <thread>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/json_rpc.h"
#include "aws/lightsail.h"
#include "firewall/revoke.h"
#include "platform/clock.h"
#include "register/records.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/services.h"
#include "support/time_scale.h"

using Cidrs = std::vector<std::string>;
using nlohmann::json;
using zolt::test::CaptureConsole;
using zolt::test::Services;

namespace {

Services& peers() {
    static Services s;
    return s;
}

void fault(const std::string& operation, json rule, int count = 1) {
    rule["operation"] = operation;
    rule["count"] = count;
    peers().lightsail().control("POST", "/_control/fault", rule);
}

void fail_next(const std::string& operation, const std::string& code, int count = 1) {
    fault(operation, {{"code", code}, {"status", 400}}, count);
}

struct Readings {
    const char* open;
    const char* close_v6;
};

void PrintTo(const Readings& r, std::ostream* os) { *os << r.open << "/" << r.close_v6; }

std::string reading_name(const ::testing::TestParamInfo<Readings>& info) {
    return std::string(info.param.open) + "_v6" + info.param.close_v6;
}

const Readings ALL_READINGS[] = {
    {"merge", "clears"}, {"merge", "keeps"}, {"replace", "clears"}, {"replace", "keeps"}};

// Short waits, so that time-outs and leases play out within a test.
zolt::UpdateOptions quick(zolt::RecordTable* table = nullptr) {
    zolt::UpdateOptions o;
    o.table = table;
    o.lease.wait = std::chrono::milliseconds(1500);
    o.lease.poll = std::chrono::milliseconds(100);
    return o;
}

class AllowListPeer : public ::testing::TestWithParam<Readings> {
protected:
    void SetUp() override {
        peers().reset();
        peers().set_readings(GetParam().open, GetParam().close_v6);
        zolt::set_put_refused_for_tests(false);
        zolt::stop_watches();
    }

    void TearDown() override {
        zolt::stop_watches();
        zolt::set_put_refused_for_tests(false);
    }

    // The fallback for a key refused PutInstancePublicPorts: Close, then Open.
    static void pair_only() { zolt::set_put_refused_for_tests(true); }

    std::unique_ptr<zolt::aws::LightsailClient> client() {
        zolt::aws::ClientConfig config = zolt::test::settings().client_config();
        config.attempt_timeout = std::chrono::milliseconds(400);
        auto c = std::make_unique<zolt::aws::LightsailClient>(config);
        c->transport().set_sleep([](std::chrono::milliseconds) {});
        return c;
    }

    // Connect's failure text, or "" when it succeeded.
    std::string connect(const zolt::UpdateOptions& options = quick()) {
        try {
            CaptureConsole out;
            zolt::connect_address(*client(), "vpn-a", "203.0.113.7", options);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    zolt::RevokeResult revoke(const zolt::UpdateOptions& options = quick(),
                              const std::string& ip = "203.0.113.7") {
        CaptureConsole out;
        return zolt::revoke_ip(*client(), "vpn-a", ip, options);
    }

    Cidrs v6() { return peers().rule("vpn-a").value("ipv6Cidrs", Cidrs{}); }
};

const Cidrs READ_WRITE_READ = {"GetInstancePortStates", "PutInstancePublicPorts",
                               "GetInstancePortStates"};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Readings, AllowListPeer, ::testing::ValuesIn(ALL_READINGS), reading_name);

TEST_P(AllowListPeer, RevokeTakesOnlyTheExactAddressOff) {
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
        auto result = revoke();
        EXPECT_EQ(result.outcome, zolt::RevokeOutcome::changed) << c.name << ": " << result.error;
        EXPECT_EQ(peers().allow_list("vpn-a"), c.after) << c.name;
        EXPECT_EQ(peers().lightsail_calls(), READ_WRITE_READ) << c.name;
    }
}

TEST_P(AllowListPeer, RevokePrintsItsProgress) {
    peers().set_instance("vpn-a", Cidrs{"203.0.113.7/32"});
    CaptureConsole out;
    zolt::revoke_ip(*client(), "vpn-a", "203.0.113.7", quick());
    EXPECT_EQ(out.out(),
              "\n"
              "🔹 Starting revoke_ip for instance 'vpn-a' and IP '203.0.113.7'\n"
              "✅ Connected to Lightsail client\n"
              "Current allowed CIDRs on port 443: ['203.0.113.7/32']\n"
              "⛔ No IPs left after removing 203.0.113.7/32, using fallback 192.168.1.1/32\n"
              "✅ Successfully updated CIDRs for vpn-a: ['192.168.1.1/32']\n");
}

TEST_P(AllowListPeer, RevokeOfAMissingInstanceSaysItIsGone) {
    CaptureConsole out;
    auto result = zolt::revoke_ip(*client(), "no-such-vpn", "203.0.113.7", quick());
    EXPECT_EQ(result.outcome, zolt::RevokeOutcome::instance_gone);
    EXPECT_NE(result.error.find("NotFoundException"), std::string::npos) << result.error;
    EXPECT_NE(out.out().find("❌ Error in revoke_ip: NotFoundException"), std::string::npos)
        << out.out();
    EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});
}

TEST_P(AllowListPeer, ReadsRangesTheServiceMayNameOtherwise) {
    // Off-model rules: ranges under ipv4Cidrs, protocol in capitals.
    peers().lightsail().control("POST", "/_control/instances",
                                {{"name", "odd"},
                                 {"raw", true},
                                 {"portStates",
                                  {{{"fromPort", 443},
                                    {"toPort", 443},
                                    {"protocol", "TCP"},
                                    {"ipv4Cidrs", {"1.2.3.4/32"}}}}}});
    EXPECT_EQ(zolt::get_current_cidrs(*client(), "odd"), Cidrs{"1.2.3.4/32"});
}

TEST_P(AllowListPeer, ConnectKeepsOthersAndDropsOpenToAll) {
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
        peers().reset();
        EXPECT_EQ(connect(), "") << c.name;
        EXPECT_EQ(peers().allow_list("vpn-a"), c.after) << c.name;
        EXPECT_EQ(peers().lightsail_calls(), READ_WRITE_READ) << c.name;
    }
}

// One Put sets the whole firewall: every other rule goes back exactly as read, whatever its
// protocol and families, and nothing but 443/tcp's ranges changes.
TEST_P(AllowListPeer, APutKeepsEveryOtherRuleAsRead) {
    const json others = json::array(
        {{{"fromPort", 22},
          {"toPort", 22},
          {"protocol", "tcp"},
          {"cidrs", {"198.51.100.0/24"}},
          {"ipv6Cidrs", {"2001:db8:5::/48"}}},
         {{"fromPort", 3389},
          {"toPort", 3389},
          {"protocol", "tcp"},
          {"cidrListAliases", {"lightsail-connect"}}},
         {{"fromPort", 500}, {"toPort", 4500}, {"protocol", "udp"}, {"cidrs", {"0.0.0.0/0"}}},
         {{"fromPort", 8}, {"toPort", -1}, {"protocol", "icmp"}, {"ipv6Cidrs", {"::/0"}}}});
    json states = others;
    states.push_back({{"fromPort", 443},
                      {"toPort", 443},
                      {"protocol", "tcp"},
                      {"cidrs", {"198.51.100.4/32"}},
                      {"ipv6Cidrs", {"2001:db8::/64"}}});
    peers().lightsail().control("POST", "/_control/instances",
                                {{"name", "vpn-a"}, {"portStates", states}});
    peers().reset();
    EXPECT_EQ(connect(), "");
    EXPECT_EQ(peers().lightsail_calls(), READ_WRITE_READ);
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
    EXPECT_EQ(v6(), Cidrs{"2001:db8::/64"});
    const json after =
        peers().lightsail().control("GET", "/_control/instances/vpn-a")["portStates"];
    json kept = json::array();
    for (const auto& rule : after)
        if (rule["fromPort"] != 443) kept.push_back(rule);
    ASSERT_EQ(kept.size(), others.size()) << after.dump();
    for (size_t i = 0; i < others.size(); ++i)
        for (const auto& [member, value] : others[i].items())
            EXPECT_EQ(kept[i][member], value) << member << " of " << kept[i].dump();
}

// A key refused PutInstancePublicPorts: the console says so once, and every change goes through
// the Close and Open pair from then on.
TEST_P(AllowListPeer, AKeyRefusedPutFallsBackToCloseAndOpen) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    fail_next("PutInstancePublicPorts", "AccessDeniedException", 1000);
    std::string console;
    for (const char* ip : {"203.0.113.7", "203.0.113.8"}) {
        CaptureConsole out;
        EXPECT_NO_THROW(zolt::connect_address(*client(), "vpn-a", ip, quick()));
        console += out.out();
    }
    const std::string line = "⚠ The key may not call PutInstancePublicPorts";
    ASSERT_NE(console.find(line), std::string::npos) << console;
    EXPECT_EQ(console.find(line, console.find(line) + 1), std::string::npos) << console;
    EXPECT_EQ(peers().allow_list("vpn-a"),
              (Cidrs{"198.51.100.4/32", "203.0.113.7/32", "203.0.113.8/32"}));
    auto calls = peers().lightsail_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "PutInstancePublicPorts"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CloseInstancePublicPorts"), 2);
}

// A region that is no AWS region name sends nothing, to either service, whatever the start-up
// said.
TEST_P(AllowListPeer, AMalformedRegionSendsNothing) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    peers().reset();
    peers().dynamo().control("POST", "/_control/reset", json::object());
    zolt::aws::ClientConfig config = zolt::test::settings().client_config();
    config.region = "useast1";
    zolt::aws::LightsailClient lightsail(config);
    zolt::aws::DynamoDbClient dynamo(config);
    zolt::RecordTable table(dynamo, zolt::TABLE_NAME);
    CaptureConsole out;
    auto result = zolt::revoke_ip(lightsail, "vpn-a", "198.51.100.4", quick(&table));
    EXPECT_EQ(result.outcome, zolt::RevokeOutcome::failed);
    EXPECT_NE(result.error.find("\"useast1\" is not an AWS region name"), std::string::npos)
        << result.error;
    EXPECT_NE(result.error.find("nothing was sent"), std::string::npos) << result.error;
    EXPECT_EQ(peers().lightsail().requests(), 0);
    EXPECT_EQ(peers().dynamo().requests(), 0);
}

// A failure at each step of an update: what is left on the instance, and what the text says is
// left. Port 443 is never closed, or missing someone, without the text saying so.
TEST_P(AllowListPeer, FailuresSayWhatThePortAdmitsNow) {
    // Connect adds 203.0.113.7, revoke takes 203.0.113.9 off.
    const Cidrs before = {"198.51.100.4/32", "203.0.113.9/32"};
    const json denied = {{"code", "AccessDeniedException"}, {"status", 400}};
    const json in_transition = {{"code", "OperationFailureException"}, {"status", 400}};
    const json answer_lost = {{"lose_answer", true}};
    // Test data: one case a row.
    const json refused = {{"code", "InvalidInputException"}, {"status", 400}};
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, json, int>> faults;  // operation, fault, count
        std::optional<Cidrs> left;
        const char* connect_says;
        const char* revoke_says;
        bool pair = true;  // the Close and Open fallback
    };
    const Case cases[] = {
        {"read fails: nothing is written",
         {{"GetInstancePortStates", denied, 1}},
         before,
         "the allow-list of vpn-a is unchanged",
         "the allow-list of vpn-a is unchanged",
         false},
        {"put refused: nothing changes",
         {{"PutInstancePublicPorts", refused, 1}},
         before,
         "the allow-list of vpn-a is unchanged",
         "the allow-list of vpn-a is unchanged",
         false},
        {"put in transition: no further write",
         {{"PutInstancePublicPorts", in_transition, 1}},
         before,
         "the allow-list of vpn-a is unchanged",
         "the allow-list of vpn-a is unchanged",
         false},
        {"close refused: nothing is opened",
         {{"CloseInstancePublicPorts", denied, 1}},
         before,
         "the allow-list of vpn-a is unchanged",
         "the allow-list of vpn-a is unchanged"},
        {"instance in transition: no further write",
         {{"CloseInstancePublicPorts", in_transition, 1}},
         before,
         "OperationFailureException",
         "OperationFailureException"},
        {"close carried out, every answer lost: the list read before comes back",
         // libcurl may send a request again by itself on a dropped connection.
         {{"CloseInstancePublicPorts", answer_lost, 10}},
         before,
         "previous allow-list restored; your address is not on it",
         "previous allow-list restored; the address is still on it"},
        {"open fails: the previous list comes back",
         {{"OpenInstancePublicPorts", denied, 1}},
         before,
         "previous allow-list restored; your address is not on it",
         "previous allow-list restored; the address is still on it"},
        {"open and restore fail: the text says the port is closed",
         {{"OpenInstancePublicPorts", denied, 2}},
         std::nullopt,
         "port 443 of vpn-a is closed",
         "port 443 of vpn-a is closed"},
        {"open in transition: closed, and said so",
         {{"OpenInstancePublicPorts", in_transition, 1}},
         std::nullopt,
         "port 443 of vpn-a is closed",
         "port 443 of vpn-a is closed"},
    };
    for (const auto& c : cases) {
        for (bool is_revoke : {false, true}) {
            const std::string which =
                std::string(c.name) + (is_revoke ? " (revoke)" : " (connect)");
            peers().set_instance("vpn-a", before);
            peers().reset();
            zolt::set_put_refused_for_tests(c.pair);
            for (const auto& [op, rule, count] : c.faults) fault(op, rule, count);
            std::string error;
            if (is_revoke) {
                auto result = revoke(quick(), "203.0.113.9");
                EXPECT_EQ(result.outcome, zolt::RevokeOutcome::failed) << which;
                error = result.error;
            } else {
                error = connect();
            }
            EXPECT_NE(error.find(is_revoke ? c.revoke_says : c.connect_says), std::string::npos)
                << which << ": " << error;
            EXPECT_EQ(peers().allow_list("vpn-a"), c.left) << which;
            if (std::string(c.name).find("transition") != std::string::npos) {
                // Only reads follow the refused write.
                auto calls = peers().lightsail_calls();
                auto writes = std::count_if(calls.begin(), calls.end(), [](const std::string& op) {
                    return op != "GetInstancePortStates";
                });
                EXPECT_EQ(writes, std::string(c.name).find("open") == 0 ? 2 : 1) << which;
                EXPECT_EQ(peers().rule("vpn-a").is_null(), !c.left) << which;
            }
        }
    }
}

// A write whose answer is lost but which took effect is a success, not a failure.
TEST_P(AllowListPeer, AWriteCarriedOutWithItsAnswerLostIsASuccess) {
    for (const char* op : {"PutInstancePublicPorts", "OpenInstancePublicPorts"}) {
        peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
        zolt::set_put_refused_for_tests(op == std::string("OpenInstancePublicPorts"));
        fault(op, {{"lose_answer", true}}, 3);
        EXPECT_EQ(connect(), "") << op;
        EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"})) << op;
    }
}

// A Close that times out is sent again; the first one, held by the service, lands after the Open.
TEST_P(AllowListPeer, ALateCloseIsSeenAndRepaired) {
    pair_only();
    for (bool is_revoke : {false, true}) {
        peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32", "203.0.113.9/32"});
        peers().reset();
        fault("CloseInstancePublicPorts", {{"stall", 0.8}});
        if (is_revoke) {
            CaptureConsole out;
            auto result = zolt::revoke_ip(*client(), "vpn-a", "203.0.113.9", quick());
            EXPECT_EQ(result.outcome, zolt::RevokeOutcome::changed) << result.error;
            EXPECT_NE(out.out().find("🔧 Repairing the allow-list of vpn-a: the rule is gone"),
                      std::string::npos)
                << out.out();
            EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
        } else {
            EXPECT_EQ(connect(), "");
            EXPECT_EQ(peers().allow_list("vpn-a"),
                      (Cidrs{"198.51.100.4/32", "203.0.113.9/32", "203.0.113.7/32"}));
        }
    }
}

TEST_P(AllowListPeer, IPv6RangesAreKeptAndOpenToAllIsAskedAbout) {
    const json rule = {{"cidrs", {"198.51.100.4/32"}}, {"ipv6Cidrs", {"2001:db8::/64", "::/0"}}};
    struct Case {
        const char* name;
        std::optional<bool> answer;  // nullopt: no question asked
        Cidrs v6_after;
        bool flag;
    };
    const Case cases[] = {
        {"yes drops ::/0 and keeps the rest", true, {"2001:db8::/64"}, false},
        {"no keeps it, and says so", false, {"2001:db8::/64", "::/0"}, true},
    };
    for (const auto& c : cases) {
        peers().set_rule("vpn-a", rule);
        std::vector<std::string> asked;
        auto options = quick();
        options.confirm = [&](const std::string& q) {
            asked.push_back(q);
            return *c.answer;
        };
        CaptureConsole out;
        auto result = zolt::connect_address(*client(), "vpn-a", "203.0.113.7", options);
        EXPECT_EQ(result.open_to_all_v6, c.flag) << c.name;
        ASSERT_EQ(asked.size(), 1u) << c.name;
        EXPECT_EQ(asked[0],
                  "Port 443 of vpn-a is open to every IPv6 address, which bypasses the "
                  "allow-list; close it to IPv6?");
        EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}))
            << c.name;
        EXPECT_EQ(v6(), c.v6_after) << c.name;
    }

    // Without ::/0 nothing is asked, and IPv6 ranges survive connect and revoke alike.
    peers().set_rule("vpn-a", {{"cidrs", {"203.0.113.7/32"}}, {"ipv6Cidrs", {"2001:db8::/64"}}});
    auto options = quick();
    options.confirm = [](const std::string& q) -> bool {
        ADD_FAILURE() << "asked: " << q;
        return true;
    };
    EXPECT_EQ(connect(options), "");
    EXPECT_EQ(v6(), Cidrs{"2001:db8::/64"});
    EXPECT_EQ(revoke().outcome, zolt::RevokeOutcome::changed);
    EXPECT_EQ(v6(), Cidrs{"2001:db8::/64"});
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{"192.168.1.1/32"});

    // Revoke never asks; it says that ::/0 stays.
    peers().set_rule("vpn-a", {{"cidrs", {"203.0.113.7/32"}}, {"ipv6Cidrs", {"::/0"}}});
    CaptureConsole out;
    EXPECT_EQ(zolt::revoke_ip(*client(), "vpn-a", "203.0.113.7", quick()).outcome,
              zolt::RevokeOutcome::changed);
    EXPECT_NE(out.out().find("⚠ Port 443 of vpn-a stays open to every IPv6 address (::/0)"),
              std::string::npos)
        << out.out();
    EXPECT_EQ(v6(), Cidrs{"::/0"});
}

TEST_P(AllowListPeer, AnIPv6RangeComesOffOnItsOwn) {
    peers().set_rule("vpn-a", {{"cidrs", {"198.51.100.4/32"}},
                               {"ipv6Cidrs", {"2001:db8::/64", "2001:db8:1::/64"}}});
    CaptureConsole out;
    auto result = zolt::remove_range(*client(), "vpn-a", "2001:db8::/64", quick());
    EXPECT_EQ(result.outcome, zolt::RevokeOutcome::changed) << result.error;
    EXPECT_EQ(v6(), Cidrs{"2001:db8:1::/64"});
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
}

TEST_P(AllowListPeer, AFullListIsRefusedBeforeAnythingIsClosed) {
    auto ranges = [](int n) {
        Cidrs out;
        for (int i = 0; i < n; ++i) out.push_back("198.51.100." + std::to_string(i) + "/32");
        return out;
    };
    peers().set_instance("vpn-a", ranges(60));
    peers().reset();
    EXPECT_EQ(connect(),
              "the allow-list of vpn-a is full (60 ranges): revoke unused addresses first");
    EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});
    EXPECT_EQ(peers().allow_list("vpn-a"), ranges(60));

    peers().set_instance("vpn-a", ranges(59));
    EXPECT_EQ(connect(), "");
    EXPECT_EQ(peers().allow_list("vpn-a")->size(), 60u);
}

// The hooks of one update: the plan sees the rule it starts from and may change what is taken
// off; a plan or a write-ahead that throws leaves the instance untouched.
TEST_P(AllowListPeer, PlanAndWriteAheadShapeOneUpdate) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32", "203.0.113.1/32"});
    std::optional<zolt::PortRule> seen;
    std::optional<zolt::RangeChange> written;
    auto options = quick();
    options.plan = [&](const zolt::PortRule& start, const zolt::AddedBy&,
                       zolt::RangeChange& change) {
        seen = start;
        change.remove.push_back("203.0.113.1/32");
        change.remove.push_back("203.0.113.7/32");  // also added: the addition wins
    };
    options.before_write = [&](const zolt::RangeChange& change) {
        EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});
        written = change;
    };
    CaptureConsole out;
    auto result = zolt::connect_address(*client(), "vpn-a", "203.0.113.7", options);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->cidrs, (Cidrs{"198.51.100.4/32", "203.0.113.1/32"}));
    ASSERT_TRUE(written);
    EXPECT_EQ(written->remove, Cidrs{"203.0.113.1/32"});
    EXPECT_EQ(result.update.change.add, Cidrs{"203.0.113.7/32"});
    EXPECT_EQ(result.update.change.remove, Cidrs{"203.0.113.1/32"});
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
    EXPECT_EQ(result.update.rule.cidrs, (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
    EXPECT_TRUE(result.update.port_states.contains("portStates"));
    EXPECT_FALSE(result.update.without_lease);

    for (bool in_plan : {true, false}) {
        peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
        peers().reset();
        auto refusing = quick();
        auto refuse = [] { throw std::runtime_error("the record is gone"); };
        if (in_plan)
            refusing.plan = [&](const zolt::PortRule&, const zolt::AddedBy&, zolt::RangeChange&) {
                refuse();
            };
        else
            refusing.before_write = [&](const zolt::RangeChange&) { refuse(); };
        EXPECT_EQ(connect(refusing), "the record is gone; the allow-list of vpn-a is unchanged")
            << in_plan;
        EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"}) << in_plan;
        EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{"198.51.100.4/32"}) << in_plan;
    }

    // Several ranges off at once, never throwing.
    peers().set_rule("vpn-a", {{"cidrs", {"198.51.100.4/32", "203.0.113.1/32"}},
                               {"ipv6Cidrs", {"2001:db8::/64"}}});
    auto removed =
        zolt::remove_ranges(*client(), "vpn-a", {"203.0.113.1/32", "2001:db8::/64"}, quick());
    EXPECT_EQ(removed.outcome, zolt::RevokeOutcome::changed) << removed.error;
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
    EXPECT_EQ(v6(), Cidrs{});
}

// The lease in the register table: one writer per instance, and the journal of one that died.
class LeasePeer : public AllowListPeer {
protected:
    void SetUp() override {
        AllowListPeer::SetUp();
        dynamo_ =
            std::make_unique<zolt::aws::DynamoDbClient>(zolt::test::settings().client_config());
        table_ = std::make_unique<zolt::RecordTable>(*dynamo_, zolt::TABLE_NAME);
        dynamo_->delete_item(zolt::TABLE_NAME, key());
    }

    json key() { return {{"id", {{"S", "lease#vpn-a"}}}}; }

    void put_lease(json item) {
        item["id"] = {{"S", "lease#vpn-a"}};
        dynamo_->put_item(zolt::TABLE_NAME, item);
    }

    json lease() {
        for (const auto& item : peers().items())
            if (item["id"] == key()["id"]) return item;
        return nullptr;
    }

    static std::string ms_from_now(long long ms) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count() +
                              ms);
    }

    std::unique_ptr<zolt::aws::DynamoDbClient> dynamo_;
    std::unique_ptr<zolt::RecordTable> table_;
};

INSTANTIATE_TEST_SUITE_P(Readings, LeasePeer, ::testing::ValuesIn(ALL_READINGS), reading_name);

TEST_P(LeasePeer, ALeaseIsTakenAndGivenBackAndNeverShownAsARecord) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    EXPECT_EQ(connect(quick(table_.get())), "");
    // Given back: no holder, no journal; what the update meant stays for the next one.
    EXPECT_FALSE(lease().contains("holder")) << lease().dump();
    EXPECT_FALSE(lease().contains("journal")) << lease().dump();
    EXPECT_EQ(zolt::journal_from_text(lease()["intended"]["S"])->cidrs,
              (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));

    put_lease({{"holder", {{"S", "someone"}}}, {"expiresAt", {{"N", ms_from_now(60000)}}}});
    for (const auto& r : table_->read_all_records()) EXPECT_FALSE(zolt::is_lease_id(r.id)) << r.id;
}

// The outcome is shown before the lease is given back: the update leaves it held, renewed, until
// the caller lets go of it, also when there was nothing to change.
TEST_P(LeasePeer, ALeaseGivenBackLaterStaysHeldUntilLetGo) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    auto later = quick(table_.get());
    later.give_back_later = true;
    auto busy = quick(table_.get());
    busy.lease.wait = std::chrono::milliseconds(0);
    for (const char* round : {"changed", "nothing to change"}) {
        CaptureConsole out;
        auto result = zolt::connect_address(*client(), "vpn-a", "203.0.113.7", later);
        ASSERT_TRUE(result.update.lease_back) << round;
        EXPECT_TRUE(lease().contains("holder")) << round << lease().dump();
        EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
        EXPECT_EQ(connect(busy),
                  "another copy of the program is changing the allow-list of vpn-a right now; "
                  "the allow-list of vpn-a is unchanged")
            << round;
        result.update.lease_back.reset();
        EXPECT_FALSE(lease().contains("holder")) << round << lease().dump();
        EXPECT_FALSE(lease().contains("journal")) << round << lease().dump();
        EXPECT_EQ(zolt::journal_from_text(lease()["intended"]["S"])->cidrs,
                  (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}))
            << round;
    }
    // Without it the lease is back when the update returns.
    auto result = zolt::connect_address(*client(), "vpn-a", "203.0.113.7", quick(table_.get()));
    EXPECT_FALSE(result.update.lease_back);
    EXPECT_FALSE(lease().contains("holder")) << lease().dump();
}

TEST_P(LeasePeer, ALiveLeaseIsWaitedForThenTheUpdateGoesAhead) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    put_lease({{"holder", {{"S", "other copy"}}}, {"expiresAt", {{"N", ms_from_now(60000)}}}});
    std::thread other([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32", "198.51.100.5/32"});
        zolt::aws::DynamoDbClient d(zolt::test::settings().client_config());
        d.delete_item(zolt::TABLE_NAME, key());
    });
    EXPECT_EQ(connect(quick(table_.get())), "");
    other.join();
    // What the other copy wrote while we waited is still there.
    EXPECT_EQ(peers().allow_list("vpn-a"),
              (Cidrs{"198.51.100.4/32", "198.51.100.5/32", "203.0.113.7/32"}));
}

TEST_P(LeasePeer, ALeaseHeldTooLongFailsClearlyAndWritesNothing) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    put_lease({{"holder", {{"S", "other copy"}}}, {"expiresAt", {{"N", ms_from_now(60000)}}}});
    peers().reset();
    EXPECT_EQ(connect(quick(table_.get())),
              "another copy of the program is changing the allow-list of vpn-a right now; the "
              "allow-list of vpn-a is unchanged");
    EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});  // for the text only
    EXPECT_EQ(revoke(quick(table_.get())).outcome, zolt::RevokeOutcome::failed);
    EXPECT_EQ(lease()["holder"]["S"], "other copy");
}

// A copy that stopped between its Close and its Open left the port closed and its journal in the
// lease; the next copy puts the journal's list back and adds its own address.
TEST_P(LeasePeer, TheJournalOfADeadCopyIsRestored) {
    peers().set_instance("vpn-a", std::nullopt);
    const std::string journal =
        zolt::journal_text({true, {"198.51.100.4/32", "198.51.100.5/32"}, {"2001:db8::/64"}, {}});
    struct Case {
        const char* name;
        json lease;
    };
    const Case cases[] = {
        {"expired", {{"holder", {{"S", "dead"}}}, {"expiresAt", {{"N", ms_from_now(-1000)}}}}},
        {"expiry not a number", {{"holder", {{"S", "dead"}}}, {"expiresAt", {{"S", "soon"}}}}},
        {"no holder", {{"expiresAt", {{"N", ms_from_now(60000)}}}}},
    };
    for (const auto& c : cases) {
        peers().set_instance("vpn-a", std::nullopt);
        json item = c.lease;
        item["journal"] = {{"S", journal}};
        put_lease(item);
        CaptureConsole out;
        EXPECT_EQ(connect(quick(table_.get())), "") << c.name;
        EXPECT_EQ(peers().allow_list("vpn-a"),
                  (Cidrs{"198.51.100.4/32", "198.51.100.5/32", "203.0.113.7/32"}))
            << c.name;
        EXPECT_EQ(v6(), Cidrs{"2001:db8::/64"}) << c.name;
        EXPECT_FALSE(lease().contains("journal")) << c.name;
        EXPECT_FALSE(lease().contains("holder")) << c.name;
    }

    // A journal that cannot be read is ignored, with a line that says so.
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    put_lease(
        {{"holder", {{"S", "dead"}}}, {"expiresAt", {{"N", "0"}}}, {"journal", {{"S", "{oops"}}}});
    CaptureConsole out;
    zolt::connect_address(*client(), "vpn-a", "203.0.113.7", quick(table_.get()));
    EXPECT_NE(out.out().find("left a journal that cannot be read"), std::string::npos) << out.out();
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
}

// A failure that leaves the port closed keeps the journal for the next copy.
TEST_P(LeasePeer, AClosedPortLeavesItsJournalForTheNextCopy) {
    pair_only();
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    fail_next("OpenInstancePublicPorts", "AccessDeniedException", 2);
    EXPECT_NE(connect(quick(table_.get())).find("port 443 of vpn-a is closed"), std::string::npos);
    ASSERT_FALSE(lease().is_null());
    EXPECT_EQ(lease()["expiresAt"]["N"], "0");
    EXPECT_EQ(connect(quick(table_.get())), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
}

// Only a register that cannot be reached at all lets an update go on without the lease; one
// answering with errors is waited for, then the update stops before writing anything.
TEST_P(LeasePeer, OnlyAnUnreachableRegisterIsGoneWithoutTheLease) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    {
        zolt::test::ScopedEnv nowhere("AWS_ENDPOINT_URL_DYNAMODB",
                                      "http://127.0.0.1:9");  // nothing listens there
        zolt::aws::DynamoDbClient gone(zolt::test::settings().client_config());
        zolt::RecordTable table(gone, zolt::TABLE_NAME);
        gone.transport().set_sleep([](std::chrono::milliseconds) {});
        CaptureConsole out;
        auto result = zolt::connect_address(*client(), "vpn-a", "203.0.113.7", quick(&table));
        EXPECT_TRUE(result.update.without_lease);
        EXPECT_NE(out.out().find("changing the allow-list of vpn-a without a lease"),
                  std::string::npos)
            << out.out();
        EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
    }
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    peers().reset();
    peers().dynamo().control("POST", "/_control/fault",
                             {{"operation", "UpdateItem"},
                              {"code", "InternalServerError"},
                              {"status", 500},
                              {"count", 1000}});
    dynamo_->transport().set_sleep([](std::chrono::milliseconds) {});
    const std::string error = connect(quick(table_.get()));
    EXPECT_EQ(error.find("the register answers with errors (InternalServerError"), 0u) << error;
    EXPECT_NE(error.find("; the allow-list of vpn-a is unchanged"), std::string::npos) << error;
    EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
}

// Every failure's console line carries AWS's request id: a read that fails after a refused Put,
// and the register refusing the lease (with AWS's message).
TEST_P(LeasePeer, FailureLinesCarryTheRequestId) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    auto options = quick(table_.get());
    options.plan = [](const zolt::PortRule&, const zolt::AddedBy&, zolt::RangeChange&) {
        fail_next("PutInstancePublicPorts", "InvalidInputException");
        fail_next("GetInstancePortStates", "ServiceUnavailableException", 10);
    };
    {
        CaptureConsole out;
        zolt::revoke_ip(*client(), "vpn-a", "198.51.100.4", options);
        const std::string text = out.out();
        const auto line = text.find("❌ Reading back the allow-list of vpn-a failed: ");
        ASSERT_NE(line, std::string::npos) << text;
        EXPECT_NE(text.substr(line, text.find('\n', line) - line).find("(Request ID: "),
                  std::string::npos)
            << text;
    }
    peers().reset();
    peers().dynamo().control("POST", "/_control/fault",
                             {{"operation", "UpdateItem"},
                              {"code", "AccessDeniedException"},
                              {"status", 400},
                              {"message", "not authorized to perform: dynamodb:UpdateItem"},
                              {"count", 10}});
    CaptureConsole out;
    auto result = zolt::revoke_ip(*client(), "vpn-a", "198.51.100.4", quick(table_.get()));
    EXPECT_EQ(result.outcome, zolt::RevokeOutcome::failed);
    const std::string text = out.out();
    const auto line = text.find("❌ Error in revoke_ip: the register refused the lease (");
    ASSERT_NE(line, std::string::npos) << text;
    EXPECT_NE(text.find("(Request ID: ", line), std::string::npos) << text;
    EXPECT_FALSE(result.details.request_id.empty());
}

#ifndef _WIN32  // fork: a copy of the process, killed mid-way
// A real copy, killed while its Open is on the way: the port stays closed until the next copy
// puts the recorded list back and adds its own address.
TEST_P(LeasePeer, ACopyKilledBetweenCloseAndOpenIsRepairedByTheNext) {
    pair_only();
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32", "198.51.100.5/32"});
    // The Open is held long enough to kill the copy, then refused, so it never takes effect.
    fault("OpenInstancePublicPorts",
          {{"stall", 3}, {"code", "ServiceUnavailable"}, {"status", 503}});
    // Not fflush(nullptr): the peers' reader threads hold their pipes' locks.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        try {
            zolt::aws::DynamoDbClient d(zolt::test::settings().client_config());
            zolt::RecordTable t(d, zolt::TABLE_NAME);
            zolt::aws::LightsailClient c(zolt::test::settings().client_config());
            zolt::connect_address(c, "vpn-a", "203.0.113.1", quick(&t));
        } catch (...) {
        }
        _exit(0);
    }
    bool open_sent = false;
    for (int i = 0; i < 200 && !open_sent; ++i) {
        auto calls = peers().lightsail_calls();
        open_sent = std::find(calls.begin(), calls.end(), "OpenInstancePublicPorts") != calls.end();
        if (!open_sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(open_sent);
    EXPECT_EQ(peers().allow_list("vpn-a"), std::nullopt) << "the killed copy's Open took effect";
    ASSERT_FALSE(lease().is_null());

    std::this_thread::sleep_for(std::chrono::milliseconds(3200));  // the held Open is refused
    zolt::UpdateOptions next = quick(table_.get());
    next.lease.wait = std::chrono::milliseconds(0);
    {
        // The dead copy's lease has not expired yet: the next copy fails clearly.
        EXPECT_NE(connect(next).find("another copy of the program is changing"), std::string::npos);
    }
    // Once it has expired, the next copy finishes what the dead one meant (its journal) and
    // adds its own address.
    json item = lease();
    item["expiresAt"] = {{"N", ms_from_now(-1)}};
    dynamo_->put_item(zolt::TABLE_NAME, item);
    CaptureConsole out;
    EXPECT_EQ(connect(quick(table_.get())), "");
    EXPECT_EQ(peers().allow_list("vpn-a"),
              (Cidrs{"198.51.100.4/32", "198.51.100.5/32", "203.0.113.1/32", "203.0.113.7/32"}));
}
#endif

// Late, stale and failing answers, each as one case: requests the service carries out after the
// program gave up on them, reads that lag writes, a register that fails at the wrong moment.
// OTHER is a third person's range that must never be lost.
class LateAndStale : public LeasePeer {
protected:
    static constexpr const char* OTHER = "198.51.100.4/32";
    static constexpr const char* A = "203.0.113.7/32";
    static constexpr const char* B = "203.0.113.8/32";

    // Waits scaled down with the client's 400 ms attempts: a request may land for 2.5 s, a read
    // may lag 0.7 s.
    static zolt::UpdateOptions timed(zolt::RecordTable* table) {
        auto o = quick(table);
        o.lease.landing = std::chrono::milliseconds(2500);
        o.lease.read_lag = std::chrono::milliseconds(700);
        o.lease.wait = std::chrono::milliseconds(4000);
        o.lease.watch_poll = std::chrono::milliseconds(200);
        return o;
    }

    // Another copy of the program: its own register client.
    struct Copy {
        zolt::aws::DynamoDbClient dynamo{zolt::test::settings().client_config()};
        zolt::RecordTable table{dynamo, zolt::TABLE_NAME};
    };

    std::string connect_as(Copy& copy, const std::string& ip, zolt::UpdateResult* result = nullptr,
                           zolt::UpdateOptions options = {}) {
        if (!options.table) options = timed(&copy.table);
        try {
            CaptureConsole out;
            auto r = zolt::connect_address(*client(), "vpn-a", ip, options);
            if (result) *result = r.update;
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    void dynamo_fault(json rule) { peers().dynamo().control("POST", "/_control/fault", rule); }

    bool has(const std::string& range) {
        auto list = peers().allow_list("vpn-a");
        return list && std::find(list->begin(), list->end(), range) != list->end();
    }

    // Lets every request still in flight land, and the lease they hold run out.
    static void after_landing() { std::this_thread::sleep_for(std::chrono::milliseconds(2700)); }
};

const Readings OPEN_READINGS[] = {{"merge", "clears"}, {"replace", "clears"}};
INSTANTIATE_TEST_SUITE_P(Readings, LateAndStale, ::testing::ValuesIn(OPEN_READINGS), reading_name);

// A write held by the service and carried out after the program gave up on it: the outcome is
// not final until it can no longer land, the lease and its journal stay, and the next writer
// ends with everyone on the list.
TEST_P(LateAndStale, HeldWritesAreWaitedForAndRepaired) {
    struct Case {
        const char* name;
        const char* operation;
        double stall;
        int count;
        bool revoke;
    };
    const Case cases[] = {
        {"every Put attempt held, then carried out", "PutInstancePublicPorts", 1.5, 3, false},
        {"the same for a Revoke", "PutInstancePublicPorts", 1.5, 3, true},
        {"the first Put lands after its retry", "PutInstancePublicPorts", 1.0, 1, false},
        {"1: every Close attempt held, then carried out", "CloseInstancePublicPorts", 1.0, 3,
         false},
        {"2: the first Close lands past the watch", "CloseInstancePublicPorts", 1.6, 1, false},
        // Held past the last attempt's time-out: the program has given up on the Open.
        {"3: every Open attempt held, then carried out", "OpenInstancePublicPorts", 1.5, 3, false},
        {"5: the same for a Revoke", "OpenInstancePublicPorts", 1.5, 3, true},
    };
    for (const auto& c : cases) {
        peers().set_instance("vpn-a", Cidrs{OTHER, B});
        dynamo_->delete_item(zolt::TABLE_NAME, key());
        peers().reset();
        zolt::set_put_refused_for_tests(c.operation != std::string("PutInstancePublicPorts"));
        fault(c.operation, {{"stall", c.stall}}, c.count);
        Copy a;
        std::string error;
        zolt::UpdateResult result;
        if (c.revoke) {
            CaptureConsole out;
            auto r = zolt::revoke_ip(*client(), "vpn-a", "203.0.113.8", timed(&a.table));
            error = r.error;
            result = r.update;
        } else {
            error = connect_as(a, "203.0.113.7", &result);
        }
        if (error.empty()) {
            EXPECT_GT(result.pending.count(), 0) << c.name;
            if (c.revoke) {
                EXPECT_FALSE(has(B)) << c.name;
            }
            if (!c.revoke) {
                EXPECT_TRUE(has(A)) << c.name << ": said connected";
            }
        } else {
            EXPECT_NE(error.find("may still change it"), std::string::npos) << c.name << error;
        }
        // The journal stays while the request may land.
        ASSERT_FALSE(lease().is_null()) << c.name;
        EXPECT_TRUE(lease().contains("journal")) << c.name << lease().dump();
        after_landing();
        Copy next;
        EXPECT_EQ(connect_as(next, "203.0.113.9"), "") << c.name;
        EXPECT_TRUE(has(OTHER)) << c.name;
        EXPECT_TRUE(has("203.0.113.9/32")) << c.name;
        if (c.revoke) {
            EXPECT_FALSE(has(B)) << c.name << ": revoked, and back";
        }
        if (!c.revoke && error.empty()) {
            EXPECT_TRUE(has(A)) << c.name;
        }
    }
}

// 4: A's first Open is held; its retry succeeds. B connects meanwhile; A's held Open lands.
TEST_P(LateAndStale, AHeldWriteCannotUndoTheNextCopysChange) {
    for (const char* op : {"PutInstancePublicPorts", "OpenInstancePublicPorts"}) {
        peers().set_instance("vpn-a", Cidrs{OTHER});
        dynamo_->delete_item(zolt::TABLE_NAME, key());
        zolt::set_put_refused_for_tests(op == std::string("OpenInstancePublicPorts"));
        fault(op, {{"stall", 1.0}});
        Copy a, b;
        zolt::UpdateResult first;
        EXPECT_EQ(connect_as(a, "203.0.113.7", &first), "") << op;
        EXPECT_GT(first.pending.count(), 0) << op;
        EXPECT_EQ(connect_as(b, "203.0.113.8"), "") << op;  // waits for A's lease
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, A, B})) << op;
    }
}

// 6 and 7: reads that lag writes. A read answering the state from before another copy's Open,
// and every read lagging: nobody's range is lost and nobody is told wrongly.
TEST_P(LateAndStale, ReadsThatLagWritesDecideNothing) {
    peers().set_instance("vpn-a", Cidrs{OTHER});
    Copy a, b;
    EXPECT_EQ(connect_as(b, "203.0.113.8"), "");
    fault("GetInstancePortStates", {{"lag", 100}});  // the rule as it was before B
    EXPECT_EQ(connect_as(a, "203.0.113.7"), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, B, A}));

    peers().set_instance("vpn-a", Cidrs{OTHER, B});
    dynamo_->delete_item(zolt::TABLE_NAME, key());
    fault("GetInstancePortStates", {{"lag", 0.5}}, 1000);
    EXPECT_EQ(connect_as(a, "203.0.113.7"), "");
    CaptureConsole out;
    auto revoked = zolt::revoke_ip(*client(), "vpn-a", "203.0.113.8", timed(&b.table));
    EXPECT_EQ(revoked.outcome, zolt::RevokeOutcome::changed) << revoked.error;
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, A}));
}

// 8, 10 and 11: the register failing at the wrong moment.
TEST_P(LateAndStale, ARegisterFailingStopsTheUpdateOrIsNeverUndone) {
    peers().set_instance("vpn-a", Cidrs{OTHER});
    Copy a, b;
    // 8: A holds the lease; B's lease writes answer HTTP 500.
    put_lease({{"holder", {{"S", "A"}}}, {"expiresAt", {{"N", ms_from_now(60000)}}}});
    dynamo_fault({{"operation", "UpdateItem"},
                  {"code", "InternalServerError"},
                  {"status", 500},
                  {"count", 1000}});
    b.dynamo.transport().set_sleep([](std::chrono::milliseconds) {});
    auto options = timed(&b.table);
    options.lease.wait = std::chrono::milliseconds(800);
    std::string error = connect_as(b, "203.0.113.8", nullptr, options);
    EXPECT_EQ(error.find("the register answers with errors"), 0u) << error;
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{OTHER});
    peers().dynamo().control("POST", "/_control/reset", json::object());
    dynamo_->delete_item(zolt::TABLE_NAME, key());

    // 10: the journal cannot be written: nothing is closed.
    peers().reset();
    auto journal_fails = timed(&a.table);
    journal_fails.plan = [&](const zolt::PortRule&, const zolt::AddedBy&, zolt::RangeChange&) {
        dynamo_fault({{"operation", "UpdateItem"},
                      {"code", "InternalServerError"},
                      {"status", 500},
                      {"count", 3}});
    };
    a.dynamo.transport().set_sleep([](std::chrono::milliseconds) {});
    error = connect_as(a, "203.0.113.7", nullptr, journal_fails);
    EXPECT_EQ(error.find("recording the change in the register failed (InternalServerError"), 0u)
        << error;
    EXPECT_NE(error.find("; the allow-list of vpn-a is unchanged"), std::string::npos) << error;
    EXPECT_EQ(peers().lightsail_calls(), Cidrs{"GetInstancePortStates"});
    EXPECT_EQ(connect_as(b, "203.0.113.8"), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, B}));

    // 11: a Revoke of B finishes, but giving the lease back fails; the next Connect keeps B off.
    dynamo_fault(
        {{"operation", "PutItem"}, {"code", "InternalServerError"}, {"status", 500}, {"count", 3}});
    {
        CaptureConsole out;
        auto revoked = zolt::revoke_ip(*client(), "vpn-a", "203.0.113.8", timed(&b.table));
        EXPECT_EQ(revoked.outcome, zolt::RevokeOutcome::changed) << revoked.error;
    }
    json held = lease();
    held["expiresAt"] = {{"N", ms_from_now(-1)}};  // its holder is gone
    dynamo_->put_item(zolt::TABLE_NAME, held);
    EXPECT_EQ(connect_as(a, "203.0.113.7"), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, A}));
}

#ifdef ZOLT_TEST_HOOKS  // sets the core clock
// 9: B's clock is a minute ahead; A's lease is live by the services' clock, so B waits.
TEST_P(LateAndStale, ALeaseExpiresByTheServicesClock) {
    peers().set_instance("vpn-a", Cidrs{OTHER});
    put_lease({{"holder", {{"S", "A"}}},
               {"expiresAt", {{"N", ms_from_now(30000)}}},
               {"journal", {{"S", zolt::journal_text({true, {OTHER, A}, {}, {}})}}}});
    zolt::set_wall_clock_for_tests(
        [] { return std::chrono::system_clock::now() + std::chrono::seconds(60); });
    Copy b;
    auto options = timed(&b.table);
    options.lease.wait = std::chrono::milliseconds(300);
    const std::string error = connect_as(b, "203.0.113.8", nullptr, options);
    zolt::set_wall_clock_for_tests({});
    EXPECT_EQ(error.find("another copy of the program is changing the allow-list of vpn-a"), 0u)
        << error;
    EXPECT_EQ(lease()["holder"]["S"], "A");
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{OTHER});
}
#endif

// The two wordings: a copy whose own lease write lost its answer goes on at once, and while a
// dead copy's lease is live the text says that port 443 is closed.
TEST_P(LateAndStale, TheLeaseIsRecognisedAndThePortDescribed) {
    peers().set_instance("vpn-a", Cidrs{OTHER});
    Copy a;
    dynamo_fault({{"operation", "UpdateItem"}, {"lose_answer", true}, {"count", 1}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_as(a, "203.0.113.7"), "");
    // One retry of the take, not the lease's wait of 10 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(1) + zolt::test::slack(std::chrono::seconds(3)));
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, A}));

    peers().set_instance("vpn-a", std::nullopt);  // a copy died between Close and Open
    put_lease({{"holder", {{"S", "dead"}}},
               {"expiresAt", {{"N", ms_from_now(60000)}}},
               {"journal", {{"S", zolt::journal_text({true, {OTHER, A}, {}, {}})}}}});
    auto options = timed(&a.table);
    options.lease.wait = std::chrono::milliseconds(300);
    EXPECT_EQ(connect_as(a, "203.0.113.7", nullptr, options),
              "Port 443 of vpn-a is closed to everyone: another copy of the program is changing "
              "the allow-list of vpn-a right now; port 443 of vpn-a is closed");
    // While the holder is repairing the rule after a late request, the text says that instead.
    put_lease({{"holder", {{"S", "watcher"}}},
               {"expiresAt", {{"N", ms_from_now(60000)}}},
               {"repairing", {{"S", "watcher"}}},
               {"journal", {{"S", zolt::journal_text({true, {OTHER, A}, {}, {}})}}}});
    EXPECT_EQ(connect_as(a, "203.0.113.7", nullptr, options),
              "Port 443 of vpn-a is closed to everyone: port 443 of vpn-a is closed; another copy "
              "is repairing it");
}

// An admin's removal in the console wins over the register's record: a range both reads lack is
// put back only when this program added it within the put-back bound (a read may still lag that
// write), never when it is older, and 0.0.0.0/0 and ::/0 never at all.
TEST_P(LateAndStale, ARemovalOutsideTheProgramStaysRemoved) {
    const json no_rule = nullptr;
    struct Case {
        const char* name;
        json outside;  // the 443 rule the console leaves after A's Connect (null: none)
        int wait_ms;   // before B's Connect
        Cidrs after;
        Cidrs not_put_back;
    };
    const Case cases[] = {
        {"a stranger's range removed at once", {{"cidrs", {A}}}, 0, {A, B}, {OTHER}},
        {"a range just added, removed at once: a read may lag, it comes back",
         {{"cidrs", {OTHER}}},
         0,
         {OTHER, A, B},
         {}},
        {"a range added past the bound, removed", {{"cidrs", {OTHER}}}, 1800, {OTHER, B}, {A}},
        {"the whole rule removed at once", no_rule, 0, {A, B}, {OTHER}},
        {"the whole rule removed past the bound", no_rule, 1800, {B}, {OTHER, A}},
    };
    for (const auto& c : cases) {
        peers().set_instance("vpn-a", Cidrs{OTHER});
        dynamo_->delete_item(zolt::TABLE_NAME, key());
        Copy a, b;
        auto options = timed(&a.table);
        options.lease.put_back = std::chrono::milliseconds(1500);
        ASSERT_EQ(connect_as(a, "203.0.113.7", nullptr, options), "") << c.name;
        ASSERT_TRUE(lease()["addedAt"]["M"].contains(A)) << c.name << lease().dump();
        peers().set_rule("vpn-a", c.outside);
        std::this_thread::sleep_for(std::chrono::milliseconds(c.wait_ms));
        options.table = &b.table;
        CaptureConsole out;
        try {
            zolt::connect_address(*client(), "vpn-a", "203.0.113.8", options);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": " << e.what();
        }
        EXPECT_EQ(peers().allow_list("vpn-a"), c.after) << c.name;
        for (const auto& r : c.not_put_back)
            EXPECT_NE(out.out().find(r + " was removed outside ZOLT; not put back"),
                      std::string::npos)
                << c.name << out.out();
        if (c.not_put_back.empty()) {
            EXPECT_EQ(out.out().find("was removed outside ZOLT"), std::string::npos)
                << c.name << out.out();
        }
        // The register follows the rule.
        EXPECT_EQ(zolt::journal_from_text(lease()["intended"]["S"])->cidrs, c.after) << c.name;
    }

    // A register record days old (no time of addition) that lists a range the rule lacks.
    peers().set_instance("vpn-a", Cidrs{OTHER});
    put_lease({{"intended", {{"S", zolt::journal_text({true, {OTHER, A}, {}, {}})}}}});
    Copy b;
    EXPECT_EQ(connect_as(b, "203.0.113.8"), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, B}));
}

// A Revoke records 0.0.0.0/0 and ::/0 as they were; an admin removes them in the console; nothing
// the program does afterwards opens the port to everyone again, however soon it comes.
TEST_P(LateAndStale, OpenToEveryoneIsNeverPutBack) {
    peers().set_rule("vpn-a",
                     {{"cidrs", {"0.0.0.0/0", "192.0.2.50/32", OTHER}}, {"ipv6Cidrs", {"::/0"}}});
    Copy a;
    {
        CaptureConsole out;
        auto revoked = zolt::revoke_ip(*client(), "vpn-a", "192.0.2.50", timed(&a.table));
        ASSERT_EQ(revoked.outcome, zolt::RevokeOutcome::changed) << revoked.error;
    }
    ASSERT_TRUE(zolt::rule_has(*zolt::journal_from_text(lease()["intended"]["S"]), "::/0"));
    peers().set_rule("vpn-a", {{"cidrs", {OTHER}}});  // the console
    EXPECT_EQ(connect_as(a, "203.0.113.7"), "");
    CaptureConsole out;
    auto revoked = zolt::revoke_ip(*client(), "vpn-a", "198.51.100.4", timed(&a.table));
    ASSERT_EQ(revoked.outcome, zolt::RevokeOutcome::changed) << revoked.error;
    EXPECT_EQ(peers().allow_list("vpn-a"), Cidrs{A});
    EXPECT_EQ(v6(), Cidrs{});
    EXPECT_FALSE(zolt::rule_has(revoked.update.rule, "0.0.0.0/0"));
}

// A Close of the fallback pair held by the service lands after the update ended: the copy's
// watch finds the port closed and repairs it at once, well before its requests stop landing.
TEST_P(LateAndStale, TheWatchRepairsALateClose) {
    pair_only();
    peers().set_instance("vpn-a", Cidrs{OTHER, B});
    fault("CloseInstancePublicPorts", {{"stall", 1.6}});
    Copy a;
    zolt::UpdateResult first;
    EXPECT_EQ(connect_as(a, "203.0.113.7", &first), "");
    EXPECT_GT(first.pending.count(), 0);
    EXPECT_TRUE(lease().contains("watchUntil")) << lease().dump();
    // Watch the port from outside until the held Close has landed and the port is open again
    // (a watch past its bound still repairs what it finds wrong before it ends).
    const auto started = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> closed_since;
    std::chrono::milliseconds longest{0};
    bool seen_closed = false;
    const auto give_up =
        std::chrono::milliseconds(2500) + zolt::test::slack(std::chrono::milliseconds(2000));
    while (std::chrono::steady_clock::now() - started < give_up) {
        const auto now = std::chrono::steady_clock::now();
        if (!peers().allow_list("vpn-a")) {
            seen_closed = true;
            if (!closed_since) closed_since = now;
        } else if (closed_since) {
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            now - *closed_since));
            closed_since.reset();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(seen_closed) << "the held Close never landed";
    EXPECT_FALSE(closed_since) << "still closed";
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, B, A}));
    std::printf(
        "port 443 closed after the late Close: %lld ms (watch every 200 ms, read lag 700 ms)\n",
        static_cast<long long>(longest.count()));
    // Once nothing can land any more and a read agrees, the watch gives the lease back.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(2500) +
                                  zolt::test::slack(std::chrono::milliseconds(600)));
    EXPECT_FALSE(lease().contains("holder")) << lease().dump();
    EXPECT_EQ(zolt::journal_from_text(lease()["intended"]["S"])->cidrs, (Cidrs{OTHER, B, A}));
}

#ifndef _WIN32  // fork: another copy of the program
// Another copy does not wait for a lease that is only watching: it takes the watch over, and
// carries it on, so that the first copy's late request cannot undo its change.
TEST_P(LateAndStale, AWatchIsTakenOverByTheNextCopy) {
    peers().set_instance("vpn-a", Cidrs{OTHER});
    // The first Put attempt is held and lands after its retry, and after the next copy's change.
    fault("PutInstancePublicPorts", {{"stall", 1.8}});
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        try {
            Copy a;
            connect_as(a, "203.0.113.7");
            std::this_thread::sleep_for(std::chrono::seconds(5));  // its watch runs
        } catch (...) {
        }
        _exit(0);
    }
    // The first copy's update has ended (its lease only watches).
    bool watching = false;
    for (int i = 0; i < 300 && !watching; ++i) {
        watching = !lease().is_null() && lease().contains("watchUntil");
        if (!watching) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(watching);
    const std::string first_holder = lease()["holder"]["S"];
    Copy b;
    auto options = timed(&b.table);
    options.lease.wait = std::chrono::milliseconds(300);  // no waiting out the first copy
    zolt::UpdateResult taken;
    EXPECT_EQ(connect_as(b, "203.0.113.8", &taken, options), "");
    EXPECT_GT(taken.pending.count(), 0) << "the watch was not carried on";
    EXPECT_NE(lease()["holder"]["S"], first_holder);
    // The held Put lands with the first copy's list; the second copy's watch puts B back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2800));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{OTHER, A, B}));
}
#endif
