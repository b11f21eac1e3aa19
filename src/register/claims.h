// Which addresses of an allow-list each record claims, and what Connect and Revoke take off.
// Pure: no service, no file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "register/records.h"

namespace zolt {

// The range of one address on a rule: "a.b.c.d/32" for IPv4, "x::y/128" (on the IPv6 side) for
// IPv6; empty for anything else.
std::string address_range(const std::string& ip);

// The address a record holds on its server now: its connectedIp when that is an IP address,
// else its registration ip.
std::string claimed_ip(const VpnUserRecord& record);

// The record holds a connectedIp that is not an IP address (or is empty), so it claims its ip.
bool has_bad_connected_ip(const VpnUserRecord& record);
// The console line saying so.
std::string bad_connected_ip_line(const VpnUserRecord& record);

// Every address the record claims: claimed_ip, then the addresses of previousIp (a Connect that
// is replacing them, or never finished), each once; only IP addresses.
std::vector<std::string> claims(const VpnUserRecord& record);

// The ip the table's IP column shows: connectedIp when set, else ip.
std::string shown_ip(const VpnUserRecord& record);

// An address left on the list, and why.
struct KeptAddress {
    std::string ip;
    // "also registered for Ann Lee", "it is the address being added", "added again later by a
    // copy without a registration"
    std::string reason;
};

struct ConnectPlan {
    std::optional<VpnUserRecord> record;  // this machine's registration, when it is in the register
    std::string no_registration;          // otherwise why not (Connect adds only)
    std::vector<std::string> replaced;    // addresses taken off the list, bare
    std::vector<KeptAddress> kept;
    std::vector<std::string> absent;  // claimed but not on the list: nothing to take off
};

// Connect of new_ip to `server`, whose rule holds `on_rule` (IPv4 and IPv6 ranges), using the
// newest of this machine's registration ids. The registration's addresses come off unless another
// record of the same server claims them, they are the address being added, or `added_by` says
// someone else added them again after the record's claim: a copy without a registration, or
// another record's Connect that its record does not show and that was its last.
ConnectPlan plan_connect(const std::vector<VpnUserRecord>& records, const std::string& server,
                         const std::vector<std::string>& registration_ids,
                         const std::string& new_ip, const std::vector<std::string>& on_rule,
                         const AddedBy& added_by = {});

// The console lines of a plan, one per address replaced or kept.
std::vector<std::string> plan_lines(const ConnectPlan& plan, const std::string& server,
                                    const std::string& new_ip);

struct RevokePlan {
    std::vector<std::string> remove;  // bare addresses
    std::vector<KeptAddress> kept;
};

// Revoke of `record`: every address it claims and its registration ip, except those another
// record of the same server claims.
RevokePlan plan_revoke(const std::vector<VpnUserRecord>& records, const VpnUserRecord& record);

// Days since the record last connected (or, never connected, since it was registered); nullopt
// when neither time is known. `now` is the services' time: every copy writes connectedAt by it.
// A time later than now counts as now.
std::optional<std::int64_t> days_away(const VpnUserRecord& record, std::int64_t now);
// Away longer than stale_days (0: nothing is ever stale).
bool is_stale(const VpnUserRecord& record, std::int64_t now, int stale_days);
// The record's time (connectedAt, else createdAt) is later than now; the console line saying so,
// or "" when it is not.
std::string future_time_line(const VpnUserRecord& record, std::int64_t now);

// "a, b and c".
std::string names_text(const std::vector<std::string>& names);

}  // namespace zolt
