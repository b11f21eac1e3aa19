/*
 * Checks the register's record code without any service: turning stored items into records and
 * back, reading a whole Scan page, making ids, filtering by local pair and sorting.
 * record_from_item is the yardstick for the rest: the page reader has to agree with it on the same
 * JSON, and what item_from_record writes has to read back through it. Reading is expected to be
 * tolerant, so odd data gives defaults and not an error. The tests that run tables of cases add
 * the case's name to their checks, so a failure tells which row it came from.
 */
#include "register/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <tuple>
#include <unordered_set>

using nlohmann::json;
using zolt::VpnUserRecord;

// An attribute that is missing, has another type or is not a usable whole number gives the field's
// default, empty text or 0, and leaves the other fields alone. Nothing throws, so one damaged item
// cannot stop a read of the whole table.
TEST(Records, ItemsReadTolerantly) {
    // Test data: one case a row.
    struct Case {
        const char* name;
        json item;
        VpnUserRecord want;
    };
    // An expected value of {} is a record with all defaults. The number rows show the rule:
    // "1e400" is out of range and gives 0, "12.5" gives 0 and not 12, and "100" stored as text
    // under "S" gives 0 too.
    const Case cases[] = {
        {"complete",
         {{"id", {{"S", "i1"}}},
          {"server", {{"S", "vpn-a"}}},
          {"company", {{"S", "Acme"}}},
          {"userName", {{"S", "Ann"}}},
          {"userEmail", {{"S", "ann@example.com"}}},
          {"ip", {{"S", "203.0.113.7"}}},
          {"country", {{"S", "Singapore"}}},
          {"createdAt", {{"N", "1700000000"}}}},
         {"i1", "vpn-a", "Acme", "Ann", "ann@example.com", "203.0.113.7", "Singapore", 1700000000}},
        {"only an id", {{"id", {{"S", "i2"}}}}, {"i2", "", "", "", "", "", "", 0}},
        {"types that do not belong",
         {{"id", {{"S", "i3"}}},
          {"server", {{"N", "5"}}},
          {"company", {{"L", json::array({{{"S", "x"}}})}}},
          {"userName", {{"BOOL", true}}},
          {"ip", {{"NULL", true}}},
          {"country", "bare text"},
          {"createdAt", {{"S", "100"}}}},
         {"i3", "", "", "", "", "", "", 0}},
        {"huge and fractional numbers", {{"createdAt", {{"N", "1e400"}}}}, {}},
        {"fraction", {{"createdAt", {{"N", "12.5"}}}}, {}},
        {"not an object", json::array({1, 2}), {}},
    };
    for (const auto& c : cases) {
        VpnUserRecord r = zolt::record_from_item(c.item);
        // The fields are compared one by one so that a failure names the field. The connection
        // attributes are left to their own test further down.
        EXPECT_EQ(r.id, c.want.id) << c.name;
        EXPECT_EQ(r.server, c.want.server) << c.name;
        EXPECT_EQ(r.company, c.want.company) << c.name;
        EXPECT_EQ(r.userName, c.want.userName) << c.name;
        EXPECT_EQ(r.userEmail, c.want.userEmail) << c.name;
        EXPECT_EQ(r.ip, c.want.ip) << c.name;
        EXPECT_EQ(r.country, c.want.country) << c.name;
        EXPECT_EQ(r.createdAt, c.want.createdAt) << c.name;
    }
}

