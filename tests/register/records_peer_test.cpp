// The shared table through our DynamoDB client, against dynalite behind the signature check.
#include <gtest/gtest.h>

#include <fstream>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "register/records.h"
#include "support/services.h"

using nlohmann::json;
using zolt::RecordTable;
using zolt::VpnUserRecord;

namespace {

int scans(zolt::test::Peer& p) {
    int n = 0;
    for (const auto& r : p.control("GET", "/_control/requests")) n += r["operation"] == "Scan";
    return n;
}

}  // namespace

TEST(RecordsPeer, PutReadDelete) {
    zolt::test::Services peers;
    zolt::aws::DynamoDbClient dynamo(zolt::settings.client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);

    VpnUserRecord r{zolt::new_record_id(), "vpn-a",       "Acme",      "Ann",
                    "ann@example.com",     "203.0.113.7", "Singapore", 1700000123};
    table.put_record(r);
    auto stored = peers.items();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["country"], json({{"S", "Singapore"}}));
    EXPECT_EQ(stored[0]["createdAt"], json({{"N", "1700000123"}}));

    auto all = table.read_all_records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, r.id);
    EXPECT_EQ(all[0].createdAt, 1700000123);

    table.delete_record(r.id);
    table.delete_record(r.id);  // gone already: still fine
    EXPECT_TRUE(table.read_all_records().empty());
}

TEST(RecordsPeer, MissingTableIsAnError) {
    zolt::test::Services peers;
    zolt::aws::DynamoDbClient dynamo(zolt::settings.client_config());
    RecordTable table(dynamo, "no_such_table");
    try {
        table.read_all_records();
        FAIL() << "no failure";
    } catch (const zolt::aws::AwsError& e) {
        EXPECT_EQ(e.code(), "ResourceNotFoundException");
    }
}

TEST(RecordsPeer, ReadsEveryPage) {
    // 20 000 records of about 300 bytes are several 1 MB pages; the local ones are spread over all.
    zolt::test::TempDir dir;
    json items = json::array();
    std::string pad(200, 'x');
    for (int i = 0; i < 20000; ++i) {
        bool local = i % 4000 == 1999;
        items.push_back({{"id", {{"S", "id-" + std::to_string(i)}}},
                         {"server", {{"S", local ? "vpn-a" : "other-" + std::to_string(i % 7)}}},
                         {"company", {{"S", "Acme"}}},
                         {"userName", {{"S", pad}}},
                         {"createdAt", {{"N", std::to_string(i)}}}});
    }
    std::ofstream(dir.path() + "/seed.json") << items.dump();
    zolt::test::Services peers(false, {"--seed", dir.path() + "/seed.json"});
    zolt::aws::DynamoDbClient dynamo(zolt::settings.client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);

    auto all = table.read_all_records();
    EXPECT_EQ(all.size(), 20000u);
    EXPECT_GE(scans(peers.dynamo()), 5);
    auto pairs = zolt::local_pairs({"vpn-a||Acme"});
    auto mine = zolt::records_for_pairs(all, pairs);
    ASSERT_EQ(mine.size(), 5u);
    EXPECT_EQ(mine.front().id, "id-1999");
    EXPECT_EQ(mine.back().id, "id-17999");

    // Keeping only the local pairs while reading gives the same records.
    auto kept = zolt::records_for_pairs(table.read_all_records(&pairs), pairs);
    ASSERT_EQ(kept.size(), 5u);
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].id, mine[i].id);
}

// A service whose pages never end, or come back to an earlier key: the read stops with a clear
// error instead of asking for ever.
TEST(RecordsPeer, PagesThatDoNotEndStopTheRead) {
    zolt::test::Peer peer("aws_fault_peer.py");
    zolt::test::ScopedEnv endpoint("AWS_ENDPOINT_URL_DYNAMODB", peer.url().c_str());
    zolt::settings.aws_access_key_id = zolt::test::PEER_KEY_ID;
    zolt::settings.aws_secret_access_key = zolt::test::PEER_SECRET;
    zolt::settings.aws_region = zolt::test::PEER_REGION;
    zolt::aws::DynamoDbClient dynamo(zolt::settings.client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);
    auto failure = [&] {
        try {
            table.read_all_records();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };

    peer.control("POST", "/_control/fault",
                 {{"operation", "Scan"}, {"endless_pages", true}, {"count", 100000}});
    EXPECT_EQ(failure(), "the register did not end within " + std::to_string(zolt::kMaxScanPages) +
                             " pages; reading stopped");
    EXPECT_EQ(scans(peer), zolt::kMaxScanPages);

    peer.control("POST", "/_control/reset");
    const json page = {{"Items", json::array()}, {"LastEvaluatedKey", {{"id", {{"S", "same"}}}}}};
    peer.control("POST", "/_control/fault", {{"operation", "Scan"}, {"body", page}, {"count", 10}});
    EXPECT_EQ(failure(), "the register's pages do not advance: page 2 gave a key seen before");
    EXPECT_EQ(scans(peer), 2);
}
