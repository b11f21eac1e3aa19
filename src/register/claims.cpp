#include "register/claims.h"

#include <algorithm>

#include "aws/text.h"
#include "firewall/address.h"

namespace zolt {

namespace {

void add_once(std::vector<std::string>& list, const std::string& item) {
    if (!item.empty() && !contains(list, item)) list.push_back(item);
}

// The names of the other records of the server that claim ip.
std::vector<std::string> other_claimants(const std::vector<VpnUserRecord>& records,
                                         const VpnUserRecord& self, const std::string& ip) {
    std::vector<std::string> names;
    for (const auto& r : records) {
        if (r.id == self.id || r.server != self.server) continue;
        if (contains(claims(r), ip)) add_once(names, r.userName.empty() ? r.id : r.userName);
    }
    // The register's order is the service's; the texts should not depend on it.
    std::sort(names.begin(), names.end());
    return names;
}

std::int64_t since(const VpnUserRecord& r) {
    return r.connectedAt > 0 ? r.connectedAt : r.createdAt;
}

// Who added ip's range again after `self` claimed it, as far as that still holds: a copy without
// a registration (no record claims what it adds), or another record's Connect that has been its
// last (its record may not show it: a Connect whose register read failed adds only). Empty when
// nobody did.
std::string added_again_later(const std::vector<VpnUserRecord>& records, const VpnUserRecord& self,
                              const std::string& ip, const AddedBy& added_by) {
    auto range = added_by.find(address_range(ip));
    if (range == added_by.end()) return {};
    const std::int64_t claimed_ms = since(self) * 1000;
    bool unregistered = false;
    std::vector<std::string> names;
    for (const auto& [adder, at] : range->second) {
        if (adder == self.id || at < claimed_ms) continue;
        if (adder == ADDED_WITHOUT_REGISTRATION) {
            unregistered = true;
            continue;
        }
        for (const auto& r : records)
            if (r.id == adder && r.server == self.server && r.connectedAt * 1000 <= at)
                add_once(names, r.userName.empty() ? r.id : r.userName);
    }
    if (!unregistered && names.empty()) return {};
    std::sort(names.begin(), names.end());
    std::vector<std::string> whom;
    if (unregistered) whom.push_back("a copy without a registration");
    if (!names.empty()) whom.push_back("a Connect of " + names_text(names));
    return "added again later by " + names_text(whom);
}

}  // namespace

std::string address_range(const std::string& ip) {
    if (is_valid_ipv4(ip)) return ip + "/32";
    if (ip.find('/') == std::string::npos && is_ipv6_cidr(ip)) return ip + "/128";
    return {};
}

bool has_bad_connected_ip(const VpnUserRecord& r) {
    return r.connectedIp && address_range(*r.connectedIp).empty();
}

std::string claimed_ip(const VpnUserRecord& r) {
    return r.connectedIp && !address_range(*r.connectedIp).empty() ? *r.connectedIp : r.ip;
}

std::string bad_connected_ip_line(const VpnUserRecord& r) {
    return "⚠ The record of " + r.userName + " on " + r.server + " holds connectedIp '" +
           r.connectedIp.value_or("") + "', which is not an IP address: it claims its ip '" + r.ip +
           "'";
}

std::vector<std::string> claims(const VpnUserRecord& r) {
    std::vector<std::string> out;
    if (const std::string ip = claimed_ip(r); !address_range(ip).empty()) add_once(out, ip);
    if (r.previousIp) {
        const std::string& text = *r.previousIp;
        size_t from = 0;
        while (from <= text.size()) {
            size_t comma = text.find(',', from);
            if (comma == std::string::npos) comma = text.size();
            std::string part = text.substr(from, comma - from);
            if (!address_range(part).empty()) add_once(out, part);
            from = comma + 1;
        }
    }
    return out;
}

std::string shown_ip(const VpnUserRecord& r) {
    return r.connectedIp && !r.connectedIp->empty() ? *r.connectedIp : r.ip;
}

ConnectPlan plan_connect(const std::vector<VpnUserRecord>& records, const std::string& server,
                         const std::vector<std::string>& registration_ids,
                         const std::string& new_ip, const std::vector<std::string>& on_rule,
                         const AddedBy& added_by) {
    ConnectPlan plan;
    if (registration_ids.empty()) {
        plan.no_registration = "this machine has no registration for " + server;
        return plan;
    }
    const std::string& id = registration_ids.back();
    auto it = std::find_if(records.begin(), records.end(),
                           [&](const VpnUserRecord& r) { return r.id == id; });
    if (it == records.end() || it->server != server) {
        plan.no_registration = "the record of this machine's registration for " + server + " (" +
                               id + ") is gone from the register";
        return plan;
    }
    plan.record = *it;
    for (const auto& ip : claims(*it)) {
        if (ip == new_ip) {
            plan.kept.push_back({ip, "it is the address being added"});
            continue;
        }
        if (!contains(on_rule, address_range(ip))) {
            plan.absent.push_back(ip);
            continue;
        }
        auto others = other_claimants(records, *it, ip);
        if (!others.empty())
            plan.kept.push_back({ip, "also registered for " + names_text(others)});
        else if (auto later = added_again_later(records, *it, ip, added_by); !later.empty())
            plan.kept.push_back({ip, later});
        else
            plan.replaced.push_back(ip);
    }
    return plan;
}

std::vector<std::string> plan_lines(const ConnectPlan& plan, const std::string& server,
                                    const std::string& new_ip) {
    std::vector<std::string> lines;
    if (!plan.record) {
        lines.push_back("No registration of this machine to replace on " + server + " (" +
                        plan.no_registration + "): adding " + new_ip + " only");
        return lines;
    }
    const std::string& name = plan.record->userName;
    for (const auto& ip : plan.replaced)
        lines.push_back("🔁 Replacing " + ip + " of " + name + " on " + server + " with " + new_ip);
    for (const auto& k : plan.kept)
        lines.push_back("📌 Keeping " + k.ip + " on " + server + ": " + k.reason);
    for (const auto& ip : plan.absent)
        lines.push_back("Nothing to replace for " + ip + " of " + name + ": it is not on the " +
                        "allow-list of " + server);
    return lines;
}

RevokePlan plan_revoke(const std::vector<VpnUserRecord>& records, const VpnUserRecord& record) {
    std::vector<std::string> addresses = claims(record);
    if (!address_range(record.ip).empty()) add_once(addresses, record.ip);
    RevokePlan plan;
    for (const auto& ip : addresses) {
        auto others = other_claimants(records, record, ip);
        if (others.empty())
            plan.remove.push_back(ip);
        else
            plan.kept.push_back({ip, "also registered for " + names_text(others)});
    }
    return plan;
}

std::optional<std::int64_t> days_away(const VpnUserRecord& r, std::int64_t now) {
    if (since(r) <= 0) return std::nullopt;
    return std::max<std::int64_t>(0, (now - since(r)) / 86400);
}

bool is_stale(const VpnUserRecord& r, std::int64_t now, int stale_days) {
    if (stale_days <= 0) return false;
    return since(r) > 0 && now - since(r) > std::int64_t{stale_days} * 86400;
}

std::string future_time_line(const VpnUserRecord& r, std::int64_t now) {
    // A minute's grace: the services' clock is known to about a second, and copies round.
    const std::int64_t ahead = since(r) - now;
    if (ahead <= 60) return {};
    const std::int64_t days = ahead / 86400, hours = (ahead + 3599) / 3600;
    const std::string by = days > 0 ? std::to_string(days) + (days == 1 ? " day" : " days")
                                    : std::to_string(hours) + (hours == 1 ? " hour" : " hours");
    return "⚠ The record of " + r.userName + " on " + r.server + " has a " +
           (r.connectedAt > 0 ? "connectedAt " : "createdAt ") + by +
           " ahead of the services' clock: counted as now";
}

std::string names_text(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace zolt