// The streaming page reader must give exactly what reading the parsed page item by item gives.
TEST(Records, ScanPagesReadLikeParsedItems) {
    // All eleven fields, the three connection ones included, as one value. A field added to the
    // record has to be added here too, or a difference in it goes unnoticed.
    auto fields = [](const VpnUserRecord& r) {
        return std::make_tuple(r.id, r.server, r.company, r.userName, r.userEmail, r.ip, r.country,
                               r.createdAt, r.connectedIp, r.connectedAt, r.previousIp);
    };
    // The parser keeps the last of repeated names, so the page reader has to as well: an id of
    // text "first" followed by a number ends empty, and of two Items arrays only the second
    // counts. Elements that are not objects still give a record: the body with "text", 7, null, an
    // array and {} after its first item yields six.
    const char* bodies[] = {
        R"({"Items":[{"id":{"S":"a"},"server":{"S":"vpn-a"},"company":{"S":"Acme"},
            "userName":{"S":"Ann \u00e9\n"},"userEmail":{"S":"a@b"},"ip":{"S":"1.2.3.4"},
            "country":{"S":"SG"},"createdAt":{"N":"17"}}],"Count":1,"ScannedCount":1})",
        R"({"Count":0,"Items":[],"LastEvaluatedKey":{"id":{"S":"k"}}})",
        R"({"Items":[{"id":{"S":"x","N":"2"},"server":{"N":"5"},"company":{"L":[{"S":"no"}]},
            "userName":{"M":{"S":{"S":"deep"}}},"userEmail":{"S":{"x":1}},"ip":"bare",
            "country":{"S":null},"createdAt":{"N":"1e400"},"extra":{"S":"ignored"}},
            "text",7,null,[{"S":"in an array"}],{}],
            "LastEvaluatedKey":{"id":{"S":"k2"},"n":[1,{"a":[true,null]}]}})",
        R"({"Items":[{"id":{"S":"first"},"id":{"N":"1"},"createdAt":{"N":"5"},
            "createdAt":{"N":"x"},"server":{"S":"s1"},"server":{"S":"s2"}}]})",
        R"({"Items":[{"id":{"S":"dropped"}}],"Items":[{"id":{"S":"kept"}}]})",
        R"({"Items":{"id":{"S":"not an array"}},"LastEvaluatedKey":"text"})",
        R"({"Items":[{"id":{"S":"c1"},"connectedIp":{"S":"198.51.100.22"},
            "connectedAt":{"N":"1800000000"},"previousIp":{"S":"198.51.100.21"}},
            {"id":{"S":"c2"},"connectedIp":{"N":"7"},"connectedAt":{"S":"yesterday"}},
            {"id":{"S":"c3"},"connectedIp":"bare","connectedAt":{"N":"-5"},"previousIp":{"S":""}},
            {"id":{"S":"c4"},"connectedAt":{"N":"5"},"connectedAt":{"N":"-1"},
            "connectedIp":{"S":"a"},"connectedIp":{"S":"b"}}]})",
        R"([{"Items":[{"id":{"S":"nested"}}]}])",
        R"("just text")",
        R"({})",
    };
    for (const char* body : bodies) {
        json page = json::parse(body);
        std::vector<VpnUserRecord> want;
        json want_key;
        // A body that is valid JSON but no object, such as the array or the bare text, expects no
        // records and a null key.
        if (page.is_object()) {
            if (page.contains("Items") && page["Items"].is_array())
                for (const auto& item : page["Items"]) want.push_back(zolt::record_from_item(item));
            if (page.contains("LastEvaluatedKey")) want_key = page["LastEvaluatedKey"];
        }
        // The vector and the key start out used. The reader has to append after the earlier
        // record, and has to replace the stale key even when the page has none; otherwise a paging
        // loop would go on from an old key.
        std::vector<VpnUserRecord> got(1);
        got[0].id = "earlier";
        json got_key = "stale";
        ASSERT_TRUE(zolt::read_scan_page(body, got, got_key)) << body;
        ASSERT_EQ(got.size(), want.size() + 1) << body;
        EXPECT_EQ(got[0].id, "earlier");
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(fields(got[i + 1]), fields(want[i])) << body << " item " << i;
        EXPECT_EQ(got_key, want_key) << body;
    }
    std::vector<VpnUserRecord> none;
    json key;
    // An empty body, one cut short, one that is not JSON and one with text after the end. The
    // second breaks off inside an item, so the empty vector shows that a half-read record is not
    // handed over.
    for (const char* bad : {"", "{\"Items\":[{\"id\":", "<html>", "{} trailing"}) {
        EXPECT_FALSE(zolt::read_scan_page(bad, none, key)) << bad;
        EXPECT_TRUE(none.empty()) << bad;
    }
}

