#include "firewall/allow_list.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>

#include "app/diagnostics.h"
#include "app/failure.h"
#include "aws/cancel.h"
#include "aws/error.h"
#include "aws/json_rpc.h"
#include "aws/lightsail.h"

namespace zolt {

namespace {

using nlohmann::json;
using Ranges = std::vector<std::string>;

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

bool has(const Ranges& list, const std::string& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

bool rule_has(const PortRule& rule, const std::string& range) {
    return has(rule.cidrs, range) || has(rule.ipv6_cidrs, range);
}

// `first` followed by the entries of `second` it lacks.
Ranges merged(const Ranges& first, const Ranges& second) {
    Ranges out;
    for (const auto* list : {&first, &second})
        for (const auto& c : *list)
            if (!has(out, c)) out.push_back(c);
    return out;
}

PortRule merged(const PortRule& first, const PortRule& second) {
    return {true, merged(first.cidrs, second.cidrs), merged(first.ipv6_cidrs, second.ipv6_cidrs),
            merged(first.aliases, second.aliases)};
}

bool covers(const PortRule& rule, const PortRule& wanted) {
    if (!rule.present) return !wanted.present;
    for (const auto* list : {&wanted.cidrs, &wanted.ipv6_cidrs})
        for (const auto& c : *list)
            if (!rule_has(rule, c)) return false;
    return true;
}

bool is_code(const std::exception& e, const char* code) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    return aws_error && aws_error->code() == code;
}

bool is_ipv6(const std::string& range) { return range.find(':') != std::string::npos; }

// The failure of an update, its text ending with what port 443 admits now.
class UpdateFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Kind { connect, revoke };

using Steady = std::chrono::steady_clock;

// Every range of `wanted` is on `rule`.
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

// One update of one instance's rule: the lease, the journal, the close-then-open pair, the
// read-back and its repairs, and the honest text when something fails.
class Update {
public:
    Update(aws::LightsailClient& client, const std::string& instance, Kind kind,
           const UpdateOptions& options)
        : client_(client), instance_(instance), kind_(kind), options_(options) {}

    ~Update() {
        // Giving the lease back writes nothing of the rule: a cancelled update does it too.
        aws::CancelScope uncancelled(nullptr);
        release_lease(lease_, false);
    }

    void progress(const std::string& text) const {
        if (options_.progress) options_.progress(text);
    }

    // Takes the lease, and learns from the register what the rule is meant to hold.
    void begin() {
        if (!options_.table) return;
        LeaseTake took = take_lease(*options_.table, instance_, lease_, options_.lease);
        if (took.state == LeaseState::busy || took.state == LeaseState::failing)
            fail_untouched(took.why);
        if (took.state == LeaseState::unguarded) {
            without_lease_ = true;
            print_line(std::string("⚠ The register cannot be reached (") + took.why +
                       "): changing the allow-list of " + instance_ + " without a lease");
            return;
        }
        meant_ = took.meant;
        unfinished_ = took.unfinished;
        if (took.pending_until) note_pending(*took.pending_until - options_.lease.landing);
    }

    // The rule the update starts from: what the register says it is meant to hold, with what
    // the rule holds besides. A read that disagrees with the register may lag a write: it is
    // read again after the lag bound, and only ranges both reads show are taken as real.
    PortRule read_before() {
        progress("Reading the allow-list of " + instance_ + "...");
        PortRule first = first_read();
        read_ = first;
        have_read_ = true;
        before_ = first;
        if (!meant_) return before_;
        if (!same_ranges(first, *meant_)) {
            aws::sleep_unless_cancelled(options_.lease.read_lag);
            PortRule second = first_read();
            read_ = second;
            PortRule extras{true, {}, {}, {}};
            for (const auto& c : second.cidrs)
                if (has(first.cidrs, c)) extras.cidrs.push_back(c);
            for (const auto& c : second.ipv6_cidrs)
                if (has(first.ipv6_cidrs, c)) extras.ipv6_cidrs.push_back(c);
            extras.aliases = second.aliases;
            before_ = merged(*meant_, extras);
            if (!holds_all(second, *meant_))
                print_line(std::string("🔧 Restoring the allow-list of ") + instance_ +
                           (unfinished_ ? " that an unfinished change left behind: "
                                        : " as the register records it: ") +
                           format_cidr_list(merged(before_.cidrs, before_.ipv6_cidrs)));
        } else {
            before_ = merged(*meant_, first);
        }
        return before_;
    }

