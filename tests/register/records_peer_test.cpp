// The shared table through our DynamoDB client, against dynalite behind the signature check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/records.h"
#include "register/registration.h"
#include "support/files.h"
#include "support/services.h"

using nlohmann::json;
using zolt::RecordTable;
using zolt::VpnUserRecord;
using zolt::test::read_text;

namespace {

// Counts the Scan operations in the peer's own request log, so it measures what was really sent
// and not what the client believes. Each comparison adds 0 or 1. The count runs from the peer's
// start or its last reset.
int scans(zolt::test::Peer& p) {
    int n = 0;
    for (const auto& r : p.control("GET", "/_control/requests")) n += r["operation"] == "Scan";
    return n;
}

// The seven text fields in one fixed order, so two records compare in a single check whose failure
// prints both lists. createdAt and the connection fields are not in it and need checks of their
// own.
std::vector<std::string> texts(const VpnUserRecord& r) {
    return {r.id, r.server, r.company, r.userName, r.userEmail, r.ip, r.country};
}

}  // namespace

TEST(RecordsPeer, PutReadDelete) {
    zolt::test::Services peers;
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);

    VpnUserRecord r{zolt::new_record_id(), "vpn-a",       "Acme",      "Ann",
                    "ann@example.com",     "203.0.113.7", "Singapore", 1700000123};
    table.put_record(r);
    auto stored = peers.items();
    ASSERT_EQ(stored.size(), 1u);
    // The stored item is looked at in its raw form before anything reads it back. A number travels
    // as text under "N", so createdAt has to be the string "1700000123" there and becomes an
    // integer only when it is read.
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
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    RecordTable table(dynamo, "no_such_table");
    // A plain try block rather than EXPECT_THROW, because the error's code is checked as well as
    // its type. FAIL also leaves the test at once if the read gives no error.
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
        // True for i = 1999, 5999, 9999, 13999 and 17999: five records, 4000 apart, which is where
        // the expected count of five further down comes from.
        bool local = i % 4000 == 1999;
        items.push_back({{"id", {{"S", "id-" + std::to_string(i)}}},
                         {"server", {{"S", local ? "vpn-a" : "other-" + std::to_string(i % 7)}}},
                         {"company", {{"S", "Acme"}}},
                         {"userName", {{"S", pad}}},
                         {"createdAt", {{"N", std::to_string(i)}}}});
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file has to be complete before the services start, since they are given its path as an
    // argument.
    std::ofstream(dir.path() + "/seed.json") << items.dump();
    zolt::test::Services peers(false, {"--seed", dir.path() + "/seed.json"});
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);

    auto all = table.read_all_records();
    EXPECT_EQ(all.size(), 20000u);
    // A lower bound rather than an exact count, since the number of pages depends on how the
    // service measures an item. A reader that stopped after the first page would fail here as well
    // as on the total.
    EXPECT_GE(scans(peers.dynamo()), 5);

    // Keeping only the local pairs while reading: those five, in the order they were read.
    auto pairs = zolt::local_pairs({"vpn-a||Acme"});
    // The expected ids come from the full read, not from the seed, because a Scan does not promise
    // to return items in the order they were written.
    std::vector<std::string> want;
    for (const auto& r : all)
        if (r.server == "vpn-a" && r.company == "Acme") want.push_back(r.id);
    // Without this check an empty want would equal an empty kept, and the comparison below would
    // prove nothing.
    ASSERT_EQ(want.size(), 5u);
    std::vector<std::string> kept;
    for (const auto& r : table.read_all_records(&pairs)) kept.push_back(r.id);
    EXPECT_EQ(kept, want);
}

