#include "firewall/lease.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/diagnostics.h"
#include "aws/cancel.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "aws/json_rpc.h"
#include "aws/retry.h"
#include "platform/clock.h"
#include "register/records.h"

namespace zolt {

namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

json lease_key(const std::string& instance) {
    return {{"id", aws::attr_string(lease_id(instance))}};
}

// No answer at all: the request went out and no HTTP status came back. A request refused before
// it was sent (a malformed region, no credentials) is no sign of an unreachable register.
bool unreachable(const std::exception& e) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    if (!aws_error || aws_error->http_status() != 0) return false;
    const std::string& c = aws_error->code();
    return c == aws::CONNECTION_ERROR || c == aws::TIMEOUT_ERROR || c == aws::TLS_ERROR ||
           c == aws::NETWORK_ERROR;
}

// A busy or failing register, worth asking again.
bool transient(const std::exception& e) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    if (!aws_error) return false;
    const std::string& c = aws_error->code();
    return aws_error->http_status() >= 500 || c == "ThrottlingException" ||
           c == "ProvisionedThroughputExceededException" || c == "RequestLimitExceeded" ||
           c == "LimitExceededException";
}

std::vector<std::string> texts(const json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& s : v)
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
}

// Only the holder may renew or give back its lease.
json holder_condition(const Lease& lease) {
    return {{"ConditionExpression", "holder = :me"},
            {"ExpressionAttributeValues", {{":me", aws::attr_string(lease.holder)}}}};
}

// This copy's leases left held because requests of theirs may still land: the next update of
// the same instance from this copy takes them back instead of waiting for them.
struct Pending {
    std::string holder;
    Steady::time_point until;
};
std::mutex pending_mutex;
std::map<std::string, Pending> pending_leases;

std::optional<Pending> take_pending(const std::string& instance) {
    std::lock_guard lock(pending_mutex);
    auto it = pending_leases.find(instance);
    if (it == pending_leases.end()) return std::nullopt;
    Pending p = it->second;
    pending_leases.erase(it);
    if (p.until <= Steady::now()) return std::nullopt;
    return p;
}

std::optional<PortRule> rule_attribute(const json& item, const char* name,
                                       const std::string& instance) {
    auto it = item.find(name);
    if (it == item.end()) return std::nullopt;
    auto text = aws::decode_string(*it);
    auto rule = text ? journal_from_text(*text) : std::nullopt;
    if (!rule)
        print_line(std::string(name == std::string("journal")
                                   ? "⚠ The unfinished change of the allow-list of "
                                   : "⚠ The register's record of the allow-list of ") +
                   instance + " left a journal that cannot be read; it is ignored");
    return rule;
}

// addedAt: a map of range to Unix ms, pruned to the ranges of `meant` still within the bound.
json added_at_attribute(Lease& lease, const PortRule& meant, std::int64_t now) {
    for (const auto& r : lease.adds) lease.added_at[r] = now;
    json m = json::object();
    for (const auto& [range, at] : lease.added_at)
        if (rule_has(meant, range) && now - at < lease.timing.put_back.count())
            m[range] = aws::attr_number(at);
    return {{"M", m}};
}

// addedBy: range -> adder -> Unix ms, for the ranges of `meant` however old (whoever added an
// address matters for as long as it is on the rule), the newest few adders of each.
json added_by_attribute(Lease& lease, const PortRule& meant, std::int64_t now) {
    constexpr size_t MAX_ADDERS = 8;
    if (!lease.adder.empty())
        for (const auto& r : lease.adds) lease.added_by[r][lease.adder] = now;
    json m = json::object();
    for (const auto& [range, adders] : lease.added_by) {
        if (!rule_has(meant, range)) continue;
        std::vector<std::pair<std::int64_t, std::string>> newest;
        for (const auto& [adder, at] : adders) newest.emplace_back(at, adder);
        std::sort(newest.rbegin(), newest.rend());
        if (newest.size() > MAX_ADDERS) newest.resize(MAX_ADDERS);
        json a = json::object();
        for (const auto& [at, adder] : newest) a[adder] = aws::attr_number(at);
        m[range] = {{"M", a}};
    }
    return {{"M", m}};
}