    [[noreturn]] void fail_unchanged(const std::string& why) {
        // Unchanged by this copy, but a closed port is said to be closed.
        UpdateFailed failure(why + "; " +
                             (have_read_ && !read_.present
                                  ? "port 443 of " + instance_ + " is closed"
                                  : "the allow-list of " + instance_ + " is unchanged"));
        if (std::current_exception()) std::throw_with_nested(failure);
        throw failure;
    }

    void set_kind(Kind kind) { kind_ = kind; }

    // Closes the rule and opens it with `target`, then reads it back until it holds every range
    // of `target` and none of `must_not_have`, repairing at most twice. `must_have` are the
    // ranges this update adds.
    void write(const PortRule& target, const Ranges& must_have, const Ranges& must_not_have,
               const RangeChange& change) {
        target_ = target;
        must_have_ = must_have;
        must_not_have_ = must_not_have;
        for (const auto* list : {&target.cidrs, &target.ipv6_cidrs})
            if (list->size() > RULE_RANGE_LIMIT)
                throw UpdateFailed("the allow-list of " + instance_ + " is full (" +
                                   std::to_string(RULE_RANGE_LIMIT) +
                                   " ranges): revoke unused addresses first");
        if (target.cidrs.empty() && target.ipv6_cidrs.empty() && target.aliases.empty())
            throw std::logic_error("refusing to open port 443 for no address");
        aws::begin_write();
        bool still_ours = true;
        try {
            still_ours = write_journal(lease_, target);
        } catch (const std::exception& e) {
            fail_unchanged(e.what());
        }
        if (!still_ours)
            fail_unchanged("another copy of the program took over the allow-list of " + instance_);
        if (options_.before_write) {
            try {
                options_.before_write(change);
            } catch (const std::exception& e) {
                fail_unchanged(e.what());
            }
        }

        progress("Updating the allow-list of " + instance_ + "...");
        meaning_ = target;
        try {
            close(port_info());
        } catch (const std::exception& e) {
            after_close_failed(e);
        }
        try {
            open(target);
        } catch (const std::exception& e) {
            after_open_failed(e);
        }
        verify();
    }

    const PortRule& final_rule() const { return final_; }
    const json& port_states() const { return states_; }
    bool without_lease() const { return without_lease_; }
    // How long requests of this update may still be carried out; zero when none can.
    std::chrono::milliseconds pending_for() const {
        if (!pending_since_) return std::chrono::milliseconds(0);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *pending_since_ + options_.lease.landing - Steady::now());
        return std::max(left, std::chrono::milliseconds(0));
    }

    // Gives the lease back once nothing written can be wrong: a final read holds everything
    // the update means to leave and no request of it can still land.
    void end(const std::optional<PortRule>& now) {
        if (!lease_.table) return;
        const auto hold = pending_for();
        if (hold.count() > 0)
            leave_lease(lease_, meaning_, hold);
        else if (now && holds_all(*now, meaning_))
            finish_lease(lease_, meaning_);
        else
            leave_lease(lease_, meaning_, std::chrono::milliseconds(0));
    }

private:
    PortRule first_read() {
        try {
            states_ = client_.get_instance_port_states(instance_);
            return rule_of_port_states(states_);
        } catch (const std::exception& e) {
            print_line(std::string("Error fetching current CIDRs: ") + e.what());
            print_trace("get_current_cidrs", e);
            if (is_code(e, "NotFoundException")) throw;  // the instance is gone
            std::throw_with_nested(UpdateFailed(std::string(e.what()) + "; the allow-list of " +
                                                instance_ + " is unchanged"));
        }
    }

    // Nothing was written: the text says what port 443 admits now all the same.
    [[noreturn]] void fail_untouched(const std::string& why) {
        std::optional<PortRule> now = try_read();
        std::string admits;
        if (!now)
            admits = "what port 443 of " + instance_ + " admits now could not be read";
        else if (!now->present)
            admits = "port 443 of " + instance_ + " is closed";
        else
            admits = "the allow-list of " + instance_ + " is unchanged";
        throw UpdateFailed(why + "; " + admits);
    }

