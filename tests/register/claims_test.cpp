#include "register/claims.h"

#include <gtest/gtest.h>

using zolt::VpnUserRecord;
using Texts = std::vector<std::string>;

namespace {

VpnUserRecord person(const std::string& id, const std::string& name, const std::string& ip,
                     std::optional<std::string> connected = std::nullopt,
                     std::optional<std::string> previous = std::nullopt,
                     const std::string& server = "vpn-a") {
    VpnUserRecord r{id, server, "Acme", name, name + "@acme.example", ip, "SG", 1000};
    r.connectedIp = std::move(connected);
    r.previousIp = std::move(previous);
    return r;
}

std::string kept_text(const std::vector<zolt::KeptAddress>& kept) {
    std::string out;
    for (const auto& k : kept) out += (out.empty() ? "" : "; ") + k.ip + ": " + k.reason;
    return out;
}

}  // namespace

TEST(Claims, WhichAddressesARecordClaims) {
    struct Case {
        const char* name;
        VpnUserRecord record;
        Texts claims;
        bool bad;
    };
    const Case cases[] = {
        {"never connected: its ip", person("1", "Ann", "198.51.100.21"), {"198.51.100.21"}, false},
        {"connected: that address only",
         person("1", "Ann", "198.51.100.21", "198.51.100.22"),
         {"198.51.100.22"},
         false},
        {"while replacing: both",
         person("1", "Ann", "198.51.100.21", "198.51.100.23", "198.51.100.22"),
         {"198.51.100.23", "198.51.100.22"},
         false},
        {"several previous, repeats and junk dropped",
         person("1", "Ann", "198.51.100.21", "198.51.100.23",
                "198.51.100.22,198.51.100.23,junk,,198.51.100.21"),
         {"198.51.100.23", "198.51.100.22", "198.51.100.21"},
         false},
        {"connectedIp not an address",
         person("1", "Ann", "198.51.100.21", "home"),
         {"198.51.100.21"},
         true},
        {"connectedIp empty", person("1", "Ann", "198.51.100.21", ""), {"198.51.100.21"}, true},
        {"an IPv6 connectedIp",
         person("1", "Ann", "198.51.100.21", "2001:db8::7"),
         {"2001:db8::7"},
         false},
        {"ip not an address", person("1", "Ann", "198.51.100.021"), {}, false},
        {"nothing at all", person("1", "Ann", ""), {}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zolt::claims(c.record), c.claims) << c.name;
        EXPECT_EQ(zolt::has_bad_connected_ip(c.record), c.bad) << c.name;
    }
    EXPECT_EQ(zolt::bad_connected_ip_line(person("1", "Ann", "198.51.100.21", "home")),
              "⚠ The record of Ann on vpn-a holds connectedIp 'home', which is not an IP "
              "address: it claims its ip '198.51.100.21'");
    EXPECT_EQ(zolt::address_range("2001:db8::7"), "2001:db8::7/128");
    EXPECT_EQ(zolt::address_range("2001:db8::/64"), "");  // a range is not an address
    // The table shows what the record says, even when it is not an address.
    EXPECT_EQ(zolt::shown_ip(person("1", "Ann", "198.51.100.21", "198.51.100.22")),
              "198.51.100.22");
    EXPECT_EQ(zolt::shown_ip(person("1", "Ann", "198.51.100.21", "")), "198.51.100.21");
}

