#include "register/records.h"

#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "aws/dynamodb.h"
#include "instances/instance_list.h"

namespace zolt {

std::unique_ptr<aws::DynamoDbClient> dynamo;
std::unique_ptr<RecordTable> table;

namespace {

std::string text_of(const nlohmann::json& item, const char* name) {
    auto it = item.find(name);
    if (it == item.end()) return {};
    return aws::decode_string(*it).value_or(std::string());
}

}  // namespace

RecordTable::RecordTable(aws::DynamoDbClient& dynamo_client, std::string name)
    : dynamo_(dynamo_client), name_(std::move(name)) {}

void RecordTable::put_record(const VpnUserRecord& record) {
    dynamo_.put_item(name_, item_from_record(record));
}

std::vector<VpnUserRecord> RecordTable::read_all_records() {
    std::vector<VpnUserRecord> records;
    nlohmann::json start_key = nullptr;
    // A page holds at most 1 MB; records past the first page would otherwise never show.
    while (true) {
        nlohmann::json page = dynamo_.scan(name_, start_key);
        auto items = page.find("Items");
        if (items != page.end() && items->is_array())
            for (const auto& item : *items) records.push_back(record_from_item(item));
        auto next = page.find("LastEvaluatedKey");
        if (next == page.end() || !next->is_object() || next->empty()) break;
        if (*next == start_key) throw std::runtime_error("the table's paging does not advance");
        start_key = *next;
    }
    return records;
}

void RecordTable::delete_record(const std::string& record_id) {
    dynamo_.delete_item(name_, {{"id", aws::attr_string(record_id)}});
}

VpnUserRecord record_from_item(const nlohmann::json& item) {
    VpnUserRecord r;
    if (!item.is_object()) return r;
    r.id = text_of(item, "id");
    r.server = text_of(item, "server");
    r.company = text_of(item, "company");
    r.userName = text_of(item, "userName");
    r.userEmail = text_of(item, "userEmail");
    r.ip = text_of(item, "ip");
    r.country = text_of(item, "country");
    if (auto it = item.find("createdAt"); it != item.end())
        r.createdAt = aws::decode_integer(*it).value_or(0);
    return r;
}

nlohmann::json item_from_record(const VpnUserRecord& r) {
    return {
        {"id", aws::attr_string(r.id)},
        {"server", aws::attr_string(r.server)},
        {"company", aws::attr_string(r.company)},
        {"userName", aws::attr_string(r.userName)},
        {"userEmail", aws::attr_string(r.userEmail)},
        {"ip", aws::attr_string(r.ip)},
        {"country", aws::attr_string(r.country)},
        {"createdAt", aws::attr_number(r.createdAt)},
    };
}

std::string new_record_id() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a record id");
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 0x0f];
    }
    return out;
}

std::set<InstancePair> local_pairs(const std::vector<std::string>& keys) {
    std::set<InstancePair> pairs;
    for (const auto& key : keys) pairs.insert(split_instance_key(key));
    return pairs;
}

std::vector<VpnUserRecord> records_for_pairs(std::vector<VpnUserRecord> records,
                                             const std::set<InstancePair>& pairs) {
    std::erase_if(records, [&](const VpnUserRecord& r) {
        return !pairs.contains(InstancePair(r.server, r.company));
    });
    // std::string compares bytes as unsigned, which orders UTF-8 text by code point.
    std::stable_sort(records.begin(), records.end(),
                     [](const VpnUserRecord& a, const VpnUserRecord& b) {
                         if (int c = a.server.compare(b.server)) return c < 0;
                         if (int c = a.company.compare(b.company)) return c < 0;
                         return a.createdAt < b.createdAt;
                     });
    return records;
}

}  // namespace zolt
