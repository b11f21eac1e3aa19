// Amazon Lightsail (awsJson 1.1). Requests and responses are JSON under the service's member names.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "aws/client_config.h"

namespace zolt::aws {

class JsonRpcClient;

// A write's answer, and when one of its attempts went out and got no answer: the service may
// still carry that request out later. A failed write's AwsError says the same.
struct WriteReply {
    nlohmann::json response;
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
};

class LightsailClient {
public:
    explicit LightsailClient(const ClientConfig& config);  // sends nothing
    ~LightsailClient();
    LightsailClient(const LightsailClient&) = delete;
    LightsailClient& operator=(const LightsailClient&) = delete;

    // Each returns the whole response object and throws AwsError on failure.
    nlohmann::json get_instance_port_states(const std::string& instance_name);
    WriteReply close_instance_public_ports(const std::string& instance_name,
                                           const nlohmann::json& port_info);
    WriteReply open_instance_public_ports(const std::string& instance_name,
                                          const nlohmann::json& port_info);
    // Sets the instance's whole firewall: every rule not in port_infos is closed.
    WriteReply put_instance_public_ports(const std::string& instance_name,
                                         const nlohmann::json& port_infos);

    const ClientConfig& config() const;

    // The protocol layer underneath, for test hooks (backoff sleep, call statistics;
    // aws/json_rpc.h).
    JsonRpcClient& transport();

private:
    WriteReply write(const char* operation, const nlohmann::json& input);

    std::unique_ptr<JsonRpcClient> rpc_;
};

}  // namespace zolt::aws
