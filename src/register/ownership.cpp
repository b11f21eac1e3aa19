#include "register/ownership.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include "app/diagnostics.h"
#include "app/failure.h"
#include "aws/cancel.h"
#include "aws/dynamodb.h"
#include "aws/https.h"
#include "aws/json_rpc.h"
#include "aws/text.h"
#include "firewall/audit.h"
#include "firewall/lease.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "register/claims.h"

namespace zolt {

namespace {

std::vector<VpnUserRecord> records_of(std::vector<VpnUserRecord> records,
                                      const std::string& server) {
    std::erase_if(records, [&](const VpnUserRecord& r) { return r.server != server; });
    return records;
}

void print_bad_connected_ips(const std::vector<VpnUserRecord>& records) {
    for (const auto& r : records)
        if (has_bad_connected_ip(r)) print_line(bad_connected_ip_line(r));
}

// Both sides of the rule: a claim may be an IPv6 address.
std::vector<std::string> ranges_of(const PortRule& rule) {
    std::vector<std::string> all = rule.cidrs;
    all.insert(all.end(), rule.ipv6_cidrs.begin(), rule.ipv6_cidrs.end());
    return all;
}

// What the person pressing Connect should know when it closed "open to everyone": people
// registered from elsewhere are no longer admitted.
std::string open_to_all_removed(const std::string& server, bool v4, bool v6, bool v6_stays) {
    if (!v4 && !v6) return {};
    const std::string what = v4 && v6 ? std::string(OPEN_TO_ALL) + " and " + OPEN_TO_ALL_V6
                             : v4     ? std::string(OPEN_TO_ALL)
                                      : std::string(OPEN_TO_ALL_V6);
    // With ::/0 left on, every IPv6 address still gets in.
    const std::string whom = v6_stays ? "every IPv4 address" : "everyone";
    return "; " + what + " removed (" + server + " no longer admits " + whom + ")";
}

// The register's records of the server, read beside the update's first read of the rule through
// a client of its own (the update goes on with the table's); the run's kept connections give it
// an idle connection when there is one. With `two_writes_next` (a Connect's write-ahead goes
// beside its journal), it opens a second connection to the register while fewer than two are
// open: opened now it costs no more waiting than opened for the writes, and none while the read
// waits for a new connection to Lightsail, as the first Connect of a run does.
struct RegisterRead {
    std::vector<VpnUserRecord> records;
    std::optional<std::string> failure;
    std::exception_ptr cause;
};

std::function<void()> read_register_beside(RecordTable& table, const std::string& server,
                                           RegisterRead& into, bool two_writes_next = false) {
    return [&table, &server, &into, two_writes_next,
            config = table.dynamo().transport().config()]() mutable {
        into = RegisterRead{};
        try {
            config.own_connection = two_writes_next && config.kept_connections &&
                                    config.kept_connections->open("dynamodb") < 2;
            aws::DynamoDbClient dynamo(config);
            RecordTable own(dynamo, table.name());
            into.records = records_of(own.read_all_records(), server);
        } catch (const std::exception& e) {
            into.failure = e.what();
            into.cause = std::current_exception();
        }
    };
}

}  // namespace

ConnectOutcome connect_replacing(aws::LightsailClient& client, RecordTable* table,
                                 const std::filesystem::path& registrations, const std::string& key,
                                 const std::string& ip, UpdateOptions options) {
    return connect_replacing(
        client, table, registrations, key, [&ip] { return ip; }, std::move(options));
}

ConnectOutcome connect_replacing(aws::LightsailClient& client, RecordTable* table,
                                 const std::filesystem::path& registrations, const std::string& key,
                                 const std::function<std::string()>& address,
                                 UpdateOptions options) {
    const std::string server = split_instance_key(key).first;
    std::string ip, cidr;
    std::vector<std::string> ids;
    std::string unusable;  // why this machine's registrations cannot be used
    {
        RegistrationsRead read = load_registrations(registrations);
        if (!read.problem.empty()) {
            unusable = platform::path_text(registrations.filename()) + " cannot be read (" +
                       read.problem + "; " + set_aside_registrations(registrations) + ")";
        } else if (auto it = read.ids.find(key); it != read.ids.end()) {
            ids = it->second;
        }
    }

    ConnectPlan plan;
    bool wrote_ahead = false;
    bool open_v4 = false, open_v6 = false;  // what of "open to everyone" the update started with
    // What this Connect adds is recorded as the registration's, or as a copy's without one: a
    // colleague's later replace then keeps it.
    options.adder = unusable.empty() && !ids.empty() ? ids.back() : ADDED_WITHOUT_REGISTRATION;
    RegisterRead read;
    const bool reads_register = unusable.empty() && table && !ids.empty();
    if (reads_register) options.beside_read = read_register_beside(*table, server, read, true);
    std::optional<std::chrono::milliseconds> clock_offset;  // the services' clock, for the record
    // Looked up while the lease is taken; nothing goes to Lightsail when the lookup fails.
    options.after_lease = [&] {
        ip = address();
        cidr = ip + "/32";
    };
    options.plan = [&](const PortRule& start, const AddedBy& added_by, RangeChange& change) {
        plan = ConnectPlan{};
        change.add.push_back(cidr);
        open_v4 = open_v4 || contains(start.cidrs, OPEN_TO_ALL);
        open_v6 = open_v6 || contains(start.ipv6_cidrs, OPEN_TO_ALL_V6);
        if (!unusable.empty() || !table) {
            plan.no_registration = unusable.empty() ? "no register" : unusable;
        } else if (ids.empty()) {
            plan.no_registration = "this machine has no registration for " + server;
        } else {
            const std::vector<VpnUserRecord>& records = read.records;
            if (read.failure)
                plan.no_registration = "the register cannot be read: " + *read.failure;
            clock_offset = table->dynamo().transport().service_clock_offset();
            if (plan.no_registration.empty()) {
                plan = plan_connect(records, server, ids, ip, ranges_of(start), added_by);
                print_bad_connected_ips(records);
                if (!plan.record) {
                    // Only a Revoke deletes a record: this person was revoked, perhaps while this
                    // Connect waited for the lease. The id means nothing any more.
                    try {
                        forget_registration(registrations, key, ids.back());
                    } catch (const std::exception& e) {
                        print_line(std::string("⚠ Could not drop the registration ") + ids.back() +
                                   " from " + platform::path_text(registrations) + ": " + e.what());
                    }
                    throw std::runtime_error("the registration of this machine for " + server +
                                             " was revoked (its record " + ids.back() +
                                             " is gone from the register), so " + ip +
                                             " was not added");
                }
            }
        }
        for (const auto& line : plan_lines(plan, server, ip)) print_line(line);
        for (const auto& old : plan.replaced) change.remove.push_back(address_range(old));
    };
    options.before_write = [&](const RangeChange&) {
        if (!plan.record) return;
        const VpnUserRecord& r = *plan.record;
        try {
            // By the services' clock: ages are judged by it, whatever this machine's clock says.
            // A client of its own: the update writes its journal meanwhile.
            aws::DynamoDbClient dynamo(table->dynamo().transport().config());
            RecordTable own(dynamo, table->name());
            const std::int64_t now_ms =
                unix_millis_now() + (clock_offset ? clock_offset->count() : 0);
            own.record_connection(r.id, ip, joined(plan.replaced, ","), now_ms / 1000);
        } catch (const RecordGone&) {
            throw std::runtime_error("the registration of " + r.userName + " on " + server +
                                     " was deleted by another copy of the program meanwhile, "
                                     "so " +
                                     ip + " was not added");
        } catch (const std::exception& e) {
            throw std::runtime_error("the register did not take the new address of " + r.userName +
                                     " (" + e.what() + "), so " + ip + " was not added");
        }
        wrote_ahead = true;
    };

    ConnectOutcome out;
    out.update = update_allow_list(client, server, {}, options);
    out.replaced = plan.replaced;
    if (wrote_ahead) {
        // The replaced addresses are off the list: the record stops claiming them. Conditional,
        // so it also tells whether the record is still there.
        out.record_id = plan.record->id;
        try {
            table->finish_connection(plan.record->id);
        } catch (const RecordGone&) {
            // Revoked while this update ran (by a copy that deleted it without the lease): the
            // new address is claimed by nobody, and the revoked person must not keep it.
            out.update.lease_back.reset();  // the removal takes the lease again
            print_line("⚠ The record of " + plan.record->userName + " on " + server +
                       " was deleted meanwhile by another copy: taking " + ip + " off again");
            RevokeResult undo = remove_range(client, table, server, cidr, options.progress);
            throw std::runtime_error(
                "the registration of " + plan.record->userName + " on " + server +
                " was revoked meanwhile by another copy of the program; " +
                (undo.outcome == RevokeOutcome::changed
                     ? ip + " is off the allow-list again"
                     : ip + " may still be on the allow-list (" + undo.error + ")"));
        } catch (const std::exception& e) {
            if (plan.replaced.empty())
                print_line("⚠ Could not check the record of " + plan.record->userName + " on " +
                           server + " after the change (" + e.what() + ")");
            else
                print_line("⚠ The record of " + plan.record->userName + " still names " +
                           joined(plan.replaced, ", ") + " as replaced addresses (" + e.what() +
                           "); they are off the allow-list");
        }
    }
    out.text = "✅ Connected: " + server + " (" + ip + ")";
    if (!plan.replaced.empty()) out.text += "; replaced " + joined(plan.replaced, ", ");
    out.text +=
        open_to_all_removed(server, open_v4 && !contains(out.update.rule.cidrs, OPEN_TO_ALL),
                            open_v6 && !out.update.open_to_all_v6, out.update.open_to_all_v6);
    if (out.update.open_to_all_v6) out.text += " ⚠ still open to all IPv6";
    if (out.update.without_lease) out.text += " ⚠ without the lease";
    return out;
}

RevokeOwnedOutcome revoke_owned(aws::LightsailClient& client, RecordTable& table,
                                const std::string& record_id, const std::string& server,
                                const std::string& shown_ip, const Progress& progress,
                                bool give_back_later) {
    RevokePlan plan;
    std::string unreadable;  // why the register could not be read under the lease
    RevokeOwnedOutcome out;
    std::vector<std::string> still_listed;  // addresses of the record the rule still holds
    std::optional<std::string> delete_failure;
    auto delete_record = [&] {
        // When the update wrote nothing (the instance is gone, or nothing of the record was on
        // the list), the delete is the first write.
        aws::begin_write();
        try {
            table.delete_record(record_id);
            out.deleted = true;
        } catch (const std::exception& e) {
            out.details = describe_failure("revoke_record", e);
            print_line(std::string("Error revoke_record: ") + e.what() +
                       console_extras(out.details));
            print_trace("revoke_record", e);
            delete_failure = e.what();
        }
    };
    UpdateOptions options;
    options.table = &table;
    options.progress = progress;
    options.give_back_later = give_back_later;
    RegisterRead read;
    options.beside_read = read_register_beside(table, server, read);
    options.plan = [&](const PortRule&, const AddedBy&, RangeChange& change) {
        VpnUserRecord record;
        const std::vector<VpnUserRecord>& records = read.records;
        if (read.failure) {
            unreadable = *read.failure;
            print_line("⚠ The register cannot be read (" + *read.failure + "): taking " + shown_ip +
                       " off the allow-list of " + server + " alone");
        }
        auto it = std::find_if(records.begin(), records.end(),
                               [&](const VpnUserRecord& r) { return r.id == record_id; });
        if (it != records.end()) {
            record = *it;
            print_bad_connected_ips({record});
        } else {
            record.id = record_id;
            record.server = server;
            record.ip = shown_ip;
        }
        plan = plan_revoke(records, record);
        for (const auto& k : plan.kept)
            print_line("📌 Keeping " + k.ip + " on " + server + ": " + k.reason);
        change.remove.clear();
        for (const auto& ip : plan.remove) change.remove.push_back(address_range(ip));
    };
    // The record goes while the lease is still held: a Connect of another copy, which plans
    // under the same lease, never counts a claim that is about to vanish (it would keep an
    // address "also registered for" the revoked person, and nobody would claim it after).
    options.before_release = [&](const PortRule& now) {
        // A register that could not even be read would keep the window waiting once more.
        if (!unreadable.empty()) return;
        // Deleting the record while one of its addresses stays on the list would tell the user
        // that access is gone when it is not, and lose the only trace of it.
        for (const auto& ip : plan.remove)
            if (rule_has(now, address_range(ip))) still_listed.push_back(ip);
        if (still_listed.empty()) delete_record();
    };
    RevokeResult result = revoke_ip(client, server, shown_ip, options);
    out.outcome = result.outcome;
    out.lease_back = result.update.lease_back;
    if (result.outcome == RevokeOutcome::failed) {
        out.text = result.error;
        out.details = std::move(result.details);
        return out;
    }
    const char* stays = result.outcome == RevokeOutcome::changed
                            ? "the address is off the allow-list but its record stays in the "
                              "register"
                            : "the instance is gone but its record stays in the register";
    if (!unreadable.empty()) {
        out.text = "the register cannot be reached (" + unreadable + "); " + stays;
        print_line("Error revoke_record: " + out.text);
        return out;
    }
    if (!still_listed.empty()) {
        out.text = joined(still_listed, ", ") + " is still on the allow-list of " + server +
                   ", so the record stays in the register";
        print_line("Error revoke_record: " + out.text);
        return out;
    }
    // The instance is gone: no list to plan against, the record goes now.
    if (result.outcome == RevokeOutcome::instance_gone) delete_record();
    if (delete_failure) {
        out.text = *delete_failure + "; " + stays;
        return out;
    }
    out.text = "⛔ Revoked " + server + " - " + shown_ip;
    // The kept address is named when it is not the one the row shows (the registration's).
    for (const auto& k : plan.kept)
        out.text += k.ip == shown_ip ? " (address kept: " + k.reason + ")"
                                     : " (address " + k.ip + " kept: " + k.reason + ")";
    if (result.outcome == RevokeOutcome::changed) {
        std::vector<std::string> whys;
        for (const auto& ip : plan.remove) {
            const std::string why = still_reachable(result.update.port_states, ip);
            if (!why.empty() && std::find(whys.begin(), whys.end(), why) == whys.end())
                whys.push_back(why);
        }
        if (!whys.empty()) out.text += " ⚠ still reachable: " + joined(whys, "; ");
    }
    return out;
}

RevokeResult remove_stale(aws::LightsailClient& client, RecordTable& table,
                          const std::string& server, const std::vector<std::string>& ranges,
                          int stale_days, const Progress& progress) {
    UpdateOptions options;
    options.table = &table;
    options.progress = progress;
    RegisterRead read;
    options.beside_read = read_register_beside(table, server, read);
    options.plan = [&](const PortRule&, const AddedBy&, RangeChange& change) {
        // Someone may have connected since the audit was read.
        if (read.cause) std::rethrow_exception(read.cause);
        const auto& records = read.records;
        // Ages by the services' clock, which every copy writes connectedAt by.
        const std::int64_t now = service_now_ms(table) / 1000;
        for (const auto& r : records)
            if (auto line = future_time_line(r, now); !line.empty()) print_line(line);
        std::erase_if(change.remove, [&](const std::string& range) {
            for (const auto& r : records) {
                if (is_stale(r, now, stale_days)) continue;
                for (const auto& ip : claims(r)) {
                    if (address_range(ip) != range) continue;
                    print_line("📌 Keeping " + range + " on " + server + ": " + r.userName +
                               " connected recently");
                    return true;
                }
            }
            return false;
        });
    };
    return remove_ranges(client, server, ranges, options);
}

}  // namespace zolt
