// Amazon DynamoDB (awsJson 1.0). Items travel as JSON maps of attribute name -> AttributeValue
// ({"S": "..."}, {"N": "123"}, ...), exactly as on the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "aws/client_config.h"

namespace zolt::aws {

class JsonRpcClient;

class DynamoDbClient {
public:
    explicit DynamoDbClient(const ClientConfig& config);  // sends nothing
    ~DynamoDbClient();
    DynamoDbClient(const DynamoDbClient&) = delete;
    DynamoDbClient& operator=(const DynamoDbClient&) = delete;

    // Each returns the whole response object and throws AwsError on failure.
    nlohmann::json put_item(const std::string& table, const nlohmann::json& item);
    // One page: pass the previous page's "LastEvaluatedKey" (or null for the first page).
    nlohmann::json scan(const std::string& table,
                        const nlohmann::json& exclusive_start_key = nullptr);
    nlohmann::json delete_item(const std::string& table, const nlohmann::json& key);

    // The protocol layer underneath, for test hooks (time-outs, backoff sleep; aws/json_rpc.h).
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

}  // namespace zolt::aws