TEST(Claims, ConnectReplacesOnlyWhatNobodyElseHolds) {
    const Texts rule = {"198.51.100.10/32", "198.51.100.21/32", "198.51.100.22/32",
                        "203.0.113.7/32"};
    struct Case {
        const char* name;
        std::vector<VpnUserRecord> records;
        Texts ids;
        std::string new_ip;
        Texts replaced;
        std::string kept;
        Texts absent;
        std::string no_registration;
    };
    const Case cases[] = {
        {"first connect replaces the registration address",
         {person("me", "Ann", "198.51.100.21")},
         {"me"},
         "203.0.113.7",
         {"198.51.100.21"},
         "",
         {},
         ""},
        {"later connect replaces the connected address, not the registration one",
         {person("me", "Ann", "198.51.100.21", "198.51.100.22")},
         {"me"},
         "203.0.113.7",
         {"198.51.100.22"},
         "",
         {},
         ""},
        {"shared office address is kept",
         {person("me", "Ann", "198.51.100.10"), person("dan", "Dan", "198.51.100.10")},
         {"me"},
         "203.0.113.7",
         {},
         "198.51.100.10: also registered for Dan",
         {},
         ""},
        {"a colleague of another server does not keep it",
         {person("me", "Ann", "198.51.100.10"),
          person("dan", "Dan", "198.51.100.10", std::nullopt, std::nullopt, "vpn-b")},
         {"me"},
         "203.0.113.7",
         {"198.51.100.10"},
         "",
         {},
         ""},
        {"the same address again is kept",
         {person("me", "Ann", "198.51.100.21", "203.0.113.7")},
         {"me"},
         "203.0.113.7",
         {},
         "203.0.113.7: it is the address being added",
         {},
         ""},
        {"an unfinished replace is finished too",
         {person("me", "Ann", "198.51.100.21", "198.51.100.22", "198.51.100.10")},
         {"me"},
         "203.0.113.7",
         {"198.51.100.22", "198.51.100.10"},
         "",
         {},
         ""},
        {"an address already off the list is not replaced",
         {person("me", "Ann", "198.51.100.99")},
         {"me"},
         "203.0.113.7",
         {},
         "",
         {"198.51.100.99"},
         ""},
        {"the newest registration counts",
         {person("old", "Ann", "198.51.100.21"), person("new", "Ann", "198.51.100.22")},
         {"old", "new"},
         "203.0.113.7",
         {"198.51.100.22"},
         "",
         {},
         ""},
        {"no registration",
         {person("dan", "Dan", "198.51.100.10")},
         {},
         "203.0.113.7",
         {},
         "",
         {},
         "this machine has no registration for vpn-a"},
        {"the newest registration's record is gone",
         {person("old", "Ann", "198.51.100.21")},
         {"old", "gone"},
         "203.0.113.7",
         {},
         "",
         {},
         "the record of this machine's registration for vpn-a (gone) is gone from the register"},
    };
    for (const auto& c : cases) {
        auto plan = zolt::plan_connect(c.records, "vpn-a", c.ids, c.new_ip, rule);
        EXPECT_EQ(plan.replaced, c.replaced) << c.name;
        EXPECT_EQ(kept_text(plan.kept), c.kept) << c.name;
        EXPECT_EQ(plan.absent, c.absent) << c.name;
        EXPECT_EQ(plan.no_registration, c.no_registration) << c.name;
        EXPECT_EQ(plan.record.has_value(), c.no_registration.empty()) << c.name;
    }
}

TEST(Claims, ConnectSaysWhatItReplacesAndKeeps) {
    const std::vector<VpnUserRecord> records = {
        person("me", "Ann", "198.51.100.10", "198.51.100.22", "198.51.100.99"),
        person("dan", "Dan", "198.51.100.10", std::nullopt, std::nullopt),
        person("eve", "Eve", "198.51.100.5", "198.51.100.22")};
    auto plan = zolt::plan_connect(records, "vpn-a", {"me"}, "203.0.113.7", {"198.51.100.22/32"});
    EXPECT_EQ(zolt::plan_lines(plan, "vpn-a", "203.0.113.7"),
              (Texts{"📌 Keeping 198.51.100.22 on vpn-a: also registered for Eve",
                     "Nothing to replace for 198.51.100.99 of Ann: it is not on the allow-list "
                     "of vpn-a"}));
    plan = zolt::plan_connect(records, "vpn-a", {}, "203.0.113.7", {});
    EXPECT_EQ(zolt::plan_lines(plan, "vpn-a", "203.0.113.7"),
              (Texts{"No registration of this machine to replace on vpn-a (this machine has no "
                     "registration for vpn-a): adding 203.0.113.7 only"}));
    plan = zolt::plan_connect({person("me", "Ann", "198.51.100.21")}, "vpn-a", {"me"},
                              "203.0.113.7", {"198.51.100.21/32"});
    EXPECT_EQ(zolt::plan_lines(plan, "vpn-a", "203.0.113.7"),
              (Texts{"🔁 Replacing 198.51.100.21 of Ann on vpn-a with 203.0.113.7"}));
}

