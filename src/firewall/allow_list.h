// The 443/tcp allow-list of a Lightsail instance: reading it, and the one safe way to change it
// (the lease, the journal, the Close and the Open, the read-back and its repairs).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firewall/lease.h"
#include "firewall/port_rule.h"

namespace zolt {

class RecordTable;

namespace aws {
class LightsailClient;
}

// One GetInstancePortStates; throws on failure (NotFoundException when the instance is gone).
PortRule read_rule(aws::LightsailClient& client, const std::string& instance_name);

// Reads the instance's allow-list. A failed call is printed and then thrown: treating it as an
// empty list would make the next update wipe everyone else's addresses.
std::vector<std::string> get_current_cidrs(aws::LightsailClient& client,
                                           const std::string& instance_name);

// Progress texts for the status line ("Reading the allow-list of vpn-a...").
using Progress = std::function<void(const std::string&)>;

struct UpdateOptions {
    RecordTable* table = nullptr;  // coordinates with other copies through a lease when given
    Progress progress;
    // Connect asks it before dropping ::/0 from the rule; without it ::/0 stays.
    std::function<bool(const std::string& question)> confirm;
    LeaseTiming lease;
    // Under the lease, once the rule the update starts from is known and before anything is
    // written: may change what the update adds and takes off, and may read the register. A throw
    // ends the update with nothing written. added_by: who added each range, as the register
    // knows it (empty without a lease, or after an older copy's change).
    std::function<void(const PortRule& start, const AddedBy& added_by, RangeChange& change)> plan;
    // Who the ranges this update adds are from, recorded on the lease item for later plans: the
    // record id of the Connect's registration, or ADDED_WITHOUT_REGISTRATION. Empty: not recorded.
    std::string adder;
    // Once the lease is taken (or the update goes on without one), before anything is sent to
    // Lightsail: what the update waits for that was started before it (the address lookup). A
    // throw passes through as thrown, after the lease is given back.
    std::function<void()> after_lease;
    // Under the lease, beside the first read of the rule, on a thread of its own (the action's
    // cancel token): what `plan` reads besides the rule (the register), through clients of its
    // own. Its throw (only aws::Cancelled, from the action) ends the update like the read's.
    std::function<void()> beside_read;
    // Beside the journal's write and before the first write to Lightsail (the register learns
    // first what the list is about to hold), on a thread of its own, through clients of its own
    // and nothing the update uses. A throw ends the update with nothing written to Lightsail.
    std::function<void(const RangeChange& change)> before_write;
    // Once the update has ended well (the rule read back holds what it meant to leave, or there
    // was nothing to change), while the lease is still held: the register's part of the same
    // change, which no other copy can plan against meanwhile. `now` is the rule as it stands.
    // Throws nothing but aws::Cancelled (from begin_write, when the update wrote nothing).
    std::function<void(const PortRule& now)> before_release;
    // An update that ends well leaves the lease held, in UpdateResult::lease_back, so that its
    // outcome is shown before the lease is given back (when the last copy of it goes).
    bool give_back_later = false;
    // The update is a watch's repair: it starts no watch of its own, and writes the rule back
    // to where the register says it should be even when nothing is to be added or taken off.
    bool watching = false;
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
    // With give_back_later, the lease of an update that ended well; null when given back.
    std::shared_ptr<LeaseBack> lease_back;
};

// One update of the instance's 443/tcp rule: the lease, the journal, the Close and the Open, the
// read-back and its repairs. Adding an IPv4 range drops 0.0.0.0/0; ::/0 goes only when `confirm`
// agrees. The rule is never opened empty (the fallback range stands in). Throws on failure with a
// text that ends with what port 443 of the instance admits now; NotFoundException from the first
// read (the instance is gone) passes through.
UpdateResult update_allow_list(aws::LightsailClient& client, const std::string& instance,
                               RangeChange change, const UpdateOptions& options);

// Ends every watch of this copy (finishing a repair under way); the watches stay recorded in
// the register for the next copy. At the end of the run, and in tests.
void stop_watches();

#ifdef ZOLT_TEST_HOOKS
// Whether the key counts as refused PutInstancePublicPorts (the Close and Open pair is used).
void set_put_refused_for_tests(bool refused);
#endif

struct ConnectResult {
    bool open_to_all_v6 = false;  // ::/0 stays on the rule
    UpdateResult update;
};

// Puts ip + "/32" on the instance's allow-list (dropping 0.0.0.0/0): one writer at a time, the
// rule read back after the write and repaired when it does not hold the address. Throws on
// failure with a text that ends with what port 443 of the instance admits now.
ConnectResult connect_address(aws::LightsailClient& client, const std::string& server_name,
                              const std::string& ip, const UpdateOptions& options = {});

}  // namespace zolt
