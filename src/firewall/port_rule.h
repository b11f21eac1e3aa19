// The 443/tcp rule of an instance as the program reads and writes it: reading it out of a
// GetInstancePortStates answer, the portInfo sent back, and the list algebra of an update.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zolt {

inline constexpr int VPN_PORT = 443;
inline constexpr const char* VPN_PROTOCOL = "tcp";
inline constexpr const char* fallback_ip = "192.168.1.1/32";
inline constexpr const char* OPEN_TO_ALL = "0.0.0.0/0";
inline constexpr const char* OPEN_TO_ALL_V6 = "::/0";
// What one rule holds at most, IPv4 and IPv6 counted apart.
inline constexpr std::size_t RULE_RANGE_LIMIT = 60;

using Ranges = std::vector<std::string>;

struct PortRule {
    bool present = false;  // the instance has a 443/tcp entry
    Ranges cidrs;          // its IPv4 ranges, in order
    Ranges ipv6_cidrs;     // its IPv6 ranges ("ipv6Cidrs"), in order
    Ranges aliases;        // "cidrListAliases", kept as they are
};

// The ranges one update puts on and takes off ("a.b.c.d/32", or IPv6 ranges).
struct RangeChange {
    Ranges add;
    Ranges remove;
};

// The first 443/tcp entry of a GetInstancePortStates response; not present when there is none.
// Entries that cannot be examined, and IPv6 ranges that are not IPv6 range text, are skipped.
PortRule rule_of_port_states(const nlohmann::json& response);

// portInfo of the 443/tcp rule, with the rule's ranges when given (empty families left out).
nlohmann::json port_info(const PortRule* ranges = nullptr);

// portInfos for PutInstancePublicPorts: every rule of a GetInstancePortStates answer as it was
// read, with the 443/tcp rule's ranges replaced by `rule`'s (appended when there was none).
// A rule that admits nobody is left out (sent without ranges it would admit everyone). Nullopt
// when a rule cannot be sent back as read (its ports or protocol cannot be examined).
std::optional<nlohmann::json> port_infos_with(const nlohmann::json& port_states,
                                              const PortRule& rule);

// The rules other than 443/tcp are the same in both answers (ranges in any order).
bool same_other_rules(const nlohmann::json& a, const nlohmann::json& b);

// "['a', 'b']", as the console lines show lists.
std::string format_cidr_list(const Ranges& cidrs);
// Both families of the rule that way, IPv4 first.
std::string format_ranges(const PortRule& rule);

// The list without every entry equal to target_cidr; the fallback range when nothing is left.
Ranges cidrs_without(const Ranges& current, const std::string& target_cidr, bool* used_fallback);

// The list without 0.0.0.0/0 and duplicates, with new_cidr at the end unless already there.
Ranges cidrs_with(const Ranges& current, const std::string& new_cidr);

// The range is on either list of the rule.
bool rule_has(const PortRule& rule, const std::string& range);

// `first` followed by the entries of `second` it lacks.
Ranges merged(const Ranges& first, const Ranges& second);
PortRule merged(const PortRule& first, const PortRule& second);  // present
Ranges deduplicated(const Ranges& list);

// Every range of `wanted` is on `rule`; a missing rule covers only a missing one.
bool covers(const PortRule& rule, const PortRule& wanted);
// Every range of `wanted` is on `rule`, which is present.
bool holds_all(const PortRule& rule, const PortRule& wanted);
// Both present or both missing, with the same ranges in any order.
bool same_ranges(const PortRule& a, const PortRule& b);

// The rule an update opens: `before` with the change made. Adding a range drops 0.0.0.0/0 (and
// duplicates); IPv6 ranges and aliases stay unless the change removes them. Never empty: the
// fallback range stands in, and `emptied_by` (when given) gets the IPv4 ranges whose removal
// left no IPv4 range.
PortRule target_of(const PortRule& before, const RangeChange& change, Ranges* emptied_by = nullptr);

}  // namespace zolt
