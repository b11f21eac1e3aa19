/*
 * Builds the JSON input of each DynamoDB operation and passes it to the one JsonRpcClient that all
 * methods share through rpc_. The writes merge the caller's extra members over the table and the
 * key or item, get_item unwraps the answer, and scan_with leaves the body to the caller's read.
 * The attr_ functions make single AttributeValues; the decode_ functions take them apart again.
 */
#include "aws/dynamodb.h"

#include <charconv>

#include "aws/json_rpc.h"

namespace zolt::aws {

DynamoDbClient::DynamoDbClient(const ClientConfig& config)
    : rpc_(std::make_unique<JsonRpcClient>(
          ServiceSpec{"dynamodb", "DynamoDB_20120810", "1.0", "DynamoDB"}, config)) {}

// Defined here because json_rpc.h makes JsonRpcClient complete; unique_ptr cannot delete a class
// that is only declared.
DynamoDbClient::~DynamoDbClient() = default;

namespace {

// extra goes in last and is merged at the top level only, so a member named in both takes extra's
// value whole. Anything but an object, null included, is ignored, since update() would throw on
// it.
nlohmann::json with_extra(nlohmann::json input, const nlohmann::json& extra) {
    if (extra.is_object()) input.update(extra);
    return input;
}

}  // namespace

nlohmann::json DynamoDbClient::put_item(const std::string& table, const nlohmann::json& item,
                                        const nlohmann::json& extra) {
    return rpc_->call("PutItem", with_extra({{"TableName", table}, {"Item", item}}, extra));
}

namespace {

nlohmann::json scan_input(const std::string& table, const nlohmann::json& exclusive_start_key) {
    nlohmann::json input = {{"TableName", table}};
    // Both null and {} mean the first page; the member is then left out of the request.
    if (!exclusive_start_key.is_null() &&
        !(exclusive_start_key.is_object() && exclusive_start_key.empty()))
        input["ExclusiveStartKey"] = exclusive_start_key;
    return input;
}

}  // namespace

void DynamoDbClient::scan_with(const std::string& table, const nlohmann::json& exclusive_start_key,
                               const std::function<bool(const std::string& body)>& read,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
    rpc_->call_with("Scan", scan_input(table, exclusive_start_key), read, deadline);
}

nlohmann::json DynamoDbClient::update_item(const std::string& table, const nlohmann::json& key,
                                           const nlohmann::json& extra) {
    return rpc_->call("UpdateItem", with_extra({{"TableName", table}, {"Key", key}}, extra));
}

nlohmann::json DynamoDbClient::get_item(const std::string& table, const nlohmann::json& key) {
    nlohmann::json answer =
        rpc_->call("GetItem", {{"TableName", table}, {"Key", key}, {"ConsistentRead", true}});
    // DynamoDB leaves Item out when the key has no item.
    return answer.value("Item", nlohmann::json::object());
}

nlohmann::json DynamoDbClient::delete_item(const std::string& table, const nlohmann::json& key,
                                           const nlohmann::json& extra) {
    return rpc_->call("DeleteItem", with_extra({{"TableName", table}, {"Key", key}}, extra));
}

JsonRpcClient& DynamoDbClient::transport() { return *rpc_; }

nlohmann::json attr_string(const std::string& value) { return {{"S", value}}; }

nlohmann::json attr_number(std::int64_t value) { return {{"N", std::to_string(value)}}; }

std::optional<std::string> decode_string(const nlohmann::json& attribute_value) {
    if (!attribute_value.is_object()) return std::nullopt;
    auto it = attribute_value.find("S");
    if (it == attribute_value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> decode_integer(const nlohmann::json& attribute_value) {
    if (!attribute_value.is_object()) return std::nullopt;
    auto it = attribute_value.find("N");
    // {"N": 5} is refused as well: the wire form holds the digits as a string.
    if (it == attribute_value.end() || !it->is_string()) return std::nullopt;
    return decode_integer_text(it->get_ref<const std::string&>());
}

std::optional<std::int64_t> decode_integer_text(std::string_view text) {
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars reads a leading '-' but not '+', so the plus is skipped by hand. Without the
    // second test "+-5" would come out as -5.
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole text must be one integer that fits 64 bits: "12.5" stops at the dot, a larger
    // number sets ec, and "" or "+" leaves nothing to read.
    if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
    return value;
}

}  // namespace zolt::aws
