/*
 * Checks the pure functions behind the 443/tcp rule, with JSON and lists in memory and no peer. A
 * port-states answer is read into a PortRule; edits of its range lists give the rule to open; that
 * rule is then turned into the request's port info or into journal text that can be read back.
 * Most tests are tables whose rows hold the input and the expected lists, so a new case is usually
 * one more row. The fallback range matters throughout: an edit that would leave the rule without
 * ranges puts it in.
 */
#include "firewall/port_rule.h"

#include <gtest/gtest.h>

#include "firewall/lease.h"

using nlohmann::json;
using Cidrs = std::vector<std::string>;

// An entry counts when both ports are the number 443 and the protocol is tcp in either case. Its
// IPv4 ranges may stand under cidrs, ipv4Cidrs or cidrList, and an empty cidrs does not hide a
// filled cidrList.
TEST(PortRule, ReadsTheFirst443TcpEntry) {
    // Test data: one case a row.
    struct Case {
        const char* name;
        json response;
        Cidrs want;
    };
    const Case cases[] = {
        {"plain",
         {{"portStates",
           {{{"fromPort", 443},
             {"toPort", 443},
             {"protocol", "tcp"},
             {"cidrs", {"1.1.1.1/32", "2.2.2.2/32"}}}}}},
         {"1.1.1.1/32", "2.2.2.2/32"}},
        {"ranges under ipv4Cidrs only",
         {{"portStates",
           {{{"fromPort", 443},
             {"toPort", 443},
             {"protocol", "tcp"},
             {"ipv4Cidrs", {"3.3.3.3/32"}}}}}},
         {"3.3.3.3/32"}},
        {"empty cidrs fall through to cidrList",
         {{"portStates",
           {{{"fromPort", 443},
             {"toPort", 443},
             {"protocol", "tcp"},
             {"cidrs", json::array()},
             {"cidrList", {"4.4.4.4/32"}}}}}},
         {"4.4.4.4/32"}},
        {"other ports and protocols only",
         {{"portStates",
           {{{"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}},
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "udp"}, {"cidrs", {"0.0.0.0/0"}}}}}},
         {}},
        {"protocol compared case-blind",
         {{"portStates",
           {{{"fromPort", 443}, {"toPort", 443}, {"protocol", "TCP"}, {"cidrs", {"5.5.5.5/32"}}}}}},
         {"5.5.5.5/32"}},
        {"a range that merely contains 443 is another rule",
         {{"portStates",
           {{{"fromPort", 0}, {"toPort", 65535}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}}}}},
         {}},
        {"unexaminable entries are skipped",
         {{"portStates",
           {{{"fromPort", "443"}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"6.6.6.6/32"}}},
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", 7}},
            "not an entry",
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"7.7.7.7/32"}}}}}},
         {"7.7.7.7/32"}},
        {"first match wins",
         {{"portStates",
           {{{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}},
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"8.8.8.8/32"}}}}}},
         {}},
        {"missing portStates", json::object(), {}},
        {"portStates of the wrong type", {{"portStates", "x"}}, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zolt::rule_of_port_states(c.response).cidrs, c.want) << c.name;
}

TEST(PortRule, RevokeEdits) {
    struct Case {
        Cidrs current;
        std::string target;
        Cidrs want;
        bool fallback;
    };
    const Case cases[] = {
        {{"203.0.113.7/32", "198.51.100.4/32"}, "203.0.113.7/32", {"198.51.100.4/32"}, false},
        {{"203.0.113.7/32"}, "203.0.113.7/32", {"192.168.1.1/32"}, true},
        {{"203.0.113.7/32", "203.0.113.7/32"}, "203.0.113.7/32", {"192.168.1.1/32"}, true},
        {{"198.51.100.4/32"}, "203.0.113.7/32", {"198.51.100.4/32"}, false},
        {{"0.0.0.0/0"}, "203.0.113.7/32", {"0.0.0.0/0"}, false},
        {{"192.168.1.1/32"}, "192.168.1.1/32", {"192.168.1.1/32"}, true},
        {{}, "203.0.113.7/32", {"192.168.1.1/32"}, true},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so the row fails if the function leaves
        // the flag unwritten.
        bool fallback = !c.fallback;
        EXPECT_EQ(zolt::cidrs_without(c.current, c.target, &fallback), c.want);
        EXPECT_EQ(fallback, c.fallback);
    }
}

