#include "firewall/port_rule.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "app/diagnostics.h"
#include "aws/text.h"
#include "firewall/address.h"

namespace zolt {

namespace {

using nlohmann::json;

// A port member as an integer: missing is -1, anything that is not a whole number is unusable.
std::optional<long long> port_of(const json& entry, const char* member) {
    auto it = entry.find(member);
    if (it == entry.end() || it->is_null()) return -1;
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<std::string> protocol_of(const json& entry) {
    auto it = entry.find("protocol");
    if (it == entry.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    std::string p = it->get<std::string>();
    std::transform(p.begin(), p.end(), p.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return p;
}

Ranges texts_of(const json& entry, const char* member) {
    Ranges out;
    auto it = entry.find(member);
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

Ranges ipv4_ranges_of(const json& entry) {
    for (const char* member : {"cidrs", "ipv4Cidrs", "cidrList"}) {
        Ranges r = texts_of(entry, member);
        if (!r.empty()) return r;
    }
    return {};
}

// One rule of an answer as PortInfo, its ranges sorted when `sorted` (for comparing); nullopt
// when its ports or protocol cannot be examined.
std::optional<json> info_of(const json& entry, bool sorted) {
    if (!entry.is_object()) return std::nullopt;
    auto from = port_of(entry, "fromPort");
    auto to = port_of(entry, "toPort");
    auto protocol = protocol_of(entry);
    if (!from || !to || !protocol || protocol->empty()) return std::nullopt;
    json info = {{"fromPort", *from}, {"toPort", *to}, {"protocol", *protocol}};
    const std::pair<const char*, Ranges> lists[] = {
        {"cidrs", ipv4_ranges_of(entry)},
        {"ipv6Cidrs", texts_of(entry, "ipv6Cidrs")},
        {"cidrListAliases", texts_of(entry, "cidrListAliases")}};
    for (auto [name, list] : lists) {
        if (list.empty()) continue;
        if (sorted) std::sort(list.begin(), list.end());
        info[name] = list;
    }
    return info;
}

bool is_vpn_rule(const json& info) {
    return info["fromPort"] == VPN_PORT && info["toPort"] == VPN_PORT &&
           info["protocol"] == VPN_PROTOCOL;
}

bool admits_nobody(const json& info) {
    return !info.contains("cidrs") && !info.contains("ipv6Cidrs") &&
           !info.contains("cidrListAliases");
}

// The rules other than 443/tcp, normalised and sorted; unexaminable ones as they are.
std::vector<json> other_rules(const json& response) {
    std::vector<json> out;
    if (!response.is_object() || !response.contains("portStates") ||
        !response["portStates"].is_array())
        return out;
    for (const auto& entry : response["portStates"]) {
        auto info = info_of(entry, true);
        if (!info) {
            out.push_back(entry);
        } else if (!is_vpn_rule(*info)) {
            out.push_back(std::move(*info));
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

void drop_from(Ranges& list, const std::string& c) {
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

}  // namespace

PortRule rule_of_port_states(const json& response) {
    PortRule rule;
    if (!response.is_object()) return rule;
    auto states = response.find("portStates");
    if (states == response.end() || !states->is_array()) return rule;
    for (const auto& entry : *states) {
        if (!entry.is_object()) continue;
        auto from = port_of(entry, "fromPort");
        auto to = port_of(entry, "toPort");
        auto protocol = protocol_of(entry);
        if (!from || !to || !protocol) continue;
        if (*from != VPN_PORT || *to != VPN_PORT || *protocol != VPN_PROTOCOL) continue;
        rule.present = true;
        rule.cidrs = ipv4_ranges_of(entry);
        for (auto& c : texts_of(entry, "ipv6Cidrs")) {
            if (is_ipv6_cidr(c))
                rule.ipv6_cidrs.push_back(std::move(c));
            else
                print_line(std::string("⚠ Skipping an IPv6 range that is not one: '") + c + "'");
        }
        rule.aliases = texts_of(entry, "cidrListAliases");
        return rule;
    }
    return rule;
}

json port_info(const PortRule* ranges) {
    json info = {{"fromPort", VPN_PORT}, {"toPort", VPN_PORT}, {"protocol", VPN_PROTOCOL}};
    if (!ranges) return info;
    info["cidrs"] = ranges->cidrs;
    if (!ranges->ipv6_cidrs.empty()) info["ipv6Cidrs"] = ranges->ipv6_cidrs;
    if (!ranges->aliases.empty()) info["cidrListAliases"] = ranges->aliases;
    return info;
}

std::optional<json> port_infos_with(const json& port_states, const PortRule& rule) {
    json infos = json::array();
    bool placed = false;
    if (port_states.is_object() && port_states.contains("portStates") &&
        port_states["portStates"].is_array()) {
        for (const auto& entry : port_states["portStates"]) {
            auto info = info_of(entry, false);
            if (!info) return std::nullopt;
            if (is_vpn_rule(*info)) {
                if (!placed) infos.push_back(port_info(&rule));
                placed = true;
            } else if (!admits_nobody(*info)) {
                infos.push_back(std::move(*info));
            }
        }
    }
    if (!placed) infos.push_back(port_info(&rule));
    return infos;
}

bool same_other_rules(const json& a, const json& b) { return other_rules(a) == other_rules(b); }

std::string format_cidr_list(const Ranges& cidrs) {
    std::string out = "[";
    for (size_t i = 0; i < cidrs.size(); ++i) {
        if (i) out += ", ";
        out += "'" + cidrs[i] + "'";
    }
    return out + "]";
}

std::string format_ranges(const PortRule& rule) {
    return format_cidr_list(merged(rule.cidrs, rule.ipv6_cidrs));
}

Ranges cidrs_without(const Ranges& current, const std::string& target_cidr, bool* used_fallback) {
    Ranges updated;
    for (const auto& c : current)
        if (c != target_cidr) updated.push_back(c);
    if (used_fallback) *used_fallback = updated.empty();
    // The rule is never reopened with an empty list.
    if (updated.empty()) updated.push_back(fallback_ip);
    return updated;
}

Ranges cidrs_with(const Ranges& current, const std::string& new_cidr) {
    Ranges updated;
    for (const auto& c : current)
        if (c != OPEN_TO_ALL && !contains(updated, c)) updated.push_back(c);
    if (!contains(updated, new_cidr)) updated.push_back(new_cidr);
    return updated;
}

bool rule_has(const PortRule& rule, const std::string& range) {
    return contains(rule.cidrs, range) || contains(rule.ipv6_cidrs, range);
}

Ranges merged(const Ranges& first, const Ranges& second) {
    Ranges out;
    for (const auto* list : {&first, &second})
        for (const auto& c : *list)
            if (!contains(out, c)) out.push_back(c);
    return out;
}

PortRule merged(const PortRule& first, const PortRule& second) {
    return {true, merged(first.cidrs, second.cidrs), merged(first.ipv6_cidrs, second.ipv6_cidrs),
            merged(first.aliases, second.aliases)};
}

Ranges deduplicated(const Ranges& list) { return merged(list, Ranges{}); }

bool covers(const PortRule& rule, const PortRule& wanted) {
    if (!rule.present) return !wanted.present;
    for (const auto* list : {&wanted.cidrs, &wanted.ipv6_cidrs})
        for (const auto& c : *list)
            if (!rule_has(rule, c)) return false;
    return true;
}

bool holds_all(const PortRule& rule, const PortRule& wanted) {
    if (!rule.present) return false;
    for (const auto* list : {&wanted.cidrs, &wanted.ipv6_cidrs})
        for (const auto& c : *list)
            if (!rule_has(rule, c)) return false;
    return true;
}

bool same_ranges(const PortRule& a, const PortRule& b) {
    if (a.present != b.present) return false;
    return holds_all(a, b) && holds_all(b, a);
}

PortRule target_of(const PortRule& before, const RangeChange& change, Ranges* emptied_by) {
    PortRule target = before;
    target.present = true;
    if (!change.add.empty()) {
        // An address of one's own replaces "open to everyone".
        target.cidrs = deduplicated(target.cidrs);
        drop_from(target.cidrs, OPEN_TO_ALL);
    }
    for (const auto& c : change.add) {
        Ranges& list = is_ipv6_range(c) ? target.ipv6_cidrs : target.cidrs;
        if (!contains(list, c)) list.push_back(c);
    }
    Ranges gone_v4;
    for (const auto& c : change.remove) {
        if (is_ipv6_range(c)) {
            drop_from(target.ipv6_cidrs, c);
        } else {
            drop_from(target.cidrs, c);
            gone_v4.push_back(c);
        }
    }
    // The rule is never reopened with an empty list.
    if (!gone_v4.empty() && target.cidrs.empty()) {
        if (emptied_by) *emptied_by = gone_v4;
        target.cidrs.push_back(fallback_ip);
    } else if (target.cidrs.empty() && target.ipv6_cidrs.empty() && target.aliases.empty()) {
        target.cidrs.push_back(fallback_ip);
    }
    return target;
}

}  // namespace zolt