// Connect's attributes: a wrong type still marks connectedIp as present (and so not an address);
// a connectedAt that is text or negative is "never".
TEST(Records, ConnectionAttributesReadTolerantly) {
    // The addresses are optional because absent and unusable differ: an unset value means the
    // attribute is not there, while "" means it is there but is not text.
    struct Case {
        const char* name;
        json item;
        std::optional<std::string> connected_ip;
        std::int64_t connected_at;
        std::optional<std::string> previous_ip;
    };
    const Case cases[] = {
        {"none (an older copy's record)", {{"ip", {{"S", "198.51.100.21"}}}}, {}, 0, {}},
        {"all three",
         {{"connectedIp", {{"S", "198.51.100.22"}}},
          {"connectedAt", {{"N", "1800000000"}}},
          {"previousIp", {{"S", "198.51.100.21"}}}},
         "198.51.100.22",
         1800000000,
         "198.51.100.21"},
        {"connectedIp of another type", {{"connectedIp", {{"N", "5"}}}}, "", 0, {}},
        {"connectedAt as text", {{"connectedAt", {{"S", "1800000000"}}}}, {}, 0, {}},
        {"connectedAt negative", {{"connectedAt", {{"N", "-60"}}}}, {}, 0, {}},
        {"connectedAt a fraction", {{"connectedAt", {{"N", "1.5"}}}}, {}, 0, {}},
        // Addresses as they are compared: no white space around them, IPv6 in lower case.
        {"hand-edited addresses",
         {{"connectedIp", {{"S", " 2001:DB8::7\t"}}},
          {"previousIp", {{"S", " 198.51.100.21 , 198.51.100.22"}}}},
         "2001:db8::7",
         0,
         "198.51.100.21,198.51.100.22"},
    };
    for (const auto& c : cases) {
        VpnUserRecord r = zolt::record_from_item(c.item);
        EXPECT_EQ(r.connectedIp, c.connected_ip) << c.name;
        EXPECT_EQ(r.connectedAt, c.connected_at) << c.name;
        EXPECT_EQ(r.previousIp, c.previous_ip) << c.name;
        // The page scanner reads it the same way.
        std::vector<VpnUserRecord> page;
        json key;
        // Wraps the item in a page of one and sends it through the other reader. at(0) throws if
        // the page gave no record, where an index would read past the end.
        ASSERT_TRUE(zolt::read_scan_page(json{{"Items", {c.item}}}.dump(), page, key)) << c.name;
        EXPECT_EQ(page.at(0).connectedIp, c.connected_ip) << c.name;
        EXPECT_EQ(page.at(0).previousIp, c.previous_ip) << c.name;
    }
    EXPECT_EQ(zolt::record_from_item({{"ip", {{"S", " 198.51.100.7 "}}}}).ip, "198.51.100.7");
}

TEST(Records, ItemCarriesAllEightAttributes) {
    VpnUserRecord r{"id1", "vpn-a", "Acme", "Ann", "a@b", "203.0.113.7", "SG", 42};
    json item = zolt::item_from_record(r);
    // Exactly eight: the connection attributes of a record that was never connected are left out
    // and not written as empty values.
    EXPECT_EQ(item.size(), 8u);
    EXPECT_EQ(item["createdAt"], json({{"N", "42"}}));
    EXPECT_EQ(item["userEmail"], json({{"S", "a@b"}}));
    VpnUserRecord back = zolt::record_from_item(item);
    EXPECT_EQ(back.ip, r.ip);
    EXPECT_EQ(back.createdAt, 42);
    // A connected record carries Connect's attributes too, and reads back the same.
    r.connectedIp = "198.51.100.22";
    r.connectedAt = 43;
    item = zolt::item_from_record(r);
    // Ten is the eight plus connectedIp and connectedAt. previousIp is not set, so it is still
    // left out.
    EXPECT_EQ(item.size(), 10u);
    back = zolt::record_from_item(item);
    EXPECT_EQ(back.connectedIp, r.connectedIp);
    EXPECT_EQ(back.connectedAt, 43);
    EXPECT_FALSE(back.previousIp);
}

