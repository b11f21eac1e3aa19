/*
 * Compares the ranges of one server's 443/tcp rule with that server's register records and turns
 * the result into rows, table cells, CSV and summary text. audit_rows builds everything else's
 * input: it gives each range its owners and remarks, and those remarks then decide whether a row
 * is removable or stale. audit_cells flattens a row into text, and audit_csv runs over the same
 * cells, so table and CSV agree. A separate path, still_reachable, reads the raw port-state JSON
 * instead of a PortRule, because entries other than the program's own rule can admit an address
 * too. Nothing here keeps state between calls or changes the rule.
 */
#include "firewall/audit.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>

#include "aws/text.h"
#include "platform/platform.h"
#include "register/claims.h"

namespace zolt {

namespace {

// The apostrophe goes in before the quoting test, so it ends up inside the quotes: -a,b becomes
// "'-a,b", while =1+2 becomes '=1+2 with no quotes at all.
std::string csv_field(std::string text) {
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string::npos)
        text.insert(0, 1, '\'');
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    // A quote inside a quoted field is written twice, so a"b comes out as "a""b".
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

}  // namespace

bool AuditRow::removable() const { return on_rule && contains(remarks, REMARK_NO_RECORD); }

namespace {

bool owns(const VpnUserRecord& r, const std::string& range) {
    if (address_range(r.ip) == range) return true;
    for (const auto& ip : claims(r))
        if (address_range(ip) == range) return true;
    return false;
}

// A range on the rule is stale when every owner has been away longer than the stale age (a
// fresh owner who claims another address now keeps it too: the audit cannot tell that it is
// unused, and "not connected for 2 days" would be wrong).
void mark_stale(AuditRow& row, std::int64_t now, int stale_days) {
    // The test for no owners also protects the code below: with an empty list the loop would leave
    // fewest unset, and it is dereferenced for the remark.
    if (stale_days <= 0 || row.owners.empty()) return;
    std::optional<std::int64_t> fewest;
    for (const auto& r : row.owners) {
        // One owner who is not stale ends the whole check before any remark is added, so a shared
        // range stays unmarked.
        if (!is_stale(r, now, stale_days)) return;
        // The count is dereferenced without a test, which relies on days_away having a value
        // whenever is_stale is true.
        auto days = days_away(r, now);
        if (!fewest || *days < *fewest) fewest = days;
    }
    std::string remark = REMARK_STALE;
    // The smallest count fills the placeholder: owners away 5 and 9 days give "not connected for 5
    // days". With a count of 1 the next line drops the final "s".
    remark.replace(remark.find("{}"), 2, std::to_string(*fewest));
    if (*fewest == 1 && remark.ends_with("days")) remark.pop_back();  // "1 day"
    row.remarks.push_back(remark);
    row.stale = row.on_rule;
}

}  // namespace

std::vector<std::string> stale_ranges(const std::vector<AuditRow>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
        if (row.stale) out.push_back(row.range);
    return out;
}

std::vector<AuditRow> audit_rows(const PortRule& rule, const std::vector<VpnUserRecord>& records,
                                 const std::string& instance_name, const std::string& my_ip,
                                 std::int64_t now, int stale_days) {
    // Filtering and sorting happen once, up front, so each row's owners come out in the sorted
    // order just by walking this list.
    std::vector<VpnUserRecord> own;
    for (const auto& r : records)
        if (r.server == instance_name) own.push_back(r);
    own = sort_records(std::move(own));

    std::vector<AuditRow> rows;
    // Stays empty when the address is unknown, so that no real range is taken for this machine's.
    // The "/32" makes it comparable with the rule's text.
    const std::string this_machine = my_ip.empty() ? std::string() : my_ip + "/32";
    std::vector<std::string> seen;
    for (const auto* list : {&rule.cidrs, &rule.ipv6_cidrs}) {
        for (const auto& range : *list) {
            // A range listed twice gives one row, placed where it first appears. The seen list is
            // shared by the IPv4 and IPv6 passes.
            if (contains(seen, range)) continue;
            seen.push_back(range);
            AuditRow row;
            row.range = range;
            for (const auto& r : own)
                if (owns(r, range)) row.owners.push_back(r);
            // Open to everyone and fallback exclude each other, but the this-machine remark below
            // can join either of them.
            if (range == OPEN_TO_ALL || range == OPEN_TO_ALL_V6)
                row.remarks.push_back(REMARK_OPEN_TO_ALL);
            else if (range == fallback_ip)
                row.remarks.push_back(REMARK_FALLBACK);
            if (range == this_machine) row.remarks.push_back(REMARK_THIS_MACHINE);
            // An ownerless range counts as unrecorded only if no remark explains it yet. Fallback
            // and open-to-all ranges are thus kept from becoming removable, with this machine's
            // own range as the exception in the next branch.
            if (row.owners.empty() && row.remarks.empty()) row.remarks.push_back(REMARK_NO_RECORD);
            // This machine's own range stays removable when nobody registered it.
            else if (row.owners.empty() && range == this_machine)
                row.remarks.push_back(REMARK_NO_RECORD);
            // Runs after the owners are collected, since it judges them, and its remark comes last
            // in the cell.
            mark_stale(row, now, stale_days);
            rows.push_back(std::move(row));
        }
    }
    // Registered addresses missing from the rule, one row per address in the records' order.
    std::vector<AuditRow> missing;
    // The address a record holds now is what it should have on the list.
    for (const auto& r : own) {
        // Only the address from claimed_ip is looked for here, while owns accepts every claimed
        // one. A record can thus own an older range on the rule and also appear in a missing row
        // for its present address.
        const std::string range = address_range(claimed_ip(r));
        if (range.empty() || contains(rule.cidrs, range) || contains(rule.ipv6_cidrs, range))
            continue;
        auto it = std::find_if(missing.begin(), missing.end(),
                               [&](const AuditRow& m) { return m.range == range; });
        if (it == missing.end()) {
            AuditRow row;
            row.range = range;
            row.on_rule = false;
            row.remarks.push_back(REMARK_NOT_LISTED);
            if (range == this_machine) row.remarks.push_back(REMARK_THIS_MACHINE);
            missing.push_back(std::move(row));
            // The end iterator found above is no longer valid after push_back, so it is taken anew
            // before the owner is added.
            it = missing.end() - 1;
        }
        it->owners.push_back(r);
    }
    // These rows never pass through mark_stale, so their stale flag stays false and stale_ranges
    // leaves them out.
    rows.insert(rows.end(), missing.begin(), missing.end());
    return rows;
}

namespace {

// A missing member and one that is not a number look the same to the caller: no value.
std::optional<long long> port_number(const nlohmann::json& entry, const char* member) {
    auto it = entry.find(member);
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    return it->get<long long>();
}

// Elements that are not strings are skipped, and a missing or non-array member gives an empty list
// rather than an error.
std::vector<std::string> texts(const nlohmann::json& entry, const char* member) {
    std::vector<std::string> out;
    auto it = entry.find(member);
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

void add_reason(std::vector<std::string>& reasons, const std::string& reason) {
    if (!contains(reasons, reason)) reasons.push_back(reason);
}

// An IPv6 range that admits anyone who has IPv6, whatever their address: /32 or wider is at least
// a whole provider's customers (2000::/3 is every global address).
bool is_wide_ipv6(const std::string& range) {
    // The number after the slash is compared, and smaller means wider: 2000::/3 passes as 3 <= 32,
    // while 2001:db8::/48 does not.
    if (!is_ipv6_cidr(range)) return false;
    const auto slash = range.find('/');
    return slash != std::string::npos && std::stoi(range.substr(slash + 1)) <= WIDE_IPV6_PREFIX;
}

}  // namespace

// Walks the port entries, drops those that do not open the VPN port, and judges the program's own
// rule range by range but any other entry as a whole. Repeated reasons are kept once.
std::string still_reachable(const nlohmann::json& port_states, const std::string& ip) {
    std::vector<std::string> reasons;
    if (!port_states.is_object() || !port_states.contains("portStates") ||
        !port_states["portStates"].is_array())
        return {};
    const std::string own = address_range(ip);
    bool first_443 = true;
    for (const auto& entry : port_states["portStates"]) {
        if (!entry.is_object()) continue;
        auto from = port_number(entry, "fromPort");
        auto to = port_number(entry, "toPort");
        // The null default makes a missing protocol fail the string test, so the const entry is
        // indexed only when the member exists.
        std::string protocol = entry.value("protocol", nlohmann::json()).is_string()
                                   ? entry["protocol"].get<std::string>()
                                   : std::string();
        // Lower case lets "TCP" and "ALL" match below. The lambda takes unsigned char because
        // tolower is undefined for negative values.
        std::transform(protocol.begin(), protocol.end(), protocol.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Protocol "all" counts whatever its ports are, even if they are absent. Otherwise both
        // ends must be present and enclose the port: 400-500 opens 443, 444-500 does not.
        const bool opens_443 = protocol == "all" || (protocol == VPN_PROTOCOL && from && to &&
                                                     *from <= VPN_PORT && VPN_PORT <= *to);
        if (!opens_443) continue;
        std::vector<std::string> v4 = texts(entry, "cidrs");
        // The IPv4 ranges may stand under either member name; the second is read only when the
        // first yields nothing.
        if (v4.empty()) v4 = texts(entry, "ipv4Cidrs");
        const std::vector<std::string> v6 = texts(entry, "ipv6Cidrs");
        // The program's own rule is the first exact 443/tcp entry, as the allow-list reader takes.
        const bool own_rule =
            first_443 && protocol == VPN_PROTOCOL && from == VPN_PORT && to == VPN_PORT;
        // Only the first exact entry gets this treatment. A later 443/tcp entry falls through and
        // is reported as another rule.
        if (own_rule) {
            first_443 = false;
            for (const auto& c : v4) {
                // The address's own range is left aside in this entry only; in the other entries
                // it counts like any range that admits the address.
                if (c == own) continue;
                if (c == OPEN_TO_ALL)
                    add_reason(reasons, std::string(OPEN_TO_ALL) + " is on the allow-list");
                else if (range_admits(c, ip))
                    add_reason(reasons, c + " covers it");
            }
            for (const auto& c : v6)
                if (is_wide_ipv6(c)) add_reason(reasons, c + " is on the allow-list");
            continue;
        }
        std::vector<std::string> through;
        for (const auto& c : v4)
            if (range_admits(c, ip)) through.push_back(c);
        for (const auto& c : v6)
            if (is_wide_ipv6(c)) through.push_back(c);
        if (through.empty()) continue;
        add_reason(reasons, "another rule opens 443 (" + (protocol.empty() ? "?" : protocol) + " " +
                                (from ? std::to_string(*from) : "?") + "-" +
                                (to ? std::to_string(*to) : "?") + " from " +
                                joined(through, ", ") + ")");
    }
    return joined(reasons, "; ");
}

std::string audit_summary(const PortRule& rule, const std::string& my_ip,
                          const std::string& ip_error) {
    const std::string limit = std::to_string(RULE_RANGE_LIMIT);
    std::string out = std::to_string(rule.cidrs.size()) + " of " + limit + " IPv4 ranges, " +
                      std::to_string(rule.ipv6_cidrs.size()) + " of " + limit + " IPv6";
    if (!rule.present) out += " (no 443/tcp rule: port 443 is closed)";
    out += ". ";
    if (my_ip.empty()) {
        out += "Whether this machine can connect is unknown: its public IP lookup failed";
        if (!ip_error.empty()) out += " (" + ip_error + ")";
        out += ".";
    } else {
        // Only the IPv4 ranges are tested, so an IPv6 range on the rule does not turn the answer
        // into "can".
        const bool admitted =
            std::any_of(rule.cidrs.begin(), rule.cidrs.end(),
                        [&](const std::string& c) { return range_admits(c, my_ip); });
        out += "This machine (" + my_ip + ") " + (admitted ? "can" : "cannot") + " connect now.";
    }
    const bool open4 = contains(rule.cidrs, OPEN_TO_ALL);
    const bool open6 = contains(rule.ipv6_cidrs, OPEN_TO_ALL_V6);
    if (open4 || open6)
        out += std::string(" ⚠ Port 443 is open to everyone over ") +
               (open4 && open6 ? "IPv4 and IPv6"
                : open4        ? "IPv4"
                               : "IPv6") +
               ".";
    return out;
}

// Works in UTC, so the result does not depend on the machine's time zone: 86400 gives 1970-01-02.
// A time that cannot be converted gives an empty text, as 0 does.
std::string registration_date(std::int64_t created_at) {
    if (created_at == 0) return {};
    const std::time_t t = static_cast<std::time_t>(created_at);
    std::tm tm{};
    if (!platform::utc_calendar(t, tm)) return {};
    char buf[32];
    if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return {};
    return buf;
}

// Negative times also read "never", since only values above 0 are formatted.
std::string connection_date(std::int64_t connected_at) {
    return connected_at > 0 ? registration_date(connected_at) : "never";
}

// Each owner adds one entry to all five lists, even an empty one, so that the lists stay equally
// long and the nth entry of each belongs to the same person.
std::vector<std::string> audit_cells(const AuditRow& row) {
    std::vector<std::string> names, companies, emails, dates, connected;
    for (const auto& r : row.owners) {
        names.push_back(r.userName);
        companies.push_back(r.company);
        emails.push_back(r.userEmail);
        dates.push_back(registration_date(r.createdAt));
        connected.push_back(connection_date(r.connectedAt));
    }
    // The order must follow audit_columns, which supplies the headings for both the CSV and the
    // dialog.
    return {row.range,
            joined(names, "\n"),
            joined(companies, "\n"),
            joined(emails, "\n"),
            joined(dates, "\n"),
            joined(connected, "\n"),
            joined(row.remarks, "; ")};
}

// Cells of rows with several owners contain line breaks, which csv_field quotes, so one audit row
// can span several lines of text and still be one CSV record.
std::string audit_csv(const std::vector<AuditRow>& rows) {
    auto line = [](const std::vector<std::string>& cells) {
        std::string out;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (i) out += ',';
            out += csv_field(cells[i]);
        }
        return out + "\n";
    };
    std::string out = line({audit_columns.begin(), audit_columns.end()});
    for (const auto& row : rows) out += line(audit_cells(row));
    return out;
}

}  // namespace zolt