    void close(const json& info) {
        try {
            client_.close_instance_public_ports(instance_, info);
        } catch (...) {
            note_stray(true);
            throw;
        }
        note_stray(true);
    }

    void open(const PortRule& rule) {
        try {
            client_.open_instance_public_ports(instance_, port_info(&rule));
        } catch (...) {
            note_stray(false);
            throw;
        }
        note_stray(false);
    }

    // A write whose attempt got no answer may still be carried out later: a Close after our
    // Open, an Open after the next copy's change.
    void note_stray(bool is_close) {
        const auto& stats = client_.transport().last_call();
        if (!stats.unanswered_since) return;
        note_pending(*stats.unanswered_since);
        if (is_close && !stray_close_) stray_close_ = stats.unanswered_since;
        if (!is_close && !stray_open_) stray_open_ = stats.unanswered_since;
    }

    void note_pending(Steady::time_point sent) {
        if (!pending_since_ || sent < *pending_since_) pending_since_ = sent;
    }

    std::optional<PortRule> try_read() {
        try {
            json states = client_.get_instance_port_states(instance_);
            PortRule rule = rule_of_port_states(states);
            states_ = std::move(states);
            return rule;
        } catch (const std::exception& e) {
            print_line(std::string("❌ Reading back the allow-list of ") + instance_ +
                       " failed: " + e.what());
            return std::nullopt;
        }
    }

    bool satisfied(const PortRule& rule) const {
        if (!holds_all(rule, target_)) return false;
        for (const auto& c : must_not_have_)
            if (rule_has(rule, c)) return false;
        return true;
    }

    // What port 443 admits now, as the last sentence of a failure.
    std::string admits(const std::optional<PortRule>& rule) const {
        if (!rule) return "what port 443 of " + instance_ + " admits now could not be read";
        if (!rule->present) return "port 443 of " + instance_ + " is closed";
        if (!wrote_ && covers(*rule, read_))
            return "the allow-list of " + instance_ + " is unchanged";
        if (kind_ == Kind::connect) {
            bool mine = !must_have_.empty() && rule_has(*rule, must_have_.front());
            if (mine) return "your address is on the allow-list of " + instance_;
            if (covers(*rule, before_)) {
                return wrote_ ? "previous allow-list restored; your address is not on it"
                              : "the allow-list of " + instance_ + " is unchanged";
            }
            return "your address is not on the allow-list of " + instance_ + ", which now holds " +
                   format_cidr_list(merged(rule->cidrs, rule->ipv6_cidrs));
        }
        bool gone = !must_not_have_.empty() && !rule_has(*rule, must_not_have_.front());
        if (gone) return "the address is off the allow-list of " + instance_;
        if (covers(*rule, before_))
            return wrote_ ? "previous allow-list restored; the address is still on it"
                          : "the allow-list of " + instance_ + " is unchanged";
        return "the address is still on the allow-list of " + instance_;
    }

    // The pending requests, as a sentence a failure ends with.
    std::string pending_text() const {
        const auto left = pending_for();
        if (left.count() <= 0) return "";
        return "; a request that got no answer may still change it for up to " +
               std::to_string((left.count() + 999) / 1000) + " s";
    }

    [[noreturn]] void fail(const std::exception& e, const std::optional<PortRule>& now) {
        end(now);
        UpdateFailed failure(std::string(e.what()) + "; " + admits(now) + pending_text());
        if (std::current_exception()) std::throw_with_nested(failure);
        throw failure;
    }

    // The Close failed, but it may have taken effect (its answers lost): then the rule is
    // reopened with the list the update started from.
    [[noreturn]] void after_close_failed(const std::exception& e) {
        meaning_ = before_;
        settle();
        std::optional<PortRule> now = try_read();
        if (now && covers(*now, read_)) fail(e, now);
        if (now && !is_code(e, "OperationFailureException")) {
            wrote_ = true;
            print_line(std::string("🔧 Repairing the allow-list of ") + instance_ +
                       ": the failed Close took effect; reopening it with " +
                       format_cidr_list(merged(before_.cidrs, before_.ipv6_cidrs)));
            try {
                open(merged(before_, *now));
                now = try_read();
            } catch (const std::exception& restore_failure) {
                print_line(std::string("❌ Restoring the allow-list of ") + instance_ +
                           " failed: " + restore_failure.what());
                now = try_read();
            }
        }
        fail(e, now);
    }

