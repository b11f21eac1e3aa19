#include "firewall/revoke.h"

#include <functional>

#include "app/diagnostics.h"
#include "aws/error.h"
#include "aws/text.h"

namespace zolt {

namespace {

// What an action prints around its update: when the rule is read, when it is done, and when it
// failed. `trace` names the action in the trace of a failure.
struct Lines {
    const char* trace;
    std::function<void(const PortRule& start)> read;
    std::function<void(const UpdateResult& done)> done;
    std::function<void(const std::exception& e, const FailureDetails& details)> failed;
};

RevokeResult take_off(aws::LightsailClient& client, const std::string& instance_name,
                      const Ranges& ranges, const UpdateOptions& options, const Lines& lines) {
    bool read = false;
    try {
        UpdateOptions opts = options;
        opts.plan = [&](const PortRule& start, const AddedBy& added_by, RangeChange& change) {
            read = true;
            if (lines.read) lines.read(start);
            if (options.plan) options.plan(start, added_by, change);
        };
        RevokeResult result{RevokeOutcome::changed, {}, {}, {}};
        result.update = update_allow_list(client, instance_name, {{}, ranges}, opts);
        lines.done(result.update);
        if (result.update.open_to_all_v6)
            print_line(std::string("⚠ Port 443 of ") + instance_name +
                       " stays open to every IPv6 address (::/0)");
        return result;
    } catch (const std::exception& e) {
        FailureDetails details = describe_failure(lines.trace, e);
        lines.failed(e, details);
        print_trace(lines.trace, e);
        // Only the first read can tell that the instance is gone: a NotFound later leaves the
        // address where it was (or restored), so its record must stay.
        return {!read && aws::is_code(e, "NotFoundException") ? RevokeOutcome::instance_gone
                                                              : RevokeOutcome::failed,
                e.what(),
                std::move(details),
                {}};
    }
}

// The audit's removals name the ranges.
RevokeResult take_off_ranges(aws::LightsailClient& client, const std::string& instance_name,
                             const Ranges& ranges, const UpdateOptions& options) {
    Lines lines;
    lines.trace = "remove_range";
    lines.done = [&](const UpdateResult& done) {
        if (done.change.remove.empty())
            print_line("📌 Nothing was removed from the allow-list of " + instance_name);
        else
            print_line("✅ Removed " + joined(done.change.remove, ", ") +
                       " from the allow-list of " + instance_name);
    };
    lines.failed = [&](const std::exception& e, const FailureDetails& details) {
        print_line("❌ Error removing " + joined(ranges, ", ") + " from " + instance_name + ": " +
                   e.what() + console_extras(details));
    };
    return take_off(client, instance_name, ranges, options, lines);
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
    return take_off_ranges(client, instance_name, {range}, options);
}

RevokeResult remove_range(aws::LightsailClient& client, RecordTable* table,
                          const std::string& instance_name, const std::string& range,
                          const Progress& progress) {
    return remove_range(client, instance_name, range, options_of(table, progress));
}

RevokeResult remove_ranges(aws::LightsailClient& client, const std::string& instance_name,
                           const std::vector<std::string>& ranges, const UpdateOptions& options) {
    return take_off_ranges(client, instance_name, ranges, options);
}

RevokeResult remove_ranges(aws::LightsailClient& client, RecordTable* table,
                           const std::string& instance_name, const std::vector<std::string>& ranges,
                           const Progress& progress) {
    return remove_ranges(client, instance_name, ranges, options_of(table, progress));
}

// Revoke's console lines are the program's long-standing ones.
RevokeResult revoke_ip(aws::LightsailClient& client, const std::string& instance_name,
                       const std::string& ip, const UpdateOptions& options) {
    print_line("\n🔹 Starting revoke_ip for instance '" + instance_name + "' and IP '" + ip + "'");
    print_line("✅ Connected to Lightsail client");
    Lines lines;
    lines.trace = "revoke_ip";
    lines.read = [](const PortRule& start) {
        print_line("Current allowed CIDRs on port 443: " + format_cidr_list(start.cidrs));
    };
    lines.done = [&](const UpdateResult& done) {
        print_line("✅ Successfully updated CIDRs for " + instance_name + ": " +
                   format_cidr_list(done.rule.cidrs));
    };
    lines.failed = [](const std::exception& e, const FailureDetails& details) {
        print_line(std::string("❌ Error in revoke_ip: ") + e.what() + console_extras(details));
    };
    return take_off(client, instance_name, {ip + "/32"}, options, lines);
}

RevokeResult revoke_ip(aws::LightsailClient& client, RecordTable* table,
                       const std::string& instance_name, const std::string& ip,
                       const Progress& progress) {
    return revoke_ip(client, instance_name, ip, options_of(table, progress));
}

}  // namespace zolt
