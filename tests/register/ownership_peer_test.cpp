// Who owns each address when copies race, clocks are off and records are odd: Connect, Revoke
// and "Remove stale" of several copies against the stand-ins, which hold and throttle requests.
// Each case runs under both readings of an Open (merge, replace). A revoked person must end off
// the list, an active one on it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/settings.h"
#include "aws/clock_skew.h"
#include "aws/dynamodb.h"
#include "aws/lightsail.h"
#include "firewall/audit.h"
#include "firewall/lease.h"
#include "instances/registrations.h"
#include "platform/clock.h"
#include "register/claims.h"
#include "register/ownership.h"
#include "register/records.h"
#include "support/console.h"
#include "support/services.h"
#include "support/wall_clock.h"

using Cidrs = std::vector<std::string>;
using nlohmann::json;
using zolt::VpnUserRecord;
using zolt::test::CaptureConsole;
namespace fs = std::filesystem;

namespace {

zolt::test::Services& peers() {
    static zolt::test::Services s;
    return s;
}

const char* KEY = "vpn-a||Acme";
const char* OTHER = "192.0.2.1/32";  // nobody's, never to be lost
const char* OFFICE = "198.51.100.10";
const std::int64_t DAY = 86400;

std::int64_t real_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

VpnUserRecord person(const std::string& id, const std::string& ip) {
    return {id, "vpn-a", "Acme", id, id + "@acme.example", ip, "SG", real_now() - 100 * DAY};
}

// One copy of the program on its own machine: its register client, its registrations.
struct Copy {
    zolt::aws::DynamoDbClient dynamo{zolt::test::settings().client_config()};
    zolt::RecordTable table{dynamo, zolt::TABLE_NAME};
    zolt::test::TempDir folder;
    fs::path registrations = fs::path(folder.path()) / "registrations.json";

    explicit Copy(const std::vector<std::string>& mine = {}) {
        if (!mine.empty()) zolt::save_registrations(registrations, {{KEY, mine}});
    }

    zolt::UpdateOptions options(zolt::Progress progress = {}) {
        zolt::UpdateOptions o;
        o.table = &table;
        o.progress = std::move(progress);
        o.lease.wait = std::chrono::milliseconds(6000);
        o.lease.poll = std::chrono::milliseconds(100);
        return o;
    }

    // Connect's text, or its failure's. confirm answers the question about IPv6 open to all.
    std::string connect(const std::string& ip, zolt::Progress progress = {},
                        std::function<bool(const std::string&)> confirm = {}) {
        zolt::aws::LightsailClient client(zolt::test::settings().client_config());
        zolt::UpdateOptions o = options(std::move(progress));
        o.confirm = std::move(confirm);
        try {
            return zolt::connect_replacing(client, &table, registrations, KEY, ip, o).text;
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::string revoke(const std::string& id, const std::string& shown_ip) {
        zolt::aws::LightsailClient client(zolt::test::settings().client_config());
        return zolt::revoke_owned(client, table, id, "vpn-a", shown_ip).text;
    }
};

class OwnershipPeer : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        peers().reset();
        peers().set_readings(GetParam(), "clears");
        zolt::aws::DynamoDbClient d(zolt::test::settings().client_config());
        for (const auto& item : peers().items())
            d.delete_item(zolt::TABLE_NAME, {{"id", item["id"]}});
    }

    void TearDown() override {
        zolt::set_wall_clock_for_tests(nullptr);
        zolt::aws::set_clock_offset(std::chrono::seconds(0));
    }

    void seed(const std::vector<VpnUserRecord>& records) {
        std::vector<json> items;
        for (const auto& r : records) items.push_back(zolt::item_from_record(r));
        peers().put_items(items);
    }

    void dynamo_fault(json rule) { peers().dynamo().control("POST", "/_control/fault", rule); }

    std::optional<VpnUserRecord> stored(const std::string& id) {
        for (const auto& item : peers().items())
            if (item["id"]["S"] == id) return zolt::record_from_item(item);
        return std::nullopt;
    }

