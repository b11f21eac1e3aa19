#include "register/records.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "aws/cancel.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/text.h"
#include "instances/instance_list.h"
#include "register/record_attributes.h"

namespace zolt {

namespace {

std::string text_of(const nlohmann::json& item, const char* name) {
    auto it = item.find(name);
    if (it == item.end()) return {};
    return aws::decode_string(*it).value_or(std::string());
}

// An address as it is compared: without white space around it, an IPv6 one in lower case (the
// form the service gives back). Hand-edited records hold " 198.51.100.7" too.
void tidy_address(std::string& text) {
    text = std::string(trim(text));
    if (text.find(':') != std::string::npos) text = lower(std::move(text));
}

}  // namespace

void tidy_addresses(VpnUserRecord& r) {
    tidy_address(r.ip);
    if (r.connectedIp) tidy_address(*r.connectedIp);
    if (r.previousIp) {
        std::string tidy;
        size_t from = 0;
        while (from <= r.previousIp->size()) {
            size_t comma = r.previousIp->find(',', from);
            if (comma == std::string::npos) comma = r.previousIp->size();
            std::string part = r.previousIp->substr(from, comma - from);
            tidy_address(part);
            tidy += (from ? "," : "") + part;
            from = comma + 1;
        }
        *r.previousIp = std::move(tidy);
    }
}

namespace {

using PairViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The pairs as sorted views: looking records up this way copies no text.
PairViews sorted_views(const std::set<InstancePair>& pairs) {
    PairViews views(pairs.begin(), pairs.end());
    std::sort(views.begin(), views.end());
    return views;
}

bool is_wanted(const PairViews& wanted, const VpnUserRecord& r) {
    return std::binary_search(wanted.begin(), wanted.end(),
                              std::pair<std::string_view, std::string_view>(r.server, r.company));
}

}  // namespace

RecordTable::RecordTable(aws::DynamoDbClient& dynamo_client, std::string name)
    : dynamo_(dynamo_client), name_(std::move(name)) {}

void RecordTable::put_record(const VpnUserRecord& record) {
    dynamo_.put_item(name_, item_from_record(record));
}

bool is_lease_id(std::string_view id) {
    return id.substr(0, std::strlen(LEASE_ID_PREFIX)) == LEASE_ID_PREFIX;
}

std::vector<VpnUserRecord> RecordTable::read_all_records(const std::set<InstancePair>* pairs) {
    std::vector<VpnUserRecord> records;
    // Dropping other pairs' records while reading keeps a large table's refresh small.
    std::function<bool(const VpnUserRecord&)> in_pairs;
    if (pairs) in_pairs = pair_filter(*pairs);
    std::function<bool(const VpnUserRecord&)> keep = [&](const VpnUserRecord& r) {
        return !is_lease_id(r.id) && (!in_pairs || in_pairs(r));
    };
    // A page holds at most 1 MB; records past the first page would otherwise never show. The
    // pages must end, though: a key seen before, or more pages or bytes than any register holds,
    // means the service is not paging through a table.
    // On the thread's own time: an "MFA code" dialog that the first page brings up is not
    // counted.
    const auto deadline = aws::own_time_now() + REFRESH_TIMEOUT;
    std::set<std::string> seen_keys;
    nlohmann::json start_key = nullptr;
    size_t bytes = 0;
    for (int page = 1;; ++page) {
        nlohmann::json next;
        dynamo_.scan_with(
            name_, start_key,
            [&](const std::string& body) {
                bytes += body.size();
                return read_scan_page(body, records, next, keep);
            },
            deadline);
        if (!next.is_object() || next.empty()) break;
        if (!seen_keys.insert(next.dump()).second)
            throw std::runtime_error("the register's pages do not advance: page " +
                                     std::to_string(page) + " gave a key seen before");
        if (page >= MAX_SCAN_PAGES)
            throw std::runtime_error("the register did not end within " +
                                     std::to_string(MAX_SCAN_PAGES) + " pages; reading stopped");
        if (bytes >= MAX_SCAN_BYTES)
            throw std::runtime_error("the register did not end within " +
                                     std::to_string(MAX_SCAN_BYTES >> 20) +
                                     " MiB of pages; reading stopped");
        if (aws::own_time_now() >= deadline)
            throw std::runtime_error(
                "reading the register took longer than " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(REFRESH_TIMEOUT).count()) +
                " s; stopped after " + std::to_string(page) + (page == 1 ? " page" : " pages"));
        start_key = std::move(next);
    }
    return records;
}

