/*
 * Checks how the 443/tcp allow-list of one server is joined with the user records, and what is
 * then said about it, on values built in memory without network or window. A PortRule and a list
 * of records go through audit_rows(), and the rows it returns feed stale_ranges(), audit_cells()
 * and audit_csv(). audit_summary() works from the rule itself, and still_reachable() from the JSON
 * answer holding the port states. The helpers build records, flatten rows to one line of text so
 * that a failed comparison is readable, and read CSV back into fields. The tests share only
 * constants, so they can run in any order.
 */
#include "firewall/audit.h"

#include <gtest/gtest.h>

using namespace zolt;
using Texts = std::vector<std::string>;

namespace {

// Leaves connectedIp and connectedAt alone, so a record made here counts as never connected. Tests
// that need a connection set the two fields afterwards.
VpnUserRecord record(std::string id, std::string server, std::string name, std::string ip,
                     std::int64_t created_at, std::string company = "Acme") {
    VpnUserRecord r;
    r.id = std::move(id);
    r.server = std::move(server);
    r.company = std::move(company);
    r.userName = std::move(name);
    // Built from r.userName because name has already been moved from. The address therefore
    // repeats odd characters of the name, such as a comma, a quote or a leading "=", which the CSV
    // test relies on.
    r.userEmail = r.userName + "@acme.example";
    r.ip = std::move(ip);
    r.createdAt = created_at;
    return r;
}

// A row as "range | names | remarks | removable".
std::string describe(const AuditRow& row) {
    std::string names;
    for (const auto& o : row.owners) names += (names.empty() ? "" : ",") + o.userName;
    std::string remarks;
    for (const auto& r : row.remarks) remarks += (remarks.empty() ? "" : ";") + r;
    return row.range + " | " + names + " | " + remarks + (row.removable() ? " | Remove" : "");
}

// Keeps the order of the rows, so a comparison with this list checks the order of the audit as
// well as its contents.
Texts describe(const std::vector<AuditRow>& rows) {
    Texts out;
    for (const auto& r : rows) out.push_back(describe(r));
    return out;
}

// RFC 4180 fields back out of CSV text, for checking what a spreadsheet would read.
std::vector<Texts> parse_csv(const std::string& text) {
    // A small state machine over single characters. Inside quotes a comma or line end is plain
    // text, so a cell with two owners on two lines stays one field and does not start a new
    // record.
    std::vector<Texts> lines;
    Texts fields;
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            // A doubled quote stands for one quote: in "Bo ""the"" Tan" the first of each pair
            // sees the second, adds it and steps over it. The length test keeps a quote at the
            // very end from looking past the text.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            // std::exchange hands the field over and leaves an empty one behind, so two commas in
            // a row give an empty field instead of repeating the last value.
            fields.push_back(std::exchange(field, {}));
        } else if (c == '\n') {
            fields.push_back(std::exchange(field, {}));
            lines.push_back(std::exchange(fields, {}));
        } else {
            field += c;
        }
    }
    // A record is stored only when its line end is met. Text left over here would be missing from
    // the result, so a CSV without a final line end fails.
    EXPECT_TRUE(field.empty() && fields.empty()) << "text after the last line end";
    return lines;
}

const std::int64_t DAY = 86400;
const std::int64_t T0 = 1797586200;  // 2026-12-18 09:30 UTC

}  // namespace