TEST(PortRule, ConnectEdits) {
    struct Case {
        Cidrs current;
        Cidrs want;
    };
    const std::string mine = "203.0.113.7/32";
    const Case cases[] = {
        {{"0.0.0.0/0"}, {mine}},
        {{"198.51.100.4/32", mine}, {"198.51.100.4/32", mine}},
        {{}, {mine}},
        {{"192.168.1.1/32", "0.0.0.0/0", "1.1.1.1/32", "192.168.1.1/32"},
         {"192.168.1.1/32", "1.1.1.1/32", mine}},
    };
    for (const auto& c : cases) EXPECT_EQ(zolt::cidrs_with(c.current, mine), c.want);
}

// The expected text has the form in which Python prints a list of strings, with single quotes and
// a comma and space between items.
TEST(PortRule, ListsPrintQuoted) {
    EXPECT_EQ(zolt::format_cidr_list({}), "[]");
    EXPECT_EQ(zolt::format_cidr_list({"1.1.1.1/32", "0.0.0.0/0"}), "['1.1.1.1/32', '0.0.0.0/0']");
}

TEST(PortRule, ReadsBothFamiliesOfTheRule) {
    // Builds a 443/tcp entry and merges the given fields into it, so each row shows just what
    // differs.
    auto entry = [](json extra) {
        json e = {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}};
        e.update(extra);
        return e;
    };
    struct Case {
        const char* name;
        json states;
        bool present;
        Cidrs v4, v6;
    };
    // present tells a rule without ranges from no rule at all, as both have empty lists. Among the
    // IPv6 texts, /129 exceeds the 128 bits of an address and is skipped like the malformed text
    // and the number 7, while fe80::1 without a prefix length is kept.
    const Case cases[] = {
        {"IPv6 ranges only",
         {entry({{"ipv6Cidrs", {"2001:db8::/64"}}})},
         true,
         {},
         {"2001:db8::/64"}},
        {"both kinds, plus ::/0",
         {entry({{"cidrs", {"1.1.1.1/32"}}, {"ipv6Cidrs", {"2001:db8::/64", "::/0"}}})},
         true,
         {"1.1.1.1/32"},
         {"2001:db8::/64", "::/0"}},
        {"an IPv6 range that is not valid text is skipped",
         {entry({{"ipv6Cidrs", {"2001:db8::/129", "fe80::1", "not:an:address::/64", 7}}})},
         true,
         {},
         {"fe80::1"}},
        {"icmpv6 and unknown protocols are skipped",
         {{{"fromPort", 443}, {"toPort", 443}, {"protocol", "icmpv6"}, {"ipv6Cidrs", {"::/0"}}},
          {{"fromPort", 443}, {"toPort", 443}, {"protocol", "sctp"}, {"cidrs", {"0.0.0.0/0"}}},
          entry({{"cidrs", {"2.2.2.2/32"}}})},
         true,
         {"2.2.2.2/32"},
         {}},
        {"a second 443/tcp entry is not read",
         {entry({{"cidrs", {"3.3.3.3/32"}}}), entry({{"ipv6Cidrs", {"2001:db8::/64"}}})},
         true,
         {"3.3.3.3/32"},
         {}},
        {"an empty entry is a rule", {entry(json::object())}, true, {}, {}},
        {"no entry, no rule", json::array(), false, {}, {}},
    };
    for (const auto& c : cases) {
        zolt::PortRule r = zolt::rule_of_port_states({{"portStates", c.states}});
        EXPECT_EQ(r.present, c.present) << c.name;
        EXPECT_EQ(r.cidrs, c.v4) << c.name;
        EXPECT_EQ(r.ipv6_cidrs, c.v6) << c.name;
    }
}