    // The Open failed. One that got no answer may still be carried out: the read-back decides,
    // and repairs towards the target. One refused is undone: the previous list is put back.
    void after_open_failed(const std::exception& e) {
        wrote_ = true;
        if (stray_open_ && !is_code(e, "OperationFailureException")) return;  // verify() decides
        meaning_ = before_;
        std::optional<PortRule> now = try_read();
        if (now && satisfied(*now)) {
            meaning_ = target_;
            return;  // carried out, its answer lost
        }
        if (now && !is_code(e, "OperationFailureException") && before_.present) {
            try {
                open(merged(before_, *now));
            } catch (const std::exception& restore_failure) {
                print_line(std::string("❌ Restoring the allow-list of ") + instance_ +
                           " failed: " + restore_failure.what());
            }
            now = try_read();
        }
        fail(e, now);
    }

    // A write that got no answer is watched for as long as the window waited before (a few
    // times the wait we gave it); one landing later is repaired by the next writer.
    void settle() {
        std::optional<Steady::time_point> first;
        for (const auto& t : {stray_close_, stray_open_})
            if (t && (!first || *t < *first)) first = t;
        stray_close_.reset();
        stray_open_.reset();
        if (!first) return;
        const auto left = *first + 3 * client_.transport().request_timeout() - Steady::now();
        if (left > Steady::duration::zero())
            aws::sleep_unless_cancelled(std::chrono::ceil<std::chrono::milliseconds>(left));
    }

    // The rule read back; one that disagrees is read again after the lag bound.
    std::optional<PortRule> read_back() {
        std::optional<PortRule> now;
        for (int reads = 0; reads < 2; ++reads) {
            if (reads) aws::sleep_unless_cancelled(options_.lease.read_lag);
            try {
                json states = client_.get_instance_port_states(instance_);
                now = rule_of_port_states(states);
                states_ = std::move(states);
            } catch (const std::exception& e) {
                fail(e, std::nullopt);
            }
            if (satisfied(*now)) break;
        }
        return now;
    }

    void verify() {
        for (int repairs = 0;; ++repairs) {
            settle();
            std::optional<PortRule> now = read_back();
            if (satisfied(*now)) {
                meaning_ = target_;
                final_ = *now;
                end(now);
                return;
            }
            if (repairs == 2)
                fail(std::runtime_error("the allow-list of " + instance_ +
                                        " did not keep the change after 2 repairs"),
                     now);
            try {
                repair(*now);
            } catch (const std::exception& e) {
                fail(e, try_read());
            }
        }
    }

    void repair(const PortRule& now) {
        meaning_ = target_;
        if (!now.present) {
            print_line(std::string("🔧 Repairing the allow-list of ") + instance_ +
                       ": the rule is gone; opening it again with " +
                       format_cidr_list(merged(target_.cidrs, target_.ipv6_cidrs)));
            open(target_);
            return;
        }
        Ranges missing, unwanted;
        for (const auto* list : {&target_.cidrs, &target_.ipv6_cidrs})
            for (const auto& c : *list)
                if (!rule_has(now, c)) missing.push_back(c);
        for (const auto& c : must_not_have_)
            if (rule_has(now, c)) unwanted.push_back(c);
        if (!missing.empty()) {
            print_line(std::string("🔧 Repairing the allow-list of ") + instance_ + ": " +
                       format_cidr_list(missing) + " missing; adding it to what is there");
            PortRule adds;
            for (const auto& c : missing) (is_ipv6(c) ? adds.ipv6_cidrs : adds.cidrs).push_back(c);
            open(merged(now, adds));
        }
        if (!unwanted.empty()) {
            print_line(std::string("🔧 Repairing the allow-list of ") + instance_ + ": " +
                       format_cidr_list(unwanted) + " still there; closing it alone");
            PortRule drops{true, {}, {}, {}};
            for (const auto& c : unwanted)
                (is_ipv6(c) ? drops.ipv6_cidrs : drops.cidrs).push_back(c);
            close(port_info(&drops));
        }
    }

