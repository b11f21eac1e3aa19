#include "firewall/lease.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "app/diagnostics.h"
#include "aws/cancel.h"
#include "aws/dynamodb.h"
#include "aws/error.h"
#include "register/records.h"

namespace zolt {

namespace {

using nlohmann::json;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json lease_key(const std::string& instance) {
    return {{"id", aws::attr_string(lease_id(instance))}};
}

json lease_item(const Lease& lease, std::int64_t expires_at, const PortRule* journal) {
    json item = lease_key(lease.instance);
    item["holder"] = aws::attr_string(lease.holder);
    item["expiresAt"] = aws::attr_number(expires_at);
    if (journal) item["journal"] = aws::attr_string(journal_text(*journal));
    return item;
}

bool is_code(const std::exception& e, const char* code) {
    auto* aws_error = dynamic_cast<const aws::AwsError*>(&e);
    return aws_error && aws_error->code() == code;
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

}  // namespace

std::string lease_id(const std::string& instance) { return LEASE_ID_PREFIX + instance; }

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
                     const LeaseTiming& timing) {
    lease = Lease{};
    lease.instance = instance;
    lease.holder = new_record_id();
    lease.timing = timing;
    const auto give_up_at = std::chrono::steady_clock::now() + timing.wait;
    while (true) {
        const std::int64_t now = now_ms();
        // Taken when there is none, or when the one there has expired or cannot be read as a
        // lease (a holder and a numeric expiry): such a lease protects nobody.
        json condition = {{"ConditionExpression",
                           "attribute_not_exists(id) OR attribute_not_exists(holder) OR NOT "
                           "attribute_type(expiresAt, :n) OR expiresAt < :now"},
                          {"ExpressionAttributeValues",
                           {{":n", aws::attr_string("N")}, {":now", aws::attr_number(now)}}},
                          {"ReturnValues", "ALL_OLD"}};
        try {
            json answer = table.dynamo().put_item(
                table.name(), lease_item(lease, now + timing.ttl.count(), nullptr), condition);
            lease.table = &table;
            LeaseTake took{LeaseState::held, {}, std::nullopt};
            const json old = answer.value("Attributes", json::object());
            if (auto it = old.find("journal"); it != old.end()) {
                auto text = aws::decode_string(*it);
                took.left = text ? journal_from_text(*text) : std::nullopt;
                if (!took.left)
                    print_line(std::string("⚠ The unfinished change of the allow-list of ") +
                               instance + " left a journal that cannot be read; it is ignored");
            }
            return took;
        } catch (const std::exception& e) {
            if (!is_code(e, "ConditionalCheckFailedException"))
                return {LeaseState::unguarded, e.what(), std::nullopt};
        }
        if (std::chrono::steady_clock::now() + timing.poll > give_up_at)
            return {LeaseState::busy,
                    "another copy of the program is changing the allow-list of " + instance +
                        " right now",
                    std::nullopt};
        aws::sleep_unless_cancelled(timing.poll);
    }
}

bool write_journal(Lease& lease, const PortRule& before) {
    if (!lease.table) return true;
    try {
        lease.table->dynamo().put_item(
            lease.table->name(), lease_item(lease, now_ms() + lease.timing.ttl.count(), &before),
            holder_condition(lease));
        lease.journal = before;
        return true;
    } catch (const std::exception& e) {
        if (is_code(e, "ConditionalCheckFailedException")) {
            lease.table = nullptr;
            return false;
        }
        print_line(std::string("⚠ Recording the allow-list of ") + lease.instance +
                   " in the register failed (" + e.what() + "); going on without it");
        return true;
    }
}

void release_lease(Lease& lease, bool keep_journal) {
    if (!lease.table) return;
    RecordTable& table = *lease.table;
    lease.table = nullptr;
    try {
        if (keep_journal && lease.journal) {
            // Expired at once: whoever comes next puts the recorded list back.
            table.dynamo().put_item(table.name(), lease_item(lease, 0, &*lease.journal),
                                    holder_condition(lease));
        } else {
            table.dynamo().delete_item(table.name(), lease_key(lease.instance),
                                       holder_condition(lease));
        }
    } catch (const std::exception& e) {
        if (!is_code(e, "ConditionalCheckFailedException"))
            print_line(std::string("⚠ Giving back the lease of ") + lease.instance + " failed (" +
                       e.what() + "); it expires by itself");
    }
}

}  // namespace zolt
