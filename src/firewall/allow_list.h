// The 443/tcp allow-list of a Lightsail instance: reading it, and the safe way connect and revoke
// change it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/failure.h"
#include "firewall/lease.h"
#include "firewall/port_rule.h"

namespace zolt {

class RecordTable;

namespace aws {
class LightsailClient;
}

inline constexpr int VPN_PORT = 443;
inline constexpr const char* VPN_PROTOCOL = "tcp";
inline constexpr const char* fallback_ip = "192.168.1.1/32";
inline constexpr const char* OPEN_TO_ALL = "0.0.0.0/0";
inline constexpr const char* OPEN_TO_ALL_V6 = "::/0";
// What one rule holds at most, IPv4 and IPv6 counted apart.
inline constexpr std::size_t RULE_RANGE_LIMIT = 60;

// The first 443/tcp entry of a GetInstancePortStates response; not present when there is none.
// Entries that cannot be examined, and IPv6 ranges that are not IPv6 range text, are skipped.
PortRule rule_of_port_states(const nlohmann::json& response);

// One GetInstancePortStates; throws on failure (NotFoundException when the instance is gone).
PortRule read_rule(aws::LightsailClient& client, const std::string& instance_name);

// Reads the instance's allow-list. A failed call is printed and then thrown: treating it as an
// empty list would make the next update wipe everyone else's addresses.
std::vector<std::string> get_current_cidrs(aws::LightsailClient& client,
                                           const std::string& instance_name);

// "['a', 'b']", as the console lines show lists.
std::string format_cidr_list(const std::vector<std::string>& cidrs);

// The list without every entry equal to target_cidr; the fallback range when nothing is left.
std::vector<std::string> cidrs_without(const std::vector<std::string>& current,
                                       const std::string& target_cidr, bool* used_fallback);

// The list without 0.0.0.0/0 and duplicates, with new_cidr at the end unless already there.
std::vector<std::string> cidrs_with(const std::vector<std::string>& current,
                                    const std::string& new_cidr);

// portInfo of the 443/tcp rule, with the rule's ranges when given (empty families left out).
nlohmann::json port_info(const PortRule* ranges = nullptr);

bool is_ipv6_cidr(std::string_view text);

// Progress texts for the status line ("Reading the allow-list of vpn-a...").
using Progress = std::function<void(const std::string&)>;

// The ranges one update puts on and takes off ("a.b.c.d/32", or IPv6 ranges).
struct RangeChange {
    std::vector<std::string> add;
    std::vector<std::string> remove;
};

struct UpdateOptions {
    RecordTable* table = nullptr;  // coordinates with other copies through a lease when given
    Progress progress;
    // Connect asks it before dropping ::/0 from the rule; without it ::/0 stays.
    std::function<bool(const std::string& question)> confirm;
    LeaseTiming lease;
    // Under the lease, once the rule the update starts from is known and before anything is
    // written: may change what the update adds and takes off, and may read the register. A throw
    // ends the update with nothing written.
    std::function<void(const PortRule& start, RangeChange& change)> plan;
    // After the journal is written, just before the Close (the register learns first what the
    // list is about to hold). A throw ends the update with nothing written.
    std::function<void(const RangeChange& change)> before_write;
};

struct UpdateResult {
    RangeChange change;           // what the update did, after `plan`
    PortRule rule;                // the 443/tcp rule as read back at the end
    nlohmann::json port_states;   // that read's whole GetInstancePortStates answer (every rule)
    bool open_to_all_v6 = false;  // ::/0 stays on the rule
    bool without_lease = false;   // the register could not be reached: changed without a lease
    // A request of this update got no answer and may still be carried out for this long: the
    // outcome is not final until then (the lease stays held, the journal kept).
    std::chrono::milliseconds pending{0};
};

// One update of the instance's 443/tcp rule: the lease, the journal, the Close and the Open, the
// read-back and its repairs. Adding an IPv4 range drops 0.0.0.0/0; ::/0 goes only when `confirm`
// agrees. The rule is never opened empty (the fallback range stands in). Throws on failure with a
// text that ends with what port 443 of the instance admits now; NotFoundException from the first
// read (the instance is gone) passes through.
UpdateResult update_allow_list(aws::LightsailClient& client, const std::string& instance,
                               RangeChange change, const UpdateOptions& options);

struct ConnectResult {
    bool open_to_all_v6 = false;  // ::/0 stays on the rule
    UpdateResult update;
};

// Puts ip + "/32" on the instance's allow-list (dropping 0.0.0.0/0): one writer at a time, the
// rule read back after the write and repaired when it does not hold the address. Throws on
// failure with a text that ends with what port 443 of the instance admits now.
ConnectResult connect_address(aws::LightsailClient& client, const std::string& server_name,
                              const std::string& ip, const UpdateOptions& options = {});

// instance_gone: reading the allow-list answered NotFound.
enum class RevokeOutcome { changed, instance_gone, failed };

struct RevokeResult {
    RevokeOutcome outcome = RevokeOutcome::failed;
    std::string error;       // the failure's text unless changed; it ends with what port 443 admits
    FailureDetails details;  // the failure's facts (request id, AWS's message) unless changed
    UpdateResult update;     // when changed
};

// Takes one range (IPv4 or IPv6) off the instance's 443/tcp rule on the same terms as connect.
// Never throws, but for aws::Cancelled when its action is cancelled before it writes.
RevokeResult remove_range(aws::LightsailClient& client, const std::string& instance_name,
                          const std::string& range, const UpdateOptions& options);
RevokeResult remove_range(aws::LightsailClient& client, RecordTable* table,
                          const std::string& instance_name, const std::string& range,
                          const Progress& progress = {});

// Several ranges off in one update, on the same terms. Never throws, but for aws::Cancelled as
// remove_range.
RevokeResult remove_ranges(aws::LightsailClient& client, const std::string& instance_name,
                           const std::vector<std::string>& ranges, const UpdateOptions& options);
RevokeResult remove_ranges(aws::LightsailClient& client, RecordTable* table,
                           const std::string& instance_name, const std::vector<std::string>& ranges,
                           const Progress& progress = {});

// Takes ip + "/32" off the instance's allow-list, printing its progress. Never throws, but for
// aws::Cancelled as remove_range.
RevokeResult revoke_ip(aws::LightsailClient& client, const std::string& instance_name,
                       const std::string& ip, const UpdateOptions& options);
RevokeResult revoke_ip(aws::LightsailClient& client, RecordTable* table,
                       const std::string& instance_name, const std::string& ip,
                       const Progress& progress = {});

}  // namespace zolt