    Cidrs list() {
        Cidrs l = peers().allow_list("vpn-a").value_or(Cidrs{"(no rule)"});
        std::sort(l.begin(), l.end());
        return l;
    }
    Cidrs v6() { return peers().rule("vpn-a").value("ipv6Cidrs", Cidrs{}); }
};

INSTANTIATE_TEST_SUITE_P(Open, OwnershipPeer, ::testing::Values("merge", "replace"),
                         [](const auto& info) { return std::string(info.param); });

// 1: D and E claim the office. The admin revokes D; E connects from home 0.3 s later while
// Revoke's record delete is held or throttled. E's Connect must not keep the office "also
// registered for" D: the office ends with nobody, off the list.
TEST_P(OwnershipPeer, ARevokeRacingAColleaguesConnectLeavesNothingUnowned) {
    const json delays[] = {{{"stall", 2.0}},
                           {{"code", "ThrottlingException"}, {"status", 400}, {"count", 2}}};
    for (const auto& delay : delays) {
        SetUp();
        peers().set_instance("vpn-a", Cidrs{OTHER, std::string(OFFICE) + "/32"});
        seed({person("D", OFFICE), person("E", OFFICE)});
        json rule = delay;
        rule["operation"] = "DeleteItem";
        dynamo_fault(rule);
        Copy admin, e({"E"});
        std::string revoked, connected;
        {
            CaptureConsole out;  // one for both: two at once would fight over the console
            std::thread revoke([&] { revoked = admin.revoke("D", OFFICE); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            connected = e.connect("203.0.113.50");
            revoke.join();
        }
        EXPECT_EQ(revoked, "⛔ Revoked vpn-a - 198.51.100.10 (address kept: also registered for E)")
            << delay.dump();
        EXPECT_EQ(connected, "✅ Connected: vpn-a (203.0.113.50); replaced 198.51.100.10")
            << delay.dump();
        EXPECT_EQ(list(), (Cidrs{OTHER, "203.0.113.50/32"})) << delay.dump();
        EXPECT_FALSE(stored("D")) << delay.dump();
    }
}

// 2: P is revoked while P's own Connect runs: by the admin under the lease (its delete held), and
// by a copy that deletes the record without the lease while P's Close is under way. Either way
// P's new address does not stay on the list with no record to claim it.
TEST_P(OwnershipPeer, AConnectWhoseRecordIsRevokedMeanwhileLeavesNothing) {
    // The admin's Revoke holds the lease, its delete held 2 s; P's Connect waits, then finds
    // its record gone.
    peers().set_instance("vpn-a", Cidrs{OTHER, "198.51.100.21/32"});
    seed({person("P", "198.51.100.21")});
    dynamo_fault({{"operation", "DeleteItem"}, {"stall", 2.0}});
    Copy admin, p({"P"});
    std::string revoked, connected;
    {
        CaptureConsole out;
        std::thread revoke([&] { revoked = admin.revoke("P", "198.51.100.21"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        connected = p.connect("203.0.113.60");
        revoke.join();
    }
    EXPECT_EQ(revoked, "⛔ Revoked vpn-a - 198.51.100.21");
    EXPECT_EQ(connected,
              "the registration of this machine for vpn-a was revoked (its record P is gone from "
              "the register), so 203.0.113.60 was not added; the allow-list of vpn-a is "
              "unchanged");
    EXPECT_EQ(list(), Cidrs{OTHER});
    EXPECT_EQ(zolt::load_registrations(p.registrations).ids.count(KEY), 0u);

    // A copy that takes no lease deletes the record just before P's Close; P replaces nothing.
    SetUp();
    peers().set_instance("vpn-a", Cidrs{OTHER});
    seed({person("Q", "198.51.100.22")});
    Copy q({"Q"});
    {
        CaptureConsole out;
        connected = q.connect("203.0.113.61", [&](const std::string& step) {
            if (step.rfind("Updating", 0) == 0) admin.table.delete_record("Q");
        });
        EXPECT_NE(out.out().find("taking 203.0.113.61 off again"), std::string::npos) << out.out();
    }
    EXPECT_EQ(connected,
              "the registration of Q on vpn-a was revoked meanwhile by another copy of the "
              "program; 203.0.113.61 is off the allow-list again");
    EXPECT_EQ(list(), Cidrs{OTHER});
}

// 6: P claims the office; Q connects from the office with a copy that has no registration, then
// P moves home. The lease item says Q added the office after P's claim: P's replace keeps it.
// The same for R, whose Connect added only (its register read failed); and an older copy that
// puts the lease item without who added what leaves nothing known: P's replace takes the office
// off, as it always did.
TEST_P(OwnershipPeer, AReplaceKeepsWhatSomeoneElseAddedAgainLater) {
    const std::string office = std::string(OFFICE) + "/32";
    const std::string home = "203.0.113.70";
    struct Case {
        const char* name;
        std::function<std::string(Copy& p)> then;  // after P's claim; Q's or R's Connect
        const char* kept;                          // nullptr: the office comes off
    };
    const Case cases[] = {
        {"a copy without a registration", [](Copy&) { return Copy().connect(OFFICE); },
         "added again later by a copy without a registration"},
        {"R's Connect that could not read the register",
         [this](Copy&) {
             dynamo_fault({{"operation", "Scan"},
                           {"code", "AccessDeniedException"},
                           {"status", 400},
                           {"count", 1}});
             return Copy({"R"}).connect(OFFICE);
         },
         "added again later by a Connect of R"},
        {"an older copy's put of the lease item",
         [this](Copy& p) {
             const std::string text = Copy().connect(OFFICE);
             // What an earlier version keeps of the item when it gives the lease back.
             json lease = p.dynamo.get_item(zolt::TABLE_NAME, {{"id", {{"S", "lease#vpn-a"}}}});
             EXPECT_TRUE(lease.contains("addedBy")) << lease.dump();
             json item = {{"id", lease["id"]}, {"intended", lease["intended"]}};
             if (lease.contains("addedAt")) item["addedAt"] = lease["addedAt"];
             p.dynamo.put_item(zolt::TABLE_NAME, item);
             return text;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SetUp();
        peers().set_instance("vpn-a", Cidrs{OTHER});
        seed({person("P", "198.51.100.21"), person("R", "198.51.100.30")});
        Copy p({"P"});
        std::string moved, console;
        {
            CaptureConsole out;
            EXPECT_EQ(p.connect(OFFICE), "✅ Connected: vpn-a (198.51.100.10)") << c.name;
            EXPECT_EQ(c.then(p), "✅ Connected: vpn-a (198.51.100.10)") << c.name;
            moved = p.connect(home);
            console = out.out();
        }
        const std::string keeping =
            std::string("📌 Keeping 198.51.100.10 on vpn-a: ") + (c.kept ? c.kept : "");
        if (c.kept) {
            EXPECT_NE(console.find(keeping + "\n"), std::string::npos) << c.name << console;
            EXPECT_EQ(moved, "✅ Connected: vpn-a (203.0.113.70)") << c.name;
            EXPECT_EQ(list(), (Cidrs{OTHER, office, home + "/32"})) << c.name;
        } else {
            EXPECT_EQ(console.find(keeping), std::string::npos) << c.name << console;
            EXPECT_EQ(moved, "✅ Connected: vpn-a (203.0.113.70); replaced 198.51.100.10") << c.name;
            EXPECT_EQ(list(), (Cidrs{OTHER, home + "/32"})) << c.name;
        }
        auto record = stored("P");
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->connectedIp, home) << c.name;
        EXPECT_FALSE(record->previousIp) << c.name;
    }
}

// 3 and 4: clocks 40 days off. P's Connect with a clock 40 days behind stamps connectedAt by the
// services' clock, and an admin whose clock is 40 days ahead judges ages by it too: nobody who
// connected within the stale age reads as stale, and "Remove stale" keeps them.
TEST_P(OwnershipPeer, AgesGoByTheServicesClock) {
    peers().set_instance("vpn-a", Cidrs{OTHER, "198.51.100.21/32"});
    auto fresh = [](const std::string& id, const std::string& ip, std::int64_t days_ago) {
        VpnUserRecord r = person(id, ip);
        r.connectedIp = ip;
        r.connectedAt = real_now() - days_ago * DAY;
        return r;
    };
    seed({person("P", "198.51.100.21"), fresh("A", "198.51.100.31", 1),
          fresh("B", "198.51.100.32", 10), fresh("C", "198.51.100.33", 29)});
    peers().set_instance("vpn-a", Cidrs{OTHER, "198.51.100.21/32", "198.51.100.31/32",
                                        "198.51.100.32/32", "198.51.100.33/32"});
    {
        // P's machine, 40 days behind.
        zolt::test::start_wall_clock_at(real_now() - 40 * DAY);
        Copy p({"P"});
        CaptureConsole out;
        EXPECT_EQ(p.connect("203.0.113.70"),
                  "✅ Connected: vpn-a (203.0.113.70); replaced 198.51.100.21");
        zolt::set_wall_clock_for_tests(nullptr);
        zolt::aws::set_clock_offset(std::chrono::seconds(0));
    }
    const std::int64_t at = stored("P")->connectedAt;
    EXPECT_LE(std::abs(at - real_now()), 60) << at;

    // The admin's machine, 40 days ahead: a copy that learns the services' clock from the scan.
    zolt::test::start_wall_clock_at(real_now() + 40 * DAY);
    Copy admin;
    const auto records = admin.table.read_all_records();
    const std::int64_t now = zolt::service_now_ms(admin.table) / 1000;
    EXPECT_LE(std::abs(now - real_now()), 5);
    const auto rows =
        zolt::audit_rows(zolt::PortRule{true, list(), {}, {}}, records, "vpn-a", "", now, 30);
    EXPECT_EQ(zolt::stale_ranges(rows), Cidrs{});
    const Cidrs everyone = {"198.51.100.31/32", "198.51.100.32/32", "198.51.100.33/32",
                            "203.0.113.70/32"};
    zolt::aws::LightsailClient client(zolt::test::settings().client_config());
    CaptureConsole out;
    auto removed = zolt::remove_stale(client, admin.table, "vpn-a", everyone, 30);
    EXPECT_EQ(removed.outcome, zolt::RevokeOutcome::changed) << removed.error;
    EXPECT_EQ(removed.update.change.remove, Cidrs{});
    EXPECT_NE(out.out().find("📌 Nothing was removed from the allow-list of vpn-a"),
              std::string::npos)
        << out.out();
    EXPECT_EQ(out.out().find("Removed  from"), std::string::npos) << out.out();
    Cidrs want = everyone;
    want.push_back(OTHER);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(list(), want);
}

// A connectedAt in the future counts as now, and the console says so.
TEST_P(OwnershipPeer, AFutureConnectIsCountedAsNow) {
    VpnUserRecord ahead = person("F", "198.51.100.41");
    ahead.connectedIp = "198.51.100.41";
    ahead.connectedAt = real_now() + 400 * DAY;
    seed({ahead});
    peers().set_instance("vpn-a", Cidrs{OTHER, "198.51.100.41/32"});
    Copy admin;
    zolt::aws::LightsailClient client(zolt::test::settings().client_config());
    CaptureConsole out;
    auto removed = zolt::remove_stale(client, admin.table, "vpn-a", {"198.51.100.41/32"}, 30);
    EXPECT_EQ(removed.update.change.remove, Cidrs{});
    EXPECT_NE(out.out().find("⚠ The record of F on vpn-a has a connectedAt 400 days ahead of the "
                             "services' clock: counted as now"),
              std::string::npos)
        << out.out();
    EXPECT_EQ(list(), (Cidrs{OTHER, "198.51.100.41/32"}));
}

// 7 and 8: addresses as a hand-edited record holds them, and wide IPv6 ranges. Revoke takes off
// what the record claims on both sides, and names every IPv6 range that still admits the person.
// A Connect that closes "open to everyone" says so: people registered from elsewhere are no
// longer admitted, and the person pressing should know.
TEST_P(OwnershipPeer, AConnectThatClosesOpenToEveryoneSaysSo) {
    struct Case {
        const char* name;
        Cidrs v4, v6;
        bool close_v6;  // the answer to "close it to IPv6?"
        const char* text;
    };
    const std::string everyone = "0.0.0.0/0";
    const Case cases[] = {
        {"IPv4 open to all",
         {"0.0.0.0/0"},
         {},
         false,
         "✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 removed (vpn-a no longer admits everyone)"},
        {"IPv6 open to all, closed",
         {OTHER},
         {"::/0"},
         true,
         "✅ Connected: vpn-a (203.0.113.7); ::/0 removed (vpn-a no longer admits everyone)"},
        {"both open to all, both closed",
         {"0.0.0.0/0", OTHER},
         {"::/0"},
         true,
         "✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 and ::/0 removed (vpn-a no longer admits "
         "everyone)"},
        {"both open to all, IPv6 kept",
         {"0.0.0.0/0"},
         {"::/0"},
         false,
         "✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 removed (vpn-a no longer admits every "
         "IPv4 address) ⚠ still open to all IPv6"},
        {"nobody's range only", {OTHER}, {}, false, "✅ Connected: vpn-a (203.0.113.7)"},
    };
    for (const auto& c : cases) {
        SetUp();
        peers().set_rule("vpn-a", {{"cidrs", c.v4}, {"ipv6Cidrs", c.v6}});
        Copy me;
        CaptureConsole out;
        EXPECT_EQ(me.connect("203.0.113.7", {}, [&](const std::string&) { return c.close_v6; }),
                  c.text)
            << c.name;
        const Cidrs after = list();
        EXPECT_TRUE(std::find(after.begin(), after.end(), "203.0.113.7/32") != after.end())
            << c.name;
        EXPECT_TRUE(std::find(after.begin(), after.end(), everyone) == after.end()) << c.name;
    }
}

TEST_P(OwnershipPeer, RevokeReadsAddressesAsTheyAreCompared) {
    struct Case {
        const char* name;
        VpnUserRecord record;
        Cidrs v4, v6;
        const char* text;
        Cidrs v4_after, v6_after;
    };
    VpnUserRecord spaced = person("S", " 198.51.100.7");
    VpnUserRecord six = person("X", "198.51.100.8");
    six.connectedIp = "2001:DB8::7 ";
    VpnUserRecord wide = person("W", "198.51.100.99");
    const Case cases[] = {
        {"a space before ip",
         spaced,
         {OTHER, "198.51.100.7/32"},
         {},
         "⛔ Revoked vpn-a - 198.51.100.7",
         {OTHER},
         {}},
        {"an IPv6 connectedIp",
         six,
         {OTHER, "198.51.100.8/32"},
         {"2001:db8::7/128"},
         "⛔ Revoked vpn-a - 2001:db8::7",
         {OTHER},
         {}},
        {"2000::/3 and another wide range stay",
         wide,
         {OTHER, "198.51.100.99/32"},
         {"2000::/3", "2001:db8::/32", "2001:db8:1::/48"},
         "⛔ Revoked vpn-a - 198.51.100.99 ⚠ still reachable: 2000::/3 is on the allow-list; "
         "2001:db8::/32 is on the allow-list",
         {OTHER},
         {"2000::/3", "2001:db8:1::/48", "2001:db8::/32"}},
    };
    for (const auto& c : cases) {
        SetUp();
        seed({c.record});
        peers().set_rule("vpn-a", {{"cidrs", c.v4}, {"ipv6Cidrs", c.v6}});
        Copy admin;
        // The row shows what the register read gives.
        const auto records = admin.table.read_all_records();
        ASSERT_EQ(records.size(), 1u) << c.name;
        CaptureConsole out;
        EXPECT_EQ(admin.revoke(c.record.id, zolt::shown_ip(records[0])), c.text) << c.name;
        EXPECT_EQ(list(), c.v4_after) << c.name;
        Cidrs after = v6();
        std::sort(after.begin(), after.end());
        EXPECT_EQ(after, c.v6_after) << c.name;
        EXPECT_FALSE(stored(c.record.id)) << c.name;
    }
}

}  // namespace