// Rows come in a fixed order: the IPv4 ranges as the rule lists them, then its IPv6 ranges, then
// the registered addresses the rule lacks, in the order the records first name them. Owners within
// a row go from oldest to newest registration.
TEST(Audit, JoinsTheRuleWithTheInstancesRecords) {
    PortRule rule;
    rule.present = true;
    rule.cidrs = {"198.51.100.10/32", "198.51.100.77/32", "0.0.0.0/0", "192.168.1.1/32",
                  "203.0.113.7/32",   "198.51.100.10/32", "10.0.0.0/8"};
    rule.ipv6_cidrs = {"2001:db8:4a::/64", "::/0"};
    const std::vector<VpnUserRecord> records = {
        record("1", "vpn-a", "Ann", "198.51.100.10", T0 + DAY),
        record("2", "vpn-a", "Ann2", "198.51.100.10", T0),  // older: listed first
        record("3", "vpn-a", "Chi", "198.51.100.12", T0),
        record("4", "vpn-a", "Chi2", "198.51.100.12", T0 + 2 * DAY),
        record("5", "vpn-b", "Bo", "198.51.100.77", T0),  // another server's record owns nothing
        record("6", "vpn-a", "Dee", "10.0.0.0", T0),      // "10.0.0.0/32" is not "10.0.0.0/8"
        record("7", "vpn-a2", "Eve", "203.0.113.7", T0),
    };
    // Eve's record has this machine's address but belongs to vpn-a2, so the range still has no
    // record: server names are compared whole, not by prefix. Rows for addresses off the list
    // offer no removal, as the rule holds nothing to take away.
    EXPECT_EQ(describe(audit_rows(rule, records, "vpn-a", "203.0.113.7")),
              (Texts{"198.51.100.10/32 | Ann2,Ann | ", "198.51.100.77/32 |  | no record | Remove",
                     "0.0.0.0/0 |  | open to everyone", "192.168.1.1/32 |  | fallback",
                     "203.0.113.7/32 |  | this machine;no record | Remove",
                     "10.0.0.0/8 |  | no record | Remove",
                     "2001:db8:4a::/64 |  | no record | Remove", "::/0 |  | open to everyone",
                     "198.51.100.12/32 | Chi,Chi2 | registered, not on the allow-list",
                     "10.0.0.0/32 | Dee | registered, not on the allow-list"}));

    // Registered, this machine's range is not removable; without the lookup nothing is marked.
    std::vector<VpnUserRecord> with_me = records;
    with_me.push_back(record("8", "vpn-a", "Me", "203.0.113.7", T0));
    EXPECT_EQ(describe(audit_rows(rule, with_me, "vpn-a", "203.0.113.7")[4]),
              "203.0.113.7/32 | Me | this machine");
    EXPECT_EQ(describe(audit_rows(rule, records, "vpn-a", "")[4]),
              "203.0.113.7/32 |  | no record | Remove");

    // No rule at all: every registration is off the list, and one of them is this machine.
    EXPECT_EQ(describe(audit_rows(PortRule{}, with_me, "vpn-a", "203.0.113.7")),
              (Texts{"198.51.100.10/32 | Ann2,Ann | registered, not on the allow-list",
                     "198.51.100.12/32 | Chi,Chi2 | registered, not on the allow-list",
                     "10.0.0.0/32 | Dee | registered, not on the allow-list",
                     "203.0.113.7/32 | Me | registered, not on the allow-list;this machine"}));
}

// The summary is put together from the counts, whether this machine gets in, and a warning if the
// port is open to everyone. Each case compares the full text, so wording and order are fixed too.
TEST(Audit, SummarySaysCountsReachAndOpenness) {
    auto rule = [](Texts v4, Texts v6, bool present = true) {
        PortRule r;
        r.present = present;
        r.cidrs = std::move(v4);
        r.ipv6_cidrs = std::move(v6);
        return r;
    };
    Texts many;
    for (int i = 1; i <= 22; ++i) many.push_back("198.51.100." + std::to_string(i) + "/32");
    Texts with_me = many;
    with_me.push_back("203.0.113.7/32");
    const struct {
        PortRule rule;
        const char* ip;
        const char* ip_error;
        const char* want;
    } cases[] = {
        {rule(with_me, {"2001:db8::/64"}), "203.0.113.7", "",
         "23 of 60 IPv4 ranges, 1 of 60 IPv6. This machine (203.0.113.7) can connect now."},
        {rule(many, {}), "203.0.113.7", "",
         "22 of 60 IPv4 ranges, 0 of 60 IPv6. This machine (203.0.113.7) cannot connect now."},
        {rule({"203.0.113.0/24"}, {}), "203.0.113.7", "",
         "1 of 60 IPv4 ranges, 0 of 60 IPv6. This machine (203.0.113.7) can connect now."},
        {rule({"0.0.0.0/0"}, {"::/0"}), "203.0.113.7", "",
         "1 of 60 IPv4 ranges, 1 of 60 IPv6. This machine (203.0.113.7) can connect now. ⚠ Port "
         "443 is open to everyone over IPv4 and IPv6."},
        {rule({"198.51.100.1/32"}, {"::/0"}), "203.0.113.7", "",
         "1 of 60 IPv4 ranges, 1 of 60 IPv6. This machine (203.0.113.7) cannot connect now. ⚠ "
         "Port 443 is open to everyone over IPv6."},
        {rule({"0.0.0.0/0"}, {}), "", "connection refused",
         "1 of 60 IPv4 ranges, 0 of 60 IPv6. Whether this machine can connect is unknown: its "
         "public IP lookup failed (connection refused). ⚠ Port 443 is open to everyone over "
         "IPv4."},
        {rule({}, {}, false), "203.0.113.7", "",
         "0 of 60 IPv4 ranges, 0 of 60 IPv6 (no 443/tcp rule: port 443 is closed). This machine "
         "(203.0.113.7) cannot connect now."},
    };
    for (const auto& c : cases) EXPECT_EQ(audit_summary(c.rule, c.ip, c.ip_error), c.want);
}