TEST(PortRule, PortInfoSendsEveryFamilyTheRuleHas) {
    zolt::PortRule r{true, {"1.1.1.1/32"}, {}, {}};
    // The whole object is compared, so a key with an empty list for IPv6 or aliases would fail
    // here: families without ranges must be left out.
    EXPECT_EQ(
        zolt::port_info(&r),
        (json{{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"1.1.1.1/32"}}}));
    r.ipv6_cidrs = {"2001:db8::/64"};
    r.aliases = {"lightsail-connect"};
    EXPECT_EQ(zolt::port_info(&r)["ipv6Cidrs"], json({"2001:db8::/64"}));
    EXPECT_EQ(zolt::port_info(&r)["cidrListAliases"], json({"lightsail-connect"}));
    // Without a rule the port info names just the ports and the protocol.
    EXPECT_EQ(zolt::port_info(), (json{{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}}));
}

TEST(PortRule, JournalTextRoundTripsAndOddOnesAreRefused) {
    zolt::PortRule r{true, {"1.1.1.1/32"}, {"2001:db8::/64"}, {"lightsail-connect"}};
    auto back = zolt::journal_from_text(zolt::journal_text(r));
    // Stops the test here if the text was refused, since the lines below dereference the result.
    ASSERT_TRUE(back);
    EXPECT_EQ(back->cidrs, r.cidrs);
    EXPECT_EQ(back->ipv6_cidrs, r.ipv6_cidrs);
    EXPECT_EQ(back->aliases, r.aliases);
    // Broken JSON, other JSON types, an object without its fields and a present that is a number
    // instead of a boolean must each give an empty result and not a half-filled rule.
    for (const char* odd : {"", "{", "[]", "{}", "{\"present\": 1}", "null"})
        EXPECT_FALSE(zolt::journal_from_text(odd)) << odd;
}

// target_of() takes the rule before and a change made of ranges to add and ranges to remove, and
// returns the complete rule to open. Aliases and the family that is not touched have to survive,
// or an update would silently drop them.
TEST(PortRule, TheRuleAnUpdateOpensKeepsWhatItDoesNotChange) {
    using zolt::PortRule;
    const PortRule both{
        true, {"1.1.1.1/32", "0.0.0.0/0"}, {"2001:db8::/64"}, {"lightsail-connect"}};
    const PortRule v6_only{true, {}, {"2001:db8::/64"}, {}};
    struct Case {
        const char* name;
        PortRule before;
        zolt::RangeChange change;
        Cidrs v4, v6, aliases, emptied_by;
    };
    const Case cases[] = {
        {"adding drops 0.0.0.0/0 and keeps IPv6 and aliases",
         both,
         {{"2.2.2.2/32"}, {}},
         {"1.1.1.1/32", "2.2.2.2/32"},
         {"2001:db8::/64"},
         {"lightsail-connect"},
         {}},
        {"an IPv6 range goes on the IPv6 list",
         both,
         {{"2001:db8:1::/64"}, {}},
         {"1.1.1.1/32"},
         {"2001:db8::/64", "2001:db8:1::/64"},
         {"lightsail-connect"},
         {}},
        {"removing alone leaves 0.0.0.0/0 where it is",
         both,
         {{}, {"1.1.1.1/32"}},
         {"0.0.0.0/0"},
         {"2001:db8::/64"},
         {"lightsail-connect"},
         {}},
        {"removing the last IPv4 range puts the fallback in, IPv6 stays",
         PortRule{true, {"1.1.1.1/32"}, {"2001:db8::/64"}, {}},
         {{}, {"1.1.1.1/32"}},
         {zolt::fallback_ip},
         {"2001:db8::/64"},
         {},
         {"1.1.1.1/32"}},
        {"removing the last IPv6 range of an IPv6-only rule opens it for the fallback",
         v6_only,
         {{}, {"2001:db8::/64"}},
         {zolt::fallback_ip},
         {},
         {},
         {}},
        {"a missing rule is opened with what is added",
         PortRule{},
         {{"2.2.2.2/32"}, {}},
         {"2.2.2.2/32"},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        Cidrs emptied_by;
        const PortRule t = zolt::target_of(c.before, c.change, &emptied_by);
        // Holds even for the row that starts from PortRule{}, which has no rule yet: the result is
        // one to be opened.
        EXPECT_TRUE(t.present) << c.name;
        EXPECT_EQ(t.cidrs, c.v4) << c.name;
        EXPECT_EQ(t.ipv6_cidrs, c.v6) << c.name;
        EXPECT_EQ(t.aliases, c.aliases) << c.name;
        EXPECT_EQ(emptied_by, c.emptied_by) << c.name;
    }
}