    aws::LightsailClient& client_;
    const std::string& instance_;
    Kind kind_;
    const UpdateOptions& options_;
    Lease lease_;
    std::optional<PortRule> meant_;  // what the register says the rule is meant to hold
    bool unfinished_ = false;
    PortRule read_;     // the rule as last read before writing
    PortRule before_;   // where the update starts
    PortRule meaning_;  // what the update means to leave, as far as it got
    PortRule target_, final_;
    Ranges must_have_, must_not_have_;
    json states_;  // the last whole GetInstancePortStates answer
    bool have_read_ = false;
    bool wrote_ = false;
    bool without_lease_ = false;
    std::optional<Steady::time_point> stray_close_, stray_open_, pending_since_;
};

}  // namespace

bool is_ipv6_cidr(std::string_view text) {
    auto slash = text.find('/');
    std::string_view addr = text.substr(0, slash);
    if (slash != std::string_view::npos) {
        std::string_view prefix = text.substr(slash + 1);
        if (prefix.empty() || prefix.size() > 3) return false;
        int bits = 0;
        for (char c : prefix) {
            if (c < '0' || c > '9') return false;
            bits = bits * 10 + (c - '0');
        }
        if (bits > 128 || (prefix.size() > 1 && prefix[0] == '0')) return false;
    }
    // Groups of 1-4 hex digits, at most one "::", an IPv4 tail allowed in place of two groups.
    int groups = 0;
    bool gap = false;
    size_t i = 0;
    if (addr.substr(0, 2) == "::") {
        gap = true;
        i = 2;
    } else if (!addr.empty() && addr[0] == ':') {
        return false;
    }
    while (i < addr.size()) {
        size_t end = addr.find(':', i);
        std::string_view group = addr.substr(i, end == std::string_view::npos ? end : end - i);
        if (group.find('.') != std::string_view::npos) {
            int parts = 0, value = -1;
            for (char c : group) {
                if (c == '.') {
                    if (value < 0) return false;
                    ++parts;
                    value = -1;
                } else if (c >= '0' && c <= '9') {
                    if (value == 0) return false;  // no leading zeros
                    value = (value < 0 ? 0 : value * 10) + (c - '0');
                    if (value > 255) return false;
                } else {
                    return false;
                }
            }
            if (parts != 3 || value < 0 || end != std::string_view::npos) return false;
            groups += 2;
            break;
        }
        if (group.empty() || group.size() > 4) return false;
        for (char c : group)
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        ++groups;
        if (end == std::string_view::npos) break;
        i = end + 1;
        if (i < addr.size() && addr[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
        } else if (i == addr.size()) {
            return false;  // a single trailing ':'
        }
    }
    return gap ? groups < 8 : groups == 8;
}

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

PortRule read_rule(aws::LightsailClient& client, const std::string& instance_name) {
    return rule_of_port_states(client.get_instance_port_states(instance_name));
}

std::vector<std::string> get_current_cidrs(aws::LightsailClient& client,
                                           const std::string& instance_name) {
    try {
        return read_rule(client, instance_name).cidrs;
    } catch (const std::exception& e) {
        print_line(std::string("Error fetching current CIDRs: ") + e.what());
        print_trace("get_current_cidrs", e);
        throw;
    }
}

std::string format_cidr_list(const std::vector<std::string>& cidrs) {
    std::string out = "[";
    for (size_t i = 0; i < cidrs.size(); ++i) {
        if (i) out += ", ";
        out += "'" + cidrs[i] + "'";
    }
    return out + "]";
}

std::vector<std::string> cidrs_without(const std::vector<std::string>& current,
                                       const std::string& target_cidr, bool* used_fallback) {
    std::vector<std::string> updated;
    for (const auto& c : current)
        if (c != target_cidr) updated.push_back(c);
    if (used_fallback) *used_fallback = updated.empty();
    // The rule is never reopened with an empty list.
    if (updated.empty()) updated.push_back(fallback_ip);
    return updated;
}

std::vector<std::string> cidrs_with(const std::vector<std::string>& current,
                                    const std::string& new_cidr) {
    std::vector<std::string> updated;
    for (const auto& c : current)
        if (c != OPEN_TO_ALL && !has(updated, c)) updated.push_back(c);
    if (!has(updated, new_cidr)) updated.push_back(new_cidr);
    return updated;
}

json port_info(const PortRule* ranges) {
    json info = {{"fromPort", VPN_PORT}, {"toPort", VPN_PORT}, {"protocol", VPN_PROTOCOL}};
    if (!ranges) return info;
    info["cidrs"] = ranges->cidrs;
    if (!ranges->ipv6_cidrs.empty()) info["ipv6Cidrs"] = ranges->ipv6_cidrs;
    if (!ranges->aliases.empty()) info["cidrListAliases"] = ranges->aliases;
    return info;
}

namespace {

void drop_from(Ranges& list, const std::string& c) {
    list.erase(std::remove(list.begin(), list.end(), c), list.end());
}

Ranges deduplicated(const Ranges& list) { return merged(list, Ranges{}); }

// The rule an update opens: `before` with the change made, never empty.
PortRule target_of(const PortRule& before, const RangeChange& change) {
    PortRule target = before;
    target.present = true;
    if (!change.add.empty()) {
        // An address of one's own replaces "open to everyone".
        target.cidrs = deduplicated(target.cidrs);
        drop_from(target.cidrs, OPEN_TO_ALL);
    }
    for (const auto& c : change.add) {
        Ranges& list = is_ipv6(c) ? target.ipv6_cidrs : target.cidrs;
        if (!has(list, c)) list.push_back(c);
    }
    Ranges gone_v4;
    for (const auto& c : change.remove) {
        if (is_ipv6(c)) {
            drop_from(target.ipv6_cidrs, c);
        } else {
            drop_from(target.cidrs, c);
            gone_v4.push_back(c);
        }
    }
    // The rule is never reopened with an empty list.
    if (!gone_v4.empty() && target.cidrs.empty()) {
        std::string names;
        for (const auto& c : gone_v4) names += (names.empty() ? "" : ", ") + c;
        print_line(std::string("⛔ No IPs left after removing ") + names + ", using fallback " +
                   fallback_ip);
        target.cidrs.push_back(fallback_ip);
    } else if (target.cidrs.empty() && target.ipv6_cidrs.empty() && target.aliases.empty()) {
        target.cidrs.push_back(fallback_ip);
    }
    return target;
}

}  // namespace

UpdateResult update_allow_list(aws::LightsailClient& client, const std::string& instance,
                               RangeChange change, const UpdateOptions& options) {
    Update update(client, instance, Kind::revoke, options);
    update.begin();
    PortRule before = update.read_before();
    if (options.plan) {
        try {
            options.plan(before, change);
        } catch (const std::exception& e) {
            update.fail_unchanged(e.what());
        }
    }
    change.add = deduplicated(change.add);
    change.remove = deduplicated(change.remove);
    for (const auto& c : change.add) drop_from(change.remove, c);
    if (!change.add.empty()) {
        update.set_kind(Kind::connect);
        if (has(before.ipv6_cidrs, OPEN_TO_ALL_V6) && !has(change.remove, OPEN_TO_ALL_V6) &&
            options.confirm &&
            options.confirm("Port 443 of " + instance +
                            " is open to every IPv6 address, which bypasses the allow-list; "
                            "close it to IPv6?"))
            change.remove.push_back(OPEN_TO_ALL_V6);
    }
    UpdateResult result;
    result.without_lease = update.without_lease();
    if (change.add.empty() && change.remove.empty()) {
        // Nothing left to change once planned: the rule stays as read.
        result.rule = before;
        result.port_states = update.port_states();
        result.open_to_all_v6 = has(before.ipv6_cidrs, OPEN_TO_ALL_V6);
        return result;
    }
    update.write(target_of(before, change), change.add, change.remove, change);
    result.change = std::move(change);
    result.rule = update.final_rule();
    result.port_states = update.port_states();
    result.open_to_all_v6 = has(result.rule.ipv6_cidrs, OPEN_TO_ALL_V6);
    result.pending = update.pending_for();
    if (result.pending.count() > 0)
        print_line(std::string("⚠ A request to change the allow-list of ") + instance +
                   " got no answer and may still be carried out for up to " +
                   std::to_string((result.pending.count() + 999) / 1000) +
                   " s; until then other copies wait, and the next change repairs it");
    return result;
}

ConnectResult connect_address(aws::LightsailClient& client, const std::string& server_name,
                              const std::string& ip, const UpdateOptions& options) {
    ConnectResult result;
    result.update = update_allow_list(client, server_name, {{ip + "/32"}, {}}, options);
    result.open_to_all_v6 = result.update.open_to_all_v6;
    return result;
}

namespace {

std::string joined(const Ranges& ranges) {
    std::string out;
    for (const auto& c : ranges) out += (out.empty() ? "" : ", ") + c;
    return out;
}

// Revoke and the audit's removal: ranges off the rule. revoke_ip's console lines are the
// program's long-standing ones; the audit's name the ranges.
RevokeResult take_off(aws::LightsailClient& client, const std::string& instance_name,
                      const Ranges& ranges, const UpdateOptions& options, bool revoke_lines) {
    bool read = false;
    try {
        UpdateOptions opts = options;
        opts.plan = [&](const PortRule& start, RangeChange& change) {
            read = true;
            if (revoke_lines)
                print_line(std::string("Current allowed CIDRs on port 443: ") +
                           format_cidr_list(start.cidrs));
            if (options.plan) options.plan(start, change);
        };
        RevokeResult result{RevokeOutcome::changed, {}, {}, {}};
        result.update = update_allow_list(client, instance_name, {{}, ranges}, opts);
        if (revoke_lines)
            print_line(std::string("✅ Successfully updated CIDRs for ") + instance_name + ": " +
                       format_cidr_list(result.update.rule.cidrs));
        else
            print_line(std::string("✅ Removed ") + joined(result.update.change.remove) +
                       " from the allow-list of " + instance_name);
        if (result.update.open_to_all_v6)
            print_line(std::string("⚠ Port 443 of ") + instance_name +
                       " stays open to every IPv6 address (::/0)");
        return result;
    } catch (const std::exception& e) {
        const char* where = revoke_lines ? "revoke_ip" : "remove_range";
        FailureDetails details = describe_failure(where, e);
        if (revoke_lines)
            print_line(std::string("❌ Error in revoke_ip: ") + e.what() + console_extras(details));
        else
            print_line(std::string("❌ Error removing ") + joined(ranges) + " from " +
                       instance_name + ": " + e.what() + console_extras(details));
        print_trace(where, e);
        // Only the first read can tell that the instance is gone: a NotFound later leaves the
        // address where it was (or restored), so its record must stay.
        return {!read && is_code(e, "NotFoundException") ? RevokeOutcome::instance_gone
                                                         : RevokeOutcome::failed,
                e.what(),
                std::move(details),
                {}};
    }
}

UpdateOptions options_of(RecordTable* table, const Progress& progress) {
    UpdateOptions options;
    options.table = table;
    options.progress = progress;
    return options;
}

}  // namespace

RevokeResult remove_range(aws::LightsailClient& client, const std::string& instance_name,
                          const std::string& range, const UpdateOptions& options) {
    return take_off(client, instance_name, {range}, options, false);
}

RevokeResult remove_range(aws::LightsailClient& client, RecordTable* table,
                          const std::string& instance_name, const std::string& range,
                          const Progress& progress) {
    return remove_range(client, instance_name, range, options_of(table, progress));
}

RevokeResult remove_ranges(aws::LightsailClient& client, const std::string& instance_name,
                           const std::vector<std::string>& ranges, const UpdateOptions& options) {
    return take_off(client, instance_name, ranges, options, false);
}

RevokeResult remove_ranges(aws::LightsailClient& client, RecordTable* table,
                           const std::string& instance_name, const std::vector<std::string>& ranges,
                           const Progress& progress) {
    return remove_ranges(client, instance_name, ranges, options_of(table, progress));
}

RevokeResult revoke_ip(aws::LightsailClient& client, const std::string& instance_name,
                       const std::string& ip, const UpdateOptions& options) {
    print_line(std::string("\n🔹 Starting revoke_ip for instance '") + instance_name + "' and IP '" +
               ip + "'");
    print_line("✅ Connected to Lightsail client");
    return take_off(client, instance_name, {ip + "/32"}, options, true);
}

RevokeResult revoke_ip(aws::LightsailClient& client, RecordTable* table,
                       const std::string& instance_name, const std::string& ip,
                       const Progress& progress) {
    return revoke_ip(client, instance_name, ip, options_of(table, progress));
}

}  // namespace zolt