// A number attribute ({"N": "..."}).
std::optional<std::int64_t> number_value(const json& v) {
    if (!v.is_object() || !v.contains("N") || !v["N"].is_string()) return std::nullopt;
    try {
        return std::stoll(v["N"].get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Older copies put the item without it: then nobody is known to have added anything.
AddedBy added_by_of(const json& item) {
    AddedBy out;
    auto it = item.find("addedBy");
    if (it == item.end() || !it->is_object() || !it->contains("M") || !(*it)["M"].is_object())
        return out;
    for (const auto& [range, adders] : (*it)["M"].items()) {
        if (!adders.is_object() || !adders.contains("M") || !adders["M"].is_object()) continue;
        for (const auto& [adder, v] : adders["M"].items())
            if (auto at = number_value(v)) out[range][adder] = *at;
    }
    return out;
}

AddedAt added_at_of(const json& item) {
    AddedAt out;
    auto it = item.find("addedAt");
    if (it == item.end() || !it->contains("M") || !(*it)["M"].is_object()) return out;
    for (const auto& [range, v] : (*it)["M"].items())
        if (auto at = number_value(v)) out[range] = *at;
    return out;
}

std::optional<std::int64_t> number_of(const json& item, const char* name) {
    auto it = item.find(name);
    return it == item.end() ? std::nullopt : number_value(*it);
}

}  // namespace

std::string lease_id(const std::string& instance) { return LEASE_ID_PREFIX + instance; }

std::int64_t service_now_ms(RecordTable& table) {
    auto& transport = table.dynamo().transport();
    auto offset = transport.service_clock_offset();
    return unix_millis_now() + (offset ? offset->count() : 0);
}

std::string journal_text(const PortRule& rule) {
    return json{{"present", rule.present},
                {"cidrs", rule.cidrs},
                {"ipv6Cidrs", rule.ipv6_cidrs},
                {"aliases", rule.aliases}}
        .dump();
}

std::optional<PortRule> journal_from_text(const std::string& text) {
    json j = json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("present") || !j["present"].is_boolean()) return std::nullopt;
    PortRule rule;
    rule.present = j["present"].get<bool>();
    rule.cidrs = texts(j.value("cidrs", json()));
    rule.ipv6_cidrs = texts(j.value("ipv6Cidrs", json()));
    rule.aliases = texts(j.value("aliases", json()));
    return rule;
}

LeaseTake take_lease(RecordTable& table, const std::string& instance, Lease& lease,
                     const LeaseTiming& timing, bool repair) {
    lease = Lease{};
    lease.instance = instance;
    lease.timing = timing;
    std::optional<Pending> own = take_pending(instance);
    lease.holder = own ? own->holder : new_record_id();
    const auto give_up_at = Steady::now() + timing.wait;
    std::string failing;
    auto& dynamo = table.dynamo();
    // Expiry is judged by the services' clock; a client that has had no answer yet learns it
    // from one read first.
    if (!dynamo.transport().service_clock_offset()) {
        try {
            dynamo.get_item(table.name(), lease_key(instance));
        } catch (const std::exception& e) {
            if (unreachable(e))
                return {LeaseState::unguarded, e.what(), std::nullopt, false, false, {}};
        }
    }
    while (true) {
        const std::int64_t now = service_now_ms(table);
        // Taken when there is none, or when the one there has expired or cannot be read as a
        // lease (a holder and a numeric expiry), or is this copy's own (its answer lost), or is
        // only watching for requests that may still land. An update, not a put: the register's
        // record of the rule stays on the item.
        json request = {{"UpdateExpression", std::string("SET holder = :me, expiresAt = :exp") +
                                                 (repair ? ", repairing = :me REMOVE watchUntil"
                                                         : " REMOVE watchUntil, repairing")},
                        {"ConditionExpression",
                         "attribute_not_exists(id) OR attribute_not_exists(holder) OR NOT "
                         "attribute_type(expiresAt, :n) OR expiresAt < :now OR holder = :me OR "
                         "attribute_exists(watchUntil)"},
                        {"ExpressionAttributeValues",
                         {{":n", aws::attr_string("N")},
                          {":now", aws::attr_number(now)},
                          {":me", aws::attr_string(lease.holder)},
                          {":exp", aws::attr_number(now + timing.ttl.count())}}},
                        {"ReturnValues", "ALL_OLD"}};
        try {
            json answer = dynamo.update_item(table.name(), lease_key(instance), request);
            lease.table = &table;
            lease.clock_offset_ms = now - unix_millis_now();
            LeaseTake took{LeaseState::held, {}, std::nullopt, false, false, {}};
            if (own) took.pending_until = own->until;
            const json old = answer.value("Attributes", json::object());
            // Another copy's watch taken over: its requests may land until then.
            if (auto until = number_of(old, "watchUntil"); until && *until > now) {
                const auto inherited = Steady::now() + std::chrono::milliseconds(*until - now);
                if (!took.pending_until || *took.pending_until < inherited)
                    took.pending_until = inherited;
            }
            lease.added_at = added_at_of(old);
            lease.added_by = added_by_of(old);
            if (auto journal = rule_attribute(old, "journal", instance)) {
                took.meant = journal;
                took.unfinished = true;
                const auto at = number_of(old, "journalAt");
                // A journal without its time is an earlier version's: finished as it always was.
                took.journal_fresh = !at || now - *at < (timing.landing + timing.put_back).count();
                lease.journal = journal;
                lease.found = journal;
            } else {
                took.meant = rule_attribute(old, "intended", instance);
            }
            return took;
        } catch (const std::exception& e) {
            if (unreachable(e))
                return {LeaseState::unguarded, e.what(), std::nullopt, false, false, {}};
            if (!aws::is_code(e, "ConditionalCheckFailedException")) {
                if (!transient(e)) {
                    // Refused by the register, or before anything was sent (the region).
                    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
                    const bool sent = !aws_error || aws_error->http_status() != 0;
                    LeaseTake refused{
                        LeaseState::failing,
                        sent ? std::string("the register refused the lease (") + e.what() + ")"
                             : std::string(e.what()),
                        std::nullopt,
                        false,
                        false,
                        {}};
                    refused.cause = std::current_exception();
                    return refused;
                }
                failing = e.what();
            } else {
                failing.clear();
            }
        }
        if (Steady::now() + timing.poll > give_up_at) {
            if (!failing.empty())
                return {LeaseState::failing,
                        "the register answers with errors (" + failing + ")",
                        std::nullopt,
                        false,
                        false,
                        {}};
            LeaseTake busy{LeaseState::busy,
                           "another copy of the program is changing the allow-list of " + instance +
                               " right now",
                           std::nullopt,
                           false,
                           false,
                           {}};
            try {
                json item = dynamo.get_item(table.name(), lease_key(instance));
                busy.repairing = item.contains("repairing");
            } catch (const std::exception&) {
            }
            return busy;
        }
        aws::sleep_unless_cancelled(timing.poll);
    }
}

bool write_journal(Lease& lease, const PortRule& meant, const Ranges& adds) {
    if (!lease.table) return true;
    RecordTable& table = *lease.table;
    lease.adds = adds;
    try {
        const std::int64_t now = service_now_ms(table);
        json request = holder_condition(lease);
        request["UpdateExpression"] =
            "SET journal = :j, journalAt = :now, addedAt = :added, addedBy = :by, expiresAt = :exp";
        request["ExpressionAttributeValues"][":j"] = aws::attr_string(journal_text(meant));
        request["ExpressionAttributeValues"][":now"] = aws::attr_number(now);
        request["ExpressionAttributeValues"][":added"] = added_at_attribute(lease, meant, now);
        request["ExpressionAttributeValues"][":by"] = added_by_attribute(lease, meant, now);
        request["ExpressionAttributeValues"][":exp"] =
            aws::attr_number(now + lease.timing.ttl.count());
        table.dynamo().update_item(table.name(), lease_key(lease.instance), request);
        lease.journal = meant;
        lease.journal_written = true;
        return true;
    } catch (const std::exception& e) {
        if (aws::is_code(e, "ConditionalCheckFailedException")) {
            lease.table = nullptr;
            return false;
        }
        throw std::runtime_error(std::string("recording the change in the register failed (") +
                                 e.what() + ")");
    }
}

void finish_lease(Lease& lease, const PortRule& meant) {
    if (!lease.table) return;
    RecordTable& table = *lease.table;
    lease.table = nullptr;
    try {
        json item = lease_key(lease.instance);
        item["intended"] = aws::attr_string(journal_text(meant));
        // Stamped at the end: a read may lag the update's last write from here on.
        const std::int64_t now = service_now_ms(table);
        item["addedAt"] = added_at_attribute(lease, meant, now);
        item["addedBy"] = added_by_attribute(lease, meant, now);
        table.dynamo().put_item(table.name(), item, holder_condition(lease));
    } catch (const std::exception& e) {
        if (!aws::is_code(e, "ConditionalCheckFailedException"))
            print_line(std::string("⚠ Giving back the lease of ") + lease.instance + " failed (" +
                       e.what() + "); it expires by itself");
    }
}

void leave_lease(Lease& lease, const PortRule& meant, std::chrono::milliseconds hold) {
    if (!lease.table) return;
    RecordTable& table = *lease.table;
    lease.table = nullptr;
    if (hold.count() > 0) {
        std::lock_guard lock(pending_mutex);
        pending_leases[lease.instance] = {lease.holder, Steady::now() + hold};
    }
    try {
        const std::int64_t now = service_now_ms(table);
        json request = holder_condition(lease);
        // Held only for requests that may still land: another copy may take it over.
        request["UpdateExpression"] =
            hold.count() > 0
                ? "SET journal = :j, journalAt = :now, expiresAt = :exp, watchUntil = :exp "
                  "REMOVE repairing"
                : "SET journal = :j, journalAt = :now, expiresAt = :exp REMOVE repairing";
        request["ExpressionAttributeValues"][":j"] = aws::attr_string(journal_text(meant));
        request["ExpressionAttributeValues"][":now"] = aws::attr_number(now);
        request["ExpressionAttributeValues"][":exp"] =
            aws::attr_number(hold.count() > 0 ? now + hold.count() : 0);
        table.dynamo().update_item(table.name(), lease_key(lease.instance), request);
    } catch (const std::exception& e) {
        if (!aws::is_code(e, "ConditionalCheckFailedException"))
            print_line(std::string("⚠ Recording the unfinished change of ") + lease.instance +
                       " failed (" + e.what() + "); its lease expires by itself");
    }
}

bool lease_held_by(RecordTable& table, const std::string& instance, const std::string& holder) {
    try {
        json item = table.dynamo().get_item(table.name(), lease_key(instance));
        auto it = item.find("holder");
        auto held = it == item.end() ? std::nullopt : aws::decode_string(*it);
        return held && *held == holder;
    } catch (const std::exception&) {
        return true;
    }
}

void remember_pending(const std::string& instance, const std::string& holder,
                      Steady::time_point until) {
    std::lock_guard lock(pending_mutex);
    pending_leases[instance] = {holder, until};
}

LeaseKeeper::LeaseKeeper(const Lease& lease) {
    if (!lease.table) return;
    // A client of its own (made at the first renewal): the worker's client is busy with the
    // update's own calls, and its transport's clock offset is not to be shared across threads.
    thread_ =
        std::thread([this, config = lease.table->dynamo().transport().config(),
                     name = lease.table->name(), instance = lease.instance, holder = lease.holder,
                     timing = lease.timing, offset = lease.clock_offset_ms] {
            std::optional<aws::DynamoDbClient> dynamo;
            std::unique_lock lock(mutex_);
            while (!wake_.wait_for(lock, timing.renew, [this] { return stopping_; })) {
                if (!dynamo) dynamo.emplace(config);
                // The offset as taken: the worker's calls update the transport's own meanwhile.
                const std::int64_t now = unix_millis_now() + offset;
                Lease l;
                l.holder = holder;
                json request = holder_condition(l);
                request["UpdateExpression"] = "SET expiresAt = :exp";
                request["ExpressionAttributeValues"][":exp"] =
                    aws::attr_number(now + timing.ttl.count());
                try {
                    dynamo->update_item(name, lease_key(instance), request);
                } catch (const std::exception& e) {
                    if (aws::is_code(e, "ConditionalCheckFailedException")) return;  // lost
                }
            }
        });
}

LeaseKeeper::~LeaseKeeper() { stop(); }

void LeaseKeeper::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

LeaseBack::LeaseBack(const Lease& lease, std::function<void(Lease&)> give_back)
    : lease_(lease), give_back_(std::move(give_back)), keeper_(lease) {}

LeaseBack::~LeaseBack() {
    keeper_.stop();
    // Nothing of the rule is written here: a cancelled action gives it back too.
    aws::CancelScope uncancelled(nullptr);
    give_back_(lease_);
}

void release_lease(Lease& lease, bool keep_journal) {
    if (!lease.table) return;
    if (keep_journal && lease.journal) {
        leave_lease(lease, *lease.journal, std::chrono::milliseconds(0));
        return;
    }
    RecordTable& table = *lease.table;
    lease.table = nullptr;
    try {
        json request = holder_condition(lease);
        request["UpdateExpression"] = "REMOVE holder, expiresAt, repairing";
        if (lease.journal_written && lease.found) {
            request["UpdateExpression"] = "SET journal = :j REMOVE holder, expiresAt, repairing";
            request["ExpressionAttributeValues"][":j"] =
                aws::attr_string(journal_text(*lease.found));
        } else if (lease.journal_written) {
            request["UpdateExpression"] = "REMOVE holder, expiresAt, journal, repairing";
        }
        table.dynamo().update_item(table.name(), lease_key(lease.instance), request);
    } catch (const std::exception& e) {
        if (!aws::is_code(e, "ConditionalCheckFailedException"))
            print_line(std::string("⚠ Giving back the lease of ") + lease.instance + " failed (" +
                       e.what() + "); it expires by itself");
    }
}

}  // namespace zolt