void RecordTable::delete_record(const std::string& record_id) {
    dynamo_.delete_item(name_, {{"id", aws::attr_string(record_id)}});
}

namespace {

bool is_condition_failure(const std::exception& e) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    return aws_error && aws_error->code() == "ConditionalCheckFailedException";
}

}  // namespace

void RecordTable::record_connection(const std::string& record_id, const std::string& ip,
                                    const std::string& previous, std::int64_t connected_at) {
    nlohmann::json request = {
        {"ConditionExpression", "attribute_exists(id)"},
        {"ExpressionAttributeNames", {{"#ip", "connectedIp"}, {"#at", "connectedAt"}}},
        {"ExpressionAttributeValues",
         {{":ip", aws::attr_string(ip)}, {":at", aws::attr_number(connected_at)}}},
    };
    request["ExpressionAttributeNames"]["#prev"] = "previousIp";
    if (previous.empty()) {
        request["UpdateExpression"] = "SET #ip = :ip, #at = :at REMOVE #prev";
    } else {
        request["UpdateExpression"] = "SET #ip = :ip, #at = :at, #prev = :prev";
        request["ExpressionAttributeValues"][":prev"] = aws::attr_string(previous);
    }
    try {
        dynamo_.update_item(name_, {{"id", aws::attr_string(record_id)}}, request);
    } catch (const std::exception& e) {
        if (is_condition_failure(e)) throw RecordGone("the record was deleted meanwhile");
        throw;
    }
}

void RecordTable::finish_connection(const std::string& record_id) {
    try {
        dynamo_.update_item(name_, {{"id", aws::attr_string(record_id)}},
                            {{"ConditionExpression", "attribute_exists(id)"},
                             {"UpdateExpression", "REMOVE #prev"},
                             {"ExpressionAttributeNames", {{"#prev", "previousIp"}}}});
    } catch (const std::exception& e) {
        if (is_condition_failure(e)) throw RecordGone("the record was deleted meanwhile");
        throw;
    }
}

VpnUserRecord record_from_item(const nlohmann::json& item) {
    VpnUserRecord r;
    if (!item.is_object()) return r;
    for (const auto& [name, field] : TEXT_ATTRIBUTES) r.*field = text_of(item, name);
    if (auto it = item.find("createdAt"); it != item.end())
        r.createdAt = aws::decode_integer(*it).value_or(0);
    if (auto it = item.find("connectedIp"); it != item.end())
        r.connectedIp = aws::decode_string(*it).value_or(std::string());
    if (auto it = item.find("previousIp"); it != item.end())
        r.previousIp = aws::decode_string(*it).value_or(std::string());
    if (auto it = item.find("connectedAt"); it != item.end())
        r.connectedAt = std::max<std::int64_t>(0, aws::decode_integer(*it).value_or(0));
    tidy_addresses(r);
    return r;
}

nlohmann::json item_from_record(const VpnUserRecord& r) {
    nlohmann::json item = {{"createdAt", aws::attr_number(r.createdAt)}};
    for (const auto& [name, field] : TEXT_ATTRIBUTES) item[name] = aws::attr_string(r.*field);
    // A record that never connected has none of Connect's attributes.
    if (r.connectedIp) item["connectedIp"] = aws::attr_string(*r.connectedIp);
    if (r.connectedAt > 0) item["connectedAt"] = aws::attr_number(r.connectedAt);
    if (r.previousIp) item["previousIp"] = aws::attr_string(*r.previousIp);
    return item;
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

std::function<bool(const VpnUserRecord&)> pair_filter(const std::set<InstancePair>& pairs) {
    return [wanted = sorted_views(pairs)](const VpnUserRecord& r) { return is_wanted(wanted, r); };
}

// Sorting pointers, not whole records; the input order breaks ties, so the sort is stable.
// std::string compares bytes as unsigned, which orders UTF-8 text by code point.
std::vector<VpnUserRecord> sort_records(std::vector<VpnUserRecord> records) {
    std::vector<VpnUserRecord*> order;
    order.reserve(records.size());
    for (auto& r : records) order.push_back(&r);
    std::sort(order.begin(), order.end(), [](const VpnUserRecord* a, const VpnUserRecord* b) {
        if (int c = a->server.compare(b->server)) return c < 0;
        if (int c = a->company.compare(b->company)) return c < 0;
        if (a->createdAt != b->createdAt) return a->createdAt < b->createdAt;
        return a < b;
    });
    std::vector<VpnUserRecord> out;
    out.reserve(order.size());
    for (VpnUserRecord* r : order) out.push_back(std::move(*r));
    return out;
}

}  // namespace zolt
