#include "aws/lightsail.h"

#include "aws/json_rpc.h"

namespace zolt::aws {

LightsailClient::LightsailClient(const ClientConfig& config)
    : rpc_(std::make_unique<JsonRpcClient>(
          ServiceSpec{"lightsail", "Lightsail_20161128", "1.1", "Lightsail"}, config)) {}

LightsailClient::~LightsailClient() = default;

nlohmann::json LightsailClient::get_instance_port_states(const std::string& instance_name) {
    return rpc_->call("GetInstancePortStates", {{"instanceName", instance_name}});
}

nlohmann::json LightsailClient::close_instance_public_ports(const std::string& instance_name,
                                                            const nlohmann::json& port_info) {
    return rpc_->call("CloseInstancePublicPorts",
                      {{"instanceName", instance_name}, {"portInfo", port_info}});
}

nlohmann::json LightsailClient::open_instance_public_ports(const std::string& instance_name,
                                                           const nlohmann::json& port_info) {
    return rpc_->call("OpenInstancePublicPorts",
                      {{"instanceName", instance_name}, {"portInfo", port_info}});
}

JsonRpcClient& LightsailClient::transport() { return *rpc_; }

}  // namespace zolt::aws