// Writes the CSV, reads it back and compares it with the table's cells, so quoting is judged by
// what a reader gets and not by how it is written.
TEST(Audit, CsvKeepsEveryCellAsTheTableShowsIt) {
    PortRule rule;
    rule.present = true;
    rule.cidrs = {"198.51.100.10/32", "198.51.100.77/32"};
    rule.ipv6_cidrs = {"::/0"};
    std::vector<VpnUserRecord> records = {
        record("1", "vpn-a", "Lee, Ann", "198.51.100.10", T0),
        record("2", "vpn-a", "Bo \"the\" Tan", "198.51.100.10", T0 + DAY, "Acme\nAsia"),
        record("3", "vpn-a", "=HYPERLINK(\"x\")", "198.51.100.12", 0),
        record("4", "vpn-a", "-1", "198.51.100.13", T0),
    };
    const auto rows = audit_rows(rule, records, "vpn-a", "");
    const std::string csv = audit_csv(rows);
    EXPECT_EQ(csv.substr(0, csv.find('\n') + 1),
              "Range,Name,Company,Email,Registered,Last connected,Remark\n");
    const auto lines = parse_csv(csv);
    // Has to stop the test on a mismatch, because the loop indexes lines by row. Line breaks
    // inside cells must not raise the count.
    ASSERT_EQ(lines.size(), rows.size() + 1);
    for (size_t i = 0; i < rows.size(); ++i) {
        Texts cells = audit_cells(rows[i]);
        // Formulas come back marked, so that a spreadsheet shows them instead of running them.
        for (auto& c : cells)
            if (!c.empty() && (c[0] == '=' || c[0] == '-')) c.insert(0, 1, '\'');
        EXPECT_EQ(lines[i + 1], cells) << i;
    }
    // Two owners share each cell, one per line. The company cell has three lines because the
    // second company, "Acme\nAsia", contains a line break of its own.
    EXPECT_EQ(lines[1], (Texts{"198.51.100.10/32", "Lee, Ann\nBo \"the\" Tan", "Acme\nAcme\nAsia",
                               "Lee, Ann@acme.example\nBo \"the\" Tan@acme.example",
                               "2026-12-18\n2026-12-19", "never\nnever", ""}));
    EXPECT_EQ(lines[4][1], "'=HYPERLINK(\"x\")");
    EXPECT_EQ(lines[4][4], "");  // no createdAt, no date
    EXPECT_EQ(lines[5][1], "'-1");
    EXPECT_EQ(lines[3][0], "::/0");
}

// 0 means that no time is known and gives an empty text, while 1 is already a real date. The last
// case goes back 9 h 30 min and one second from 09:30, to 23:59:59 of the day before, so the day
// must change exactly at UTC midnight.
TEST(Audit, RegistrationDateIsTheUtcDay) {
    EXPECT_EQ(registration_date(0), "");
    EXPECT_EQ(registration_date(1), "1970-01-01");
    EXPECT_EQ(registration_date(T0), "2026-12-18");
    EXPECT_EQ(registration_date(T0 - 9 * 3600 - 1800 - 1), "2026-12-17");
}

