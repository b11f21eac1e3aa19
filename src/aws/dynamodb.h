// Amazon DynamoDB (awsJson 1.0). Items travel as JSON maps of attribute name -> AttributeValue
// ({"S": "..."}, {"N": "123"}, ...), exactly as on the wire.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "aws/client_config.h"

namespace zolt::aws {

class JsonRpcClient;

class DynamoDbClient {
public:
    explicit DynamoDbClient(const ClientConfig& config);  // sends nothing
    ~DynamoDbClient();
    DynamoDbClient(const DynamoDbClient&) = delete;
    DynamoDbClient& operator=(const DynamoDbClient&) = delete;

    // Each throws AwsError on failure. put_item and delete_item return the whole response
    // object; `extra` adds request members such as ConditionExpression, ExpressionAttributeValues
    // and ReturnValues.
    nlohmann::json put_item(const std::string& table, const nlohmann::json& item,
                            const nlohmann::json& extra = nlohmann::json::object());
    nlohmann::json delete_item(const std::string& table, const nlohmann::json& key,
                               const nlohmann::json& extra = nlohmann::json::object());
    // `extra` holds UpdateExpression and the rest; returns the whole response object.
    nlohmann::json update_item(const std::string& table, const nlohmann::json& key,
                               const nlohmann::json& extra);
    // A strongly consistent read of one item; {} when there is none.
    nlohmann::json get_item(const std::string& table, const nlohmann::json& key);
    // One Scan page, its answer body going to read (aws/json_rpc.h, JsonRpcClient::call_with):
    // pass the previous page's "LastEvaluatedKey" (or null for the first page). The call ends by
    // its own deadline or by `deadline` (a whole refresh's), whichever comes first.
    void scan_with(const std::string& table, const nlohmann::json& exclusive_start_key,
                   const std::function<bool(const std::string& body)>& read,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    // The protocol layer underneath, for test hooks (backoff sleep, call statistics;
    // aws/json_rpc.h).
    JsonRpcClient& transport();

private:
    std::unique_ptr<JsonRpcClient> rpc_;
};

// AttributeValue encoding and tolerant decoding: any other type, or a malformed value, decodes
// as nullopt and never throws.
nlohmann::json attr_string(const std::string& value);
nlohmann::json attr_number(std::int64_t value);
std::optional<std::string> decode_string(const nlohmann::json& attribute_value);
std::optional<std::int64_t> decode_integer(const nlohmann::json& attribute_value);
// The text of an "N" value as decode_integer reads it.
std::optional<std::int64_t> decode_integer_text(std::string_view text);

}  // namespace zolt::aws
