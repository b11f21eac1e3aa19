// All three local peers at once, with the program's settings and environment pointed at them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "support/peer.h"

namespace zolt::test {

inline constexpr const char* PEER_REGION = "us-east-1";
inline constexpr const char* ECHO_IP = "203.0.113.7";

// The settings that tests make their clients and programs with; Services points them at the peers.
Settings& settings();

class Services {
public:
    // tls also puts the AWS peers behind HTTPS (trusted through AWS_CA_BUNDLE). The argument
    // lists go to the DynamoDB and Lightsail peers (say --secret-key, --session-token).
    explicit Services(bool tls = false, std::vector<std::string> dynamo_args = {},
                      std::vector<std::string> lightsail_args = {});
    ~Services();

    Peer& lightsail() { return *lightsail_; }
    Peer& dynamo() { return *dynamo_; }
    Peer& echo() { return *echo_; }
    const std::string& data_folder() const { return data_->path(); }

    // Lightsail: creates an instance whose 443/tcp rule allows `cidrs` (no rule when nullopt).
    void set_instance(const std::string& name, std::optional<std::vector<std::string>> cidrs);
    // Lightsail: creates an instance whose 443/tcp entry is `rule` (fromPort, toPort and protocol
    // filled in; no 443/tcp entry when null).
    void set_rule(const std::string& name, const nlohmann::json& rule);
    // The instance's 443/tcp entry as the peer holds it, or null.
    nlohmann::json rule(const std::string& name);
    // Switches the Lightsail peer's readings of what the documentation leaves open.
    void set_readings(const std::string& open, const std::string& close_v6);
    // The 443/tcp ranges of the instance, or nullopt when it has no such rule.
    std::optional<std::vector<std::string>> allow_list(const std::string& name);
    // Operations the Lightsail peer received since the last reset, in order.
    std::vector<std::string> lightsail_calls();
    // DynamoDB: every item of the shared table.
    std::vector<nlohmann::json> items();
    // DynamoDB: puts these items (in the service's attribute form) into the shared table.
    void put_items(const std::vector<nlohmann::json>& items);
    // Clears request logs and faults of all peers.
    void reset();

private:
    std::unique_ptr<TempDir> data_, tls_;
    std::unique_ptr<Peer> lightsail_, dynamo_, echo_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace zolt::test
