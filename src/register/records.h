// The shared register of VPN users: one DynamoDB table of records keyed by "id".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

namespace aws {
class DynamoDbClient;
}

struct VpnUserRecord {
    std::string id;
    std::string server;
    std::string company;
    std::string userName;
    std::string userEmail;
    std::string ip;
    std::string country;
    std::int64_t createdAt = 0;
    // Written by Connect; records of older copies lack them. `ip` stays the registration's
    // address, so that those copies still read, add and revoke correctly.
    std::optional<std::string> connectedIp =
        std::nullopt;              // the address the last Connect put on the list
    std::int64_t connectedAt = 0;  // Unix seconds of that Connect; 0: never
    // Only while a Connect replaces addresses: the ones being taken off (comma-separated), so
    // that the record claims them until the list no longer holds them.
    std::optional<std::string> previousIp = std::nullopt;
};

using InstancePair = std::pair<std::string, std::string>;  // (server, company)

// Bounds of one read of the whole table, far above any real register (a page holds at most
// 1 MB; a record takes a few hundred bytes).
inline constexpr int MAX_SCAN_PAGES = 1000;
inline constexpr size_t MAX_SCAN_BYTES = size_t{256} << 20;
inline constexpr std::chrono::milliseconds REFRESH_TIMEOUT{12000};

// The table also holds one short-lived item per instance that coordinates the copies of the
// program changing its allow-list. Its id can never be a record's (records have UUIDs), and no
// reader of records ever returns it.
inline constexpr const char* LEASE_ID_PREFIX = "lease#";
bool is_lease_id(std::string_view id);

// Who put each range on the rule, kept on the lease item (`addedBy`): range -> adder -> the
// services' time of that adder's last add (Unix ms). The adder is the record id of the Connect's
// registration, or ADDED_WITHOUT_REGISTRATION (no record claims what that Connect added).
using AddedBy = std::map<std::string, std::map<std::string, std::int64_t>>;
inline constexpr const char* ADDED_WITHOUT_REGISTRATION = "-";

// The handle of the shared table; lives for the whole run.
class RecordTable {
public:
    RecordTable(aws::DynamoDbClient& dynamo, std::string name);
    const std::string& name() const { return name_; }
    aws::DynamoDbClient& dynamo() const { return dynamo_; }

    void put_record(const VpnUserRecord& record);
    // Every record, following the table's pages to the end; with pairs, only the records of
    // those (server, company) pairs are kept, as they are read. Lease items are never returned.
    // Throws when the pages do not end: a key seen before, past MAX_SCAN_PAGES or MAX_SCAN_BYTES,
    // or after REFRESH_TIMEOUT.
    std::vector<VpnUserRecord> read_all_records(const std::set<InstancePair>* pairs = nullptr);
    void delete_record(const std::string& record_id);
    // The write-ahead of a Connect: from now on the record claims `ip` and, until
    // finish_connection, the addresses in `previous` (none when empty). Conditional: a record
    // deleted meanwhile is not brought back (RecordGone).
    void record_connection(const std::string& record_id, const std::string& ip,
                           const std::string& previous, std::int64_t connected_at);
    // The replaced addresses are off the list: the record stops claiming them (RecordGone too).
    void finish_connection(const std::string& record_id);

private:
    aws::DynamoDbClient& dynamo_;
    std::string name_;
};

// A conditional write found the record deleted, by another copy of the program.
class RecordGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stored item as a record: a missing text, or a value of another type, reads as empty;
// a missing or unusable createdAt as 0, and connectedAt too when negative. connectedIp and
// previousIp are unset when missing and empty when not a text. Addresses (ip, connectedIp and
// each of previousIp) lose the white space around them, and IPv6 ones are put in lower case.
VpnUserRecord record_from_item(const nlohmann::json& item);
nlohmann::json item_from_record(const VpnUserRecord& record);

// One Scan answer: appends record_from_item of every element of its "Items" array to records and
// sets last_key to its "LastEvaluatedKey" (null when absent). False when body is not JSON.
// With keep, only the records it accepts are appended.
bool read_scan_page(const std::string& body, std::vector<VpnUserRecord>& records,
                    nlohmann::json& last_key,
                    const std::function<bool(const VpnUserRecord&)>& keep = nullptr);

// A random version 4 UUID, lower-case 8-4-4-4-12.
std::string new_record_id();

// The (server, company) pairs of the local instance keys.
std::set<InstancePair> local_pairs(const std::vector<std::string>& keys);

// Whether a record is one of these (server, company) pairs' records; read_all_records keeps
// records with it. The pairs must outlive it.
std::function<bool(const VpnUserRecord&)> pair_filter(const std::set<InstancePair>& pairs);

// The records sorted by server, company and createdAt; records equal in all three keep their
// order.
std::vector<VpnUserRecord> sort_records(std::vector<VpnUserRecord> records);

}  // namespace zolt
