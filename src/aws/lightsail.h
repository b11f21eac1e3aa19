// Amazon Lightsail (awsJson 1.1). Requests and responses are JSON under the service's member names.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "aws/client_config.h"

namespace zolt::aws {

class JsonRpcClient;

class LightsailClient {
public:
    explicit LightsailClient(const ClientConfig& config);  // sends nothing
    ~LightsailClient();
    LightsailClient(const LightsailClient&) = delete;
    LightsailClient& operator=(const LightsailClient&) = delete;

    // Each returns the whole response object and throws AwsError on failure.
    nlohmann::json get_instance_port_states(const std::string& instance_name);
    nlohmann::json close_instance_public_ports(const std::string& instance_name,
                                               const nlohmann::json& port_info);
    nlohmann::json open_instance_public_ports(const std::string& instance_name,
                                              const nlohmann::json& port_info);

    // The protocol layer underneath, for test hooks (backoff sleep, call statistics;
    // aws/json_rpc.h).
    JsonRpcClient& transport();

private:
    std::unique_ptr<JsonRpcClient> rpc_;
};

}  // namespace zolt::aws