// Owners are found by every address a record holds; a range is stale only when all its owners are.
TEST(Audit, ConnectedAddressesAndStaleRanges) {
    const std::int64_t now = 1800000000, day = 86400;
    // Takes the record by value and returns the changed copy, with a last connection a whole
    // number of days before now. The address given may differ from the one registered.
    auto connected = [&](VpnUserRecord r, const std::string& ip, std::int64_t days_ago) {
        r.connectedIp = ip;
        r.connectedAt = now - days_ago * day;
        return r;
    };
    PortRule rule;
    rule.present = true;
    rule.cidrs = {"198.51.100.22/32", "198.51.100.21/32", "198.51.100.23/32",
                  "198.51.100.10/32", "198.51.100.30/32", "198.51.100.40/32"};
    const std::vector<VpnUserRecord> records = {
        // Ann moved home 40 days ago: her home range is stale, and so is her old office one.
        connected(record("ann", "vpn-a", "Ann", "198.51.100.21", now - 90 * day), "198.51.100.22",
                  40),
        // Bo connected yesterday; his registration address is not what he should have on the
        // list any more, so it has no "registered, not on the allow-list" row.
        connected(record("bo", "vpn-a", "Bo", "198.51.100.31", now - 90 * day), "198.51.100.23", 1),
        // The office: Dan is stale, Eve is not.
        record("dan", "vpn-a", "Dan", "198.51.100.10", now - 60 * day),
        record("eve", "vpn-a", "Eve", "198.51.100.10", now - 5 * day),
        // Never connected, registered 45 days ago.
        record("fay", "vpn-a", "Fay", "198.51.100.30", now - 45 * day),
        // No time known: never taken as stale.
        record("gus", "vpn-a", "Gus", "198.51.100.40", 0),
    };
    // Stale from 30 days on. Age counts from the last connection, or from the registration if
    // there was none: Ann has 40 days although she registered 90 days ago, and Fay has 45. Dan's
    // 60 days do not show, because Eve shares his range and has only 5.
    auto rows = audit_rows(rule, records, "vpn-a", "", now, 30);
    EXPECT_EQ(describe(rows), (Texts{"198.51.100.22/32 | Ann | not connected for 40 days",
                                     "198.51.100.21/32 | Ann | not connected for 40 days",
                                     "198.51.100.23/32 | Bo | ", "198.51.100.10/32 | Dan,Eve | ",
                                     "198.51.100.30/32 | Fay | not connected for 45 days",
                                     "198.51.100.40/32 | Gus | "}));
    // The ranges come back in row order, ready to be taken off the list.
    EXPECT_EQ(stale_ranges(rows),
              (Texts{"198.51.100.22/32", "198.51.100.21/32", "198.51.100.30/32"}));
    // Column 5 is "Last connected": 40 days before now, which is 2027-01-15 08:00 UTC, is
    // 2026-12-06. Dan and Eve have only registered, so both lines of their cell say "never".
    EXPECT_EQ(audit_cells(rows[0])[5], "2026-12-06");
    EXPECT_EQ(audit_cells(rows[3])[5], "never\nnever");
    // 0 turns it off.
    EXPECT_TRUE(stale_ranges(audit_rows(rule, records, "vpn-a", "", now, 0)).empty());
    // A stale age of one day: one day away is said in the singular.
    VpnUserRecord hal = record("hal", "vpn-a", "Hal", "198.51.100.50", now - 9 * day);
    hal.connectedIp = "198.51.100.50";
    // One and a half days ago counts as one whole day, which is enough for a limit of 1. The
    // connection is used and not the older registration, which would give 9 days.
    hal.connectedAt = now - day - day / 2;
    PortRule one;
    one.present = true;
    one.cidrs = {"198.51.100.50/32"};
    EXPECT_EQ(describe(audit_rows(one, {hal}, "vpn-a", "", now, 1)),
              (Texts{"198.51.100.50/32 | Hal | not connected for 1 day"}));
}

// Gives the reasons why an address would still get in once its own /32 is gone; an empty text
// means that nothing else admits it.
TEST(Audit, WhatElseAdmitsAnAddress) {
    using nlohmann::json;
    // Puts the 443 rule first and the others after it. json::array() is named outright so that a
    // single rule still makes a list.
    auto states = [](json rule443, json others = json::array()) {
        json list = json::array({rule443});
        for (auto& o : others) list.push_back(o);
        return json{{"portStates", list}};
    };
    auto rule = [](Texts v4, Texts v6 = {}) {
        return json{{"fromPort", 443},
                    {"toPort", 443},
                    {"protocol", "tcp"},
                    {"cidrs", v4},
                    {"ipv6Cidrs", v6}};
    };
    const struct {
        const char* name;
        json answer;
        std::string why;
    } cases[] = {
        {"nothing else", states(rule({"198.51.100.21/32", "192.0.2.1/32"})), ""},
        {"a wider range", states(rule({"198.51.100.0/24"})), "198.51.100.0/24 covers it"},
        {"everyone", states(rule({"0.0.0.0/0"})), "0.0.0.0/0 is on the allow-list"},
        {"every IPv6 address", states(rule({"192.0.2.1/32"}, {"::/0"})),
         "::/0 is on the allow-list"},
        {"all ports to everyone",
         states(
             rule({"192.0.2.1/32"}),
             {{{"fromPort", 0}, {"toPort", 65535}, {"protocol", "all"}, {"cidrs", {"0.0.0.0/0"}}}}),
         "another rule opens 443 (all 0-65535 from 0.0.0.0/0)"},
        {"a tcp range over 443",
         states(rule({}), {{{"fromPort", 400},
                            {"toPort", 500},
                            {"protocol", "TCP"},
                            {"cidrs", {"198.51.0.0/16"}}}}),
         "another rule opens 443 (tcp 400-500 from 198.51.0.0/16)"},
        {"udp and other ports do not count",
         states(
             rule({}),
             {{{"fromPort", 443}, {"toPort", 443}, {"protocol", "udp"}, {"cidrs", {"0.0.0.0/0"}}},
              {{"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}}}),
         ""},
        {"several reasons", states(rule({"0.0.0.0/0", "198.51.100.16/28"}, {"::/0"})),
         "0.0.0.0/0 is on the allow-list; 198.51.100.16/28 covers it; ::/0 is on the allow-list"},
        {"not an answer", json::array(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(still_reachable(c.answer, "198.51.100.21"), c.why) << c.name;
}
