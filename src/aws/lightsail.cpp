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

WriteReply LightsailClient::write(const char* operation, const nlohmann::json& input) {
    WriteReply reply;
    reply.unanswered_since =
        rpc_->call_with(operation, input, read_json_into(reply.response)).unanswered_since;
    return reply;
}

WriteReply LightsailClient::close_instance_public_ports(const std::string& instance_name,
                                                        const nlohmann::json& port_info) {
    return write("CloseInstancePublicPorts",
                 {{"instanceName", instance_name}, {"portInfo", port_info}});
}

WriteReply LightsailClient::open_instance_public_ports(const std::string& instance_name,
                                                       const nlohmann::json& port_info) {
    return write("OpenInstancePublicPorts",
                 {{"instanceName", instance_name}, {"portInfo", port_info}});
}

WriteReply LightsailClient::put_instance_public_ports(const std::string& instance_name,
                                                      const nlohmann::json& port_infos) {
    return write("PutInstancePublicPorts",
                 {{"instanceName", instance_name}, {"portInfos", port_infos}});
}

const ClientConfig& LightsailClient::config() const { return rpc_->config(); }

JsonRpcClient& LightsailClient::transport() { return *rpc_; }

}  // namespace zolt::aws
