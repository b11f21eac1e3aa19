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
#include "firewall/allow_list.h"
#include "register/records.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/services.h"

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
    }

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

const Cidrs READ_WRITE_READ = {"GetInstancePortStates", "CloseInstancePublicPorts",
                               "OpenInstancePublicPorts", "GetInstancePortStates"};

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

// A failure at each step of an update: what is left on the instance, and what the text says is
// left. Port 443 is never closed, or missing someone, without the text saying so.
TEST_P(AllowListPeer, FailuresSayWhatThePortAdmitsNow) {
    // Connect adds 203.0.113.7, revoke takes 203.0.113.9 off.
    const Cidrs before = {"198.51.100.4/32", "203.0.113.9/32"};
    const json denied = {{"code", "AccessDeniedException"}, {"status", 400}};
    const json in_transition = {{"code", "OperationFailureException"}, {"status", 400}};
    const json answer_lost = {{"lose_answer", true}};
    struct Case {
        const char* name;
        std::vector<std::tuple<std::string, json, int>> faults;  // operation, fault, count
        std::optional<Cidrs> left;
        const char* connect_says;
        const char* revoke_says;
    };
    const Case cases[] = {
        {"read fails: nothing is written",
         {{"GetInstancePortStates", denied, 1}},
         before,
         "the allow-list of vpn-a is unchanged",
         "the allow-list of vpn-a is unchanged"},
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
            }
        }
    }
}

// An Open whose answer is lost but which took effect is a success, not a failure.
TEST_P(AllowListPeer, AnOpenCarriedOutWithItsAnswerLostIsASuccess) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    fault("OpenInstancePublicPorts", {{"lose_answer", true}}, 3);
    EXPECT_EQ(connect(), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
}

// A Close that times out is sent again; the first one, held by the service, lands after the Open.
TEST_P(AllowListPeer, ALateCloseIsSeenAndRepaired) {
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
    EXPECT_TRUE(lease().is_null()) << lease().dump();
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));

    put_lease({{"holder", {{"S", "someone"}}}, {"expiresAt", {{"N", ms_from_now(60000)}}}});
    for (const auto& r : table_->read_all_records()) EXPECT_FALSE(zolt::is_lease_id(r.id)) << r.id;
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
    EXPECT_TRUE(peers().lightsail_calls().empty());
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
        EXPECT_TRUE(lease().is_null()) << c.name;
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
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    fail_next("OpenInstancePublicPorts", "AccessDeniedException", 2);
    EXPECT_NE(connect(quick(table_.get())).find("port 443 of vpn-a is closed"), std::string::npos);
    ASSERT_FALSE(lease().is_null());
    EXPECT_EQ(lease()["expiresAt"]["N"], "0");
    EXPECT_EQ(connect(quick(table_.get())), "");
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
}

TEST_P(LeasePeer, AnUnreachableRegisterDoesNotStopConnect) {
    peers().set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
    peers().dynamo().control("POST", "/_control/fault",
                             {{"operation", "PutItem"},
                              {"code", "InternalServerError"},
                              {"status", 500},
                              {"count", 20}});
    dynamo_->transport().set_sleep([](std::chrono::milliseconds) {});
    CaptureConsole out;
    zolt::connect_address(*client(), "vpn-a", "203.0.113.7", quick(table_.get()));
    EXPECT_NE(out.out().find("⚠ The register cannot be reached (InternalServerError"),
              std::string::npos)
        << out.out();
    EXPECT_NE(out.out().find("changing the allow-list of vpn-a without a lease"),
              std::string::npos);
    EXPECT_EQ(peers().allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
}

#ifndef _WIN32  // fork: a copy of the process, killed mid-way
// A real copy, killed while its Open is on the way: the port stays closed until the next copy
// puts the recorded list back and adds its own address.
TEST_P(LeasePeer, ACopyKilledBetweenCloseAndOpenIsRepairedByTheNext) {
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
    // Once it has expired, the next copy restores the list and adds its address.
    json item = lease();
    item["expiresAt"] = {{"N", ms_from_now(-1)}};
    dynamo_->put_item(zolt::TABLE_NAME, item);
    CaptureConsole out;
    EXPECT_EQ(connect(quick(table_.get())), "");
    EXPECT_EQ(peers().allow_list("vpn-a"),
              (Cidrs{"198.51.100.4/32", "198.51.100.5/32", "203.0.113.7/32"}));
}
#endif
