// The DynamoDB item decoder: any JSON reads as a record without throwing, numbers decode exactly
// when they are whole int64 texts, and a record survives its item form.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "aws/dynamodb.h"
#include "check.h"
#include "register/records.h"

namespace {

std::optional<std::int64_t> reference_integer(const nlohmann::json& v) {
    if (!v.is_object() || !v.contains("N") || !v["N"].is_string()) return std::nullopt;
    std::string t = v["N"].get<std::string>();
    size_t i = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    errno = 0;
    long long n = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return n;
}

bool same(const zolt::VpnUserRecord& a, const zolt::VpnUserRecord& b) {
    return a.id == b.id && a.server == b.server && a.company == b.company &&
           a.userName == b.userName && a.userEmail == b.userEmail && a.ip == b.ip &&
           a.country == b.country && a.createdAt == b.createdAt;
}

void check_value(const nlohmann::json& v) {
    FUZZ_CHECK(zolt::aws::decode_integer(v) == reference_integer(v));
    auto s = zolt::aws::decode_string(v);
    FUZZ_CHECK(s.has_value() == (v.is_object() && v.contains("S") && v["S"].is_string()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const nlohmann::json item = nlohmann::json::parse(data, data + size, nullptr, false);
    if (item.is_discarded()) return 0;
    check_value(item);
    if (item.is_object())
        for (const auto& [name, value] : item.items()) check_value(value);

    const zolt::VpnUserRecord r = zolt::record_from_item(item);
    FUZZ_CHECK(same(zolt::record_from_item(zolt::item_from_record(r)), r));
    if (item.is_object() && item.contains("id"))
        FUZZ_CHECK(r.id == zolt::aws::decode_string(item["id"]).value_or(""));
    return 0;
}