TEST(RecordsPeer, AddRegistration) {
    zolt::test::Services peers;
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);
    // Both files sit at paths taken from the shared settings, so they are removed first. A key
    // left by an earlier test would make the first add below look like a repeat.
    const auto file = zolt::test::settings().INSTANCE_FILE;
    std::filesystem::remove(file);
    std::filesystem::remove(zolt::registrations_file(file));
    const zolt::AddEntries ann{"vpn-a", "Acme", "Ann", "ann@example.com", "Singapore"};

    // A new key is saved, and the views hear of it, before the record is sent.
    int saved_calls = 0;
    // Starts at a value the callback has to overwrite. Starting at 0 would let the check for 0
    // pass even if the callback never ran.
    size_t items_when_saved = 99;
    // Runs inside add_registration and asks the peer for its items at that very moment, which is
    // how the order "saved first, sent afterwards" becomes visible.
    auto saved = [&] {
        ++saved_calls;
        items_when_saved = peers.items().size();
    };
    const auto first = zolt::add_registration(ann, "203.0.113.7", table, file, saved);
    EXPECT_TRUE(first.key_added);
    EXPECT_EQ(saved_calls, 1);
    EXPECT_EQ(items_when_saved, 0u);
    EXPECT_EQ(zolt::load_instances(file), std::vector<std::string>{"vpn-a||Acme"});
    auto items = peers.items();
    ASSERT_EQ(items.size(), 1u);
    const VpnUserRecord stored = zolt::record_from_item(items[0]);
    EXPECT_EQ(texts(stored),
              (std::vector<std::string>{first.record.id, "vpn-a", "Acme", "Ann", "ann@example.com",
                                        "203.0.113.7", "Singapore"}));
    // The record takes its time from the clock during the add, so it is compared with some slack:
    // less than 60 seconds to either side of now.
    EXPECT_LT(std::abs(stored.createdAt - std::time(nullptr)), 60);

    // The same key again: the list file is left as it is, the register gets a second record.
    const std::string bytes_before = read_text(file);
    const auto second = zolt::add_registration(ann, "203.0.113.8", table, file, saved);
    EXPECT_FALSE(second.key_added);
    EXPECT_EQ(saved_calls, 1);
    EXPECT_EQ(read_text(file), bytes_before);
    EXPECT_NE(second.record.id, first.record.id);
    EXPECT_EQ(peers.items().size(), 2u);
    // Both are this machine's registrations for the key, newest last.
    const auto registrations = zolt::load_registrations(zolt::registrations_file(file));
    EXPECT_EQ(registrations.ids.at("vpn-a||Acme"),
              (std::vector<std::string>{first.record.id, second.record.id}));

    // A failed put after a new key was saved says both halves, with the put's failure inside;
    // the key stays on the list.
    auto deny_put = [&] {
        // Makes the service refuse a PutItem. It is armed again before each add that has to fail,
        // and it leaves the other operations alone.
        peers.dynamo().control(
            "POST", "/_control/fault",
            {{"operation", "PutItem"}, {"code", "AccessDeniedException"}, {"status", 400}});
    };
    deny_put();
    const zolt::AddEntries bea{"vpn-b", "Beta", "Bea", "bea@example.com", "Chile"};
    try {
        zolt::add_registration(bea, "203.0.113.9", table, file, saved);
        ADD_FAILURE() << "the put was denied";
    } catch (const zolt::RecordNotSaved& e) {
        // rethrow_if_nested throws the inner exception if there is one and otherwise simply
        // returns. Reaching the line after it therefore means that the put's failure was lost.
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no failure nested in: " << e.what();
        } catch (const zolt::aws::AwsError& put) {
            EXPECT_EQ(put.operation(), "PutItem");
            // The outer text is the key, a fixed sentence and then the inner failure's full text,
            // so one message tells both what was kept and why the rest failed.
            EXPECT_EQ(std::string(e.what()),
                      "vpn-b||Beta added to this machine's list; the record was not saved: " +
                          std::string(put.what()));
        }
    }
    EXPECT_EQ(zolt::load_instances(file), (std::vector<std::string>{"vpn-a||Acme", "vpn-b||Beta"}));
    EXPECT_EQ(peers.items().size(), 2u);
    // The list file and the registrations file differ on purpose here: vpn-b||Beta is on the list,
    // but a record id is noted for a key only once its record is stored.
    EXPECT_FALSE(
        zolt::load_registrations(zolt::registrations_file(file)).ids.contains("vpn-b||Beta"));
    // A key that was on the list already: only the put failed, and that is all it says.
    deny_put();
    // A RecordNotSaved is caught inside and reported by name. What then leaves the block has to be
    // an AwsError, the put's own failure.
    EXPECT_THROW(
        {
            try {
                zolt::add_registration(bea, "203.0.113.9", table, file, saved);
            } catch (const zolt::RecordNotSaved&) {
                ADD_FAILURE() << "the key was on the list before";
            }
        },
        zolt::aws::AwsError);

    // An incomplete add sends and saves nothing.
    peers.reset();
    // Each round takes a fresh copy of a complete entry and empties one of its five fields through
    // the pointer array, so exactly one field is missing at a time.
    for (int blank = 0; blank < 5; ++blank) {
        zolt::AddEntries e = ann;
        std::string* fields[] = {&e.name, &e.company_name, &e.staff_name, &e.staff_email,
                                 &e.staff_country};
        fields[blank]->clear();
        EXPECT_FALSE(zolt::entries_complete(e)) << blank;
        EXPECT_THROW(zolt::add_registration(e, "203.0.113.7", table, file, saved),
                     std::invalid_argument);
    }
    EXPECT_TRUE(zolt::entries_complete(ann));
    // The peers were reset before the loop, so 0 covers all five attempts. Control calls do not
    // count as requests.
    EXPECT_EQ(peers.dynamo().control("GET", "/_control/stats")["requests"], 0);
    EXPECT_EQ(zolt::load_instances(file), (std::vector<std::string>{"vpn-a||Acme", "vpn-b||Beta"}));
}