TEST(Records, IdsAreRandomVersion4Uuids) {
    // The fixed 4 is the UUID's version digit, and the 8, 9, a or b that opens the fourth group
    // marks its variant. The other digits are free, in lower case only.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::unordered_set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        std::string id = zolt::new_record_id();
        ASSERT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so any repeated id would leave fewer than 2000.
    EXPECT_EQ(seen.size(), 2000u);
}

namespace {

// A record with only the fields that filtering and sorting look at; the others stay at their
// defaults.
VpnUserRecord rec(std::string id, std::string server, std::string company, std::int64_t t) {
    VpnUserRecord r;
    r.id = std::move(id);
    r.server = std::move(server);
    r.company = std::move(company);
    r.createdAt = t;
    return r;
}

std::vector<std::string> ids(const std::vector<VpnUserRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.id);
    return out;
}

}  // namespace

TEST(Records, PairFilterKeepsOnlyTheLocalPairs) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::vector<VpnUserRecord> records;
        std::vector<std::string> want;
    };
    // Both halves have to come from the same key: with vpn-a||Acme and vpn-b||Beta on the list,
    // vpn-b with Acme is dropped although each half occurs. Case and trailing spaces count, and an
    // empty list keeps nothing.
    const Case cases[] = {
        {"company must match exactly",
         {"vpn-a||Acme"},
         {rec("1", "vpn-a", "Acme", 0), rec("2", "vpn-a", "Beta", 0), rec("3", "vpn-a", "acme", 0)},
         {"1"}},
        {"a key without company matches only empty companies",
         {"vpn-a"},
         {rec("1", "vpn-a", "", 0), rec("2", "vpn-a", "Acme", 0), rec("3", "vpn-a||", "", 0)},
         {"1"}},
        {"server must match exactly",
         {"vpn-a||Acme", "vpn-b||Beta"},
         {rec("1", "vpn-b", "Acme", 0), rec("2", "vpn-a ", "Acme", 0), rec("3", "vpn-b", "Beta", 0),
          rec("4", "vpn-a", "Acme", 0)},
         {"3", "4"}},
        {"no local keys", {}, {rec("1", "vpn-a", "", 0)}, {}},
    };
    for (const auto& c : cases) {
        // The pairs are held in a named variable and not passed as a temporary, so they outlive
        // the filter made from them.
        const auto pairs = zolt::local_pairs(c.keys);
        const auto keep = zolt::pair_filter(pairs);
        std::vector<std::string> kept;
        for (const auto& r : c.records)
            if (keep(r)) kept.push_back(r.id);
        EXPECT_EQ(kept, c.want) << c.name;
    }
}

TEST(Records, SortedByServerCompanyAndTime) {
    struct Case {
        const char* name;
        std::vector<VpnUserRecord> records;
        std::vector<std::string> want;
    };
    // Two rows are easy to break. ax2 and ax1 share server, company and time 5, so they have to
    // keep their input order, which needs a stable sort. By code point the full-width z (U+FF5A)
    // comes before the emoji (U+1F600); comparing UTF-16 units would swap them, since the emoji
    // starts with a surrogate at D83D.
    const Case cases[] = {
        {"sorted by createdAt within a pair",
         {rec("200", "vpn-a", "Acme", 200), rec("100", "vpn-a", "Acme", 100),
          rec("300", "vpn-a", "Acme", 300)},
         {"100", "200", "300"}},
        {"server, then company, then time; ties keep their order",
         {rec("b", "b", "x", 1), rec("ay", "a", "y", 1), rec("ax2", "a", "x", 5),
          rec("ax1", "a", "x", 5), rec("ax0", "a", "x", 0)},
         {"ax0", "ax2", "ax1", "ay", "b"}},
        {"texts by code point",
         {rec("emoji", "😀", "", 0), rec("e", "é", "", 0), rec("a", "a", "", 0),
          rec("fw", "ｚ", "", 0), rec("Z", "Z", "", 0)},
         {"Z", "a", "e", "fw", "emoji"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(zolt::sort_records(c.records)), c.want) << c.name;
}
