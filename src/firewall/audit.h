// The audit of an instance's 443/tcp allow-list against the register: who each range belongs to,
// which ranges nobody registered, and which registrations are not on the list.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "firewall/address.h"
#include "firewall/allow_list.h"
#include "register/records.h"

namespace zolt {

inline constexpr const char* REMARK_OPEN_TO_ALL = "open to everyone";
inline constexpr const char* REMARK_FALLBACK = "fallback";
inline constexpr const char* REMARK_THIS_MACHINE = "this machine";
inline constexpr const char* REMARK_NO_RECORD = "no record";
inline constexpr const char* REMARK_NOT_LISTED = "registered, not on the allow-list";

struct AuditRow {
    std::string range;  // on the rule, or a registered address + "/32" that is not
    bool on_rule = true;
    // The instance's records whose ip, or an address they claim, + "/32" is the range.
    std::vector<VpnUserRecord> owners;
    std::vector<std::string> remarks;
    // On the rule, and every owner away longer than the stale age: the kind "Remove stale"
    // takes off.
    bool stale = false;
    // A range on the rule that nobody registered: the only kind the audit offers to remove.
    bool removable() const;
};

inline constexpr const char* REMARK_STALE = "not connected for {} days";

// One row per range of the rule (IPv4, then IPv6, in the rule's order), then one per address of
// the instance's records that is not on the rule. Records of other servers are left out; owners
// are sorted as the users view sorts them. my_ip is the echo's answer, empty when unknown. A range
// whose owners are all away longer than stale_days (counted to `now`, Unix seconds; 0: never
// stale) is marked "not connected for N days", N the fewest days of its owners.
std::vector<AuditRow> audit_rows(const PortRule& rule, const std::vector<VpnUserRecord>& records,
                                 const std::string& instance_name, const std::string& my_ip,
                                 std::int64_t now = 0, int stale_days = 0);

// The ranges "Remove stale" takes off.
std::vector<std::string> stale_ranges(const std::vector<AuditRow>& rows);

// IPv6 ranges this wide or wider (a /32 is a whole provider's customers) admit a person over
// IPv6 whatever their address.
inline constexpr int WIDE_IPV6_PREFIX = 32;

// Why port 443 still admits ip (a bare address) by what the whole GetInstancePortStates answer
// says, its own range left aside: "0.0.0.0/0 is on the allow-list", "::/0 is on the allow-list"
// (and every IPv6 range of WIDE_IPV6_PREFIX or wider, "2000::/3 is on the allow-list"),
// "198.51.100.0/24 covers it", "another rule opens 443 (all 0-65535 from 0.0.0.0/0)", joined by
// "; ". Empty when nothing admits it.
std::string still_reachable(const nlohmann::json& port_states, const std::string& ip);

// The line above the table: the counts against the limit, whether this machine can connect now
// (my_ip empty: unknown, with ip_error as the reason), and a warning when 443 is open to all.
std::string audit_summary(const PortRule& rule, const std::string& my_ip,
                          const std::string& ip_error = "");

// The table's columns and a row's cells; several owners give one line each in the who-columns.
inline constexpr std::array<const char*, 7> audit_columns = {
    "Range", "Name", "Company", "Email", "Registered", "Last connected", "Remark"};
std::vector<std::string> audit_cells(const AuditRow& row);

// createdAt as "YYYY-MM-DD" (UTC); empty for 0.
std::string registration_date(std::int64_t created_at);
// connectedAt as "YYYY-MM-DD" (UTC); "never" for 0.
std::string connection_date(std::int64_t connected_at);

// The table as CSV: a heading line, then one line per row, each ended by "\n". Fields holding a
// comma, quote or line break are quoted; a field that a spreadsheet would run as a formula gets a
// leading "'".
std::string audit_csv(const std::vector<AuditRow>& rows);

}  // namespace zolt