// Connect's writes on a record are conditional: a deleted record is not brought back.
TEST(RecordsPeer, ConnectionWritesKeepDeletedRecordsDeleted) {
    zolt::test::Services peers;
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);
    VpnUserRecord r{"rec-1", "vpn-a", "Acme", "Ann", "ann@example.com", "198.51.100.21", "SG", 100};
    table.put_record(r);

    // The arguments are the record's id, the address now connected, the address it replaces and
    // the time.
    table.record_connection("rec-1", "198.51.100.22", "198.51.100.21", 200);
    auto all = table.read_all_records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ip, "198.51.100.21");  // the registration's address stays
    EXPECT_EQ(all[0].connectedIp, "198.51.100.22");
    EXPECT_EQ(all[0].connectedAt, 200);
    EXPECT_EQ(all[0].previousIp, "198.51.100.21");
    EXPECT_EQ(texts(all[0]), texts(r));

    // Finishing removes only previousIp. The connected address stays, so the record goes on
    // telling where the user is connected from.
    table.finish_connection("rec-1");
    all = table.read_all_records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_FALSE(all[0].previousIp);
    EXPECT_EQ(all[0].connectedIp, "198.51.100.22");

    // Without a previous address the write leaves no previousIp behind.
    table.record_connection("rec-1", "198.51.100.23", "", 300);
    all = table.read_all_records();
    EXPECT_FALSE(all[0].previousIp);
    EXPECT_EQ(all[0].connectedAt, 300);

    table.delete_record("rec-1");
    // An unconditional UpdateItem creates the item when its key is missing. Both writes have to
    // report RecordGone instead, and the empty table checked below shows that neither left a
    // partial record.
    EXPECT_THROW(table.record_connection("rec-1", "198.51.100.24", "198.51.100.23", 400),
                 zolt::RecordGone);
    EXPECT_THROW(table.finish_connection("rec-1"), zolt::RecordGone);
    EXPECT_TRUE(peers.items().empty());

    // Other failures pass through as they are.
    table.put_record(r);
    peers.dynamo().control(
        "POST", "/_control/fault",
        {{"operation", "UpdateItem"}, {"code", "AccessDeniedException"}, {"status", 400}});
    EXPECT_THROW(table.record_connection("rec-1", "198.51.100.22", "", 500), zolt::aws::AwsError);
}

// A service whose pages never end, or come back to an earlier key: the read stops with a clear
// error instead of asking for ever.
TEST(RecordsPeer, PagesThatDoNotEndStopTheRead) {
    zolt::test::Peer peer("aws_fault_peer.py");
    zolt::test::ScopedEnv endpoint("AWS_ENDPOINT_URL_DYNAMODB", peer.url().c_str());
    // The endpoint, key and region have to be in place before client_config() is called for the
    // client below.
    zolt::test::settings().aws_access_key_id = zolt::test::PEER_KEY_ID;
    zolt::test::settings().aws_secret_access_key = zolt::test::PEER_SECRET;
    zolt::test::settings().aws_region = zolt::test::PEER_REGION;
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    RecordTable table(dynamo, zolt::TABLE_NAME);
    // Turns the outcome of a read into text, so one comparison checks both that the read stopped
    // and the reason it gave.
    auto failure = [&] {
        try {
            table.read_all_records();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };

    // The fault is armed for far more pages than the reader should ask for, so it is the reader's
    // own limit that ends the loop.
    peer.control("POST", "/_control/fault",
                 {{"operation", "Scan"}, {"endless_pages", true}, {"count", 100000}});
    EXPECT_EQ(failure(), "the register did not end within " + std::to_string(zolt::MAX_SCAN_PAGES) +
                             " pages; reading stopped");
    // Exactly the limit: no further page is requested once it is reached.
    EXPECT_EQ(scans(peer), zolt::MAX_SCAN_PAGES);

    peer.control("POST", "/_control/reset");
    // Page 1 gives the key "same", which is new, so the reader goes on. Page 2 gives it again and
    // the read stops after two Scans, although ten such pages are armed.
    const json page = {{"Items", json::array()}, {"LastEvaluatedKey", {{"id", {{"S", "same"}}}}}};
    peer.control("POST", "/_control/fault", {{"operation", "Scan"}, {"body", page}, {"count", 10}});
    EXPECT_EQ(failure(), "the register's pages do not advance: page 2 gave a key seen before");
    EXPECT_EQ(scans(peer), 2);
}