// Ann claims the office since t = 2000 s; whoever added it again afterwards, as the lease item
// records it, decides whether her move home takes it off.
TEST(Claims, ReplaceKeepsWhatSomeoneElseAddedAgainLater) {
    const std::string office = "198.51.100.10/32";
    VpnUserRecord ann = person("me", "Ann", "198.51.100.21", "198.51.100.10");
    ann.connectedAt = 2000;
    VpnUserRecord bob = person("bob", "Bob", "198.51.100.5", "203.0.113.9");
    bob.connectedAt = 1500;  // his last Connect
    VpnUserRecord cy = person("cy", "Cy", "198.51.100.6", "203.0.113.8");
    cy.connectedAt = 2600;  // connected again since his add at 2500 s
    const char* none = zolt::ADDED_WITHOUT_REGISTRATION;
    struct Case {
        const char* name;
        zolt::AddedBy added_by;
        std::string kept;  // empty: replaced
    };
    const Case cases[] = {
        {"nothing known (an older copy put the item)", {}, ""},
        {"only her own add", {{office, {{"me", 2000100}}}}, ""},
        {"a copy without a registration, later",
         {{office, {{"me", 2000100}, {none, 2400000}}}},
         "added again later by a copy without a registration"},
        {"a copy without a registration, before her claim", {{office, {{none, 1999000}}}}, ""},
        {"in the second of her claim",
         {{office, {{none, 2000000}}}},
         "added again later by a copy without a registration"},
        {"another range's adder", {{"198.51.100.11/32", {{none, 2400000}}}}, ""},
        {"Bob's Connect, his last, which his record does not show",
         {{office, {{"bob", 2400000}}}},
         "added again later by a Connect of Bob"},
        {"Cy has connected since", {{office, {{"cy", 2500000}}}}, ""},
        {"a revoked record's Connect", {{office, {{"gone", 2400000}}}}, ""},
        {"both",
         {{office, {{"bob", 2400000}, {none, 2300000}}}},
         "added again later by a copy without a registration and a Connect of Bob"},
    };
    for (const auto& c : cases) {
        auto plan = zolt::plan_connect({ann, bob, cy}, "vpn-a", {"me"}, "203.0.113.7", {office},
                                       c.added_by);
        EXPECT_EQ(kept_text(plan.kept), c.kept.empty() ? "" : "198.51.100.10: " + c.kept) << c.name;
        EXPECT_EQ(plan.replaced, c.kept.empty() ? Texts{"198.51.100.10"} : Texts{}) << c.name;
    }
    auto plan = zolt::plan_connect({ann}, "vpn-a", {"me"}, "203.0.113.7", {office},
                                   {{office, {{none, 2400000}}}});
    EXPECT_EQ(zolt::plan_lines(plan, "vpn-a", "203.0.113.7"),
              Texts{"📌 Keeping 198.51.100.10 on vpn-a: added again later by a copy without a "
                    "registration"});
}

TEST(Claims, RevokeTakesEveryAddressOfThePersonAndOnlyTheirs) {
    struct Case {
        const char* name;
        std::vector<VpnUserRecord> others;
        VpnUserRecord record;
        Texts remove;
        std::string kept;
    };
    const Case cases[] = {
        {"moved home: both addresses",
         {},
         person("me", "Ann", "198.51.100.21", "198.51.100.22"),
         {"198.51.100.22", "198.51.100.21"},
         ""},
        {"never connected", {}, person("me", "Ann", "198.51.100.21"), {"198.51.100.21"}, ""},
        {"mid-replace: all three",
         {},
         person("me", "Ann", "198.51.100.21", "198.51.100.23", "198.51.100.22"),
         {"198.51.100.23", "198.51.100.22", "198.51.100.21"},
         ""},
        {"shared office: kept for the colleague",
         {person("dan", "Dan", "198.51.100.10")},
         person("me", "Ann", "198.51.100.10"),
         {},
         "198.51.100.10: also registered for Dan"},
        {"two colleagues named",
         {person("dan", "Dan", "198.51.100.10"),
          person("cy", "Cy", "198.51.100.5", "198.51.100.10")},
         person("me", "Ann", "198.51.100.10", "198.51.100.22"),
         {"198.51.100.22"},
         "198.51.100.10: also registered for Cy and Dan"},
        {"a colleague's old registration address does not keep it",
         {person("dan", "Dan", "198.51.100.22", "198.51.100.30")},
         person("me", "Ann", "198.51.100.21", "198.51.100.22"),
         {"198.51.100.22", "198.51.100.21"},
         ""},
        {"bad connectedIp: its ip",
         {},
         person("me", "Ann", "198.51.100.21", "nowhere"),
         {"198.51.100.21"},
         ""},
    };
    for (const auto& c : cases) {
        auto records = c.others;
        records.push_back(c.record);
        auto plan = zolt::plan_revoke(records, c.record);
        EXPECT_EQ(plan.remove, c.remove) << c.name;
        EXPECT_EQ(kept_text(plan.kept), c.kept) << c.name;
    }
}

TEST(Claims, AgesCountFromTheLastConnect) {
    const std::int64_t now = 1800000000, day = 86400;
    struct Case {
        const char* name;
        std::int64_t created, connected;
        std::optional<std::int64_t> days;
        bool stale_at_30;
    };
    const Case cases[] = {
        {"connected yesterday", now - 90 * day, now - day, 1, false},
        {"connected 31 days ago", now - 90 * day, now - 31 * day, 31, true},
        {"exactly 30 days is not older", now - 90 * day, now - 30 * day, 30, false},
        {"never connected: from createdAt", now - 40 * day, 0, 40, true},
        {"never connected, new", now - 2 * day, 0, 2, false},
        {"no times known", 0, 0, std::nullopt, false},
        {"connected in the future: now", now - 90 * day, now + 400 * day, 0, false},
    };
    for (const auto& c : cases) {
        VpnUserRecord r = person("1", "Ann", "198.51.100.21");
        r.createdAt = c.created;
        r.connectedAt = c.connected;
        EXPECT_EQ(zolt::days_away(r, now), c.days) << c.name;
        EXPECT_EQ(zolt::is_stale(r, now, 30), c.stale_at_30) << c.name;
        EXPECT_FALSE(zolt::is_stale(r, now, 0)) << c.name;  // 0 turns it off
    }
}
