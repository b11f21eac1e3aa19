// The Scan page scanner against the JSON library: the same bodies are accepted, and an accepted
// one gives record_from_item of every element of "Items" and the same LastEvaluatedKey.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check.h"
#include "register/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const nlohmann::json page = nlohmann::json::parse(body, nullptr, false);
    std::vector<zolt::VpnUserRecord> got;
    nlohmann::json key = "unchanged";
    const bool ok = zolt::read_scan_page(body, got, key);
    FUZZ_CHECK(ok == !page.is_discarded());
    if (!ok) {
        FUZZ_CHECK(got.empty());
        FUZZ_CHECK(key == "unchanged");
        return 0;
    }
    std::vector<zolt::VpnUserRecord> want;
    nlohmann::json want_key;
    if (page.is_object()) {
        auto items = page.find("Items");
        if (items != page.end() && items->is_array())
            for (const auto& item : *items) want.push_back(zolt::record_from_item(item));
        if (auto k = page.find("LastEvaluatedKey"); k != page.end()) want_key = *k;
    }
    FUZZ_CHECK(got.size() == want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const auto &a = got[i], &b = want[i];
        FUZZ_CHECK(a.id == b.id && a.server == b.server && a.company == b.company &&
                   a.userName == b.userName && a.userEmail == b.userEmail && a.ip == b.ip &&
                   a.country == b.country && a.createdAt == b.createdAt);
    }
    FUZZ_CHECK(key == want_key);

    // With a filter, exactly the accepted records in their order.
    auto keep = [](const zolt::VpnUserRecord& r) { return r.server.size() % 2 == 0; };
    std::vector<zolt::VpnUserRecord> filtered;
    nlohmann::json filtered_key;
    FUZZ_CHECK(zolt::read_scan_page(body, filtered, filtered_key, keep));
    size_t at = 0;
    for (const auto& r : want)
        if (keep(r)) {
            FUZZ_CHECK(at < filtered.size() && filtered[at].id == r.id);
            ++at;
        }
    FUZZ_CHECK(at == filtered.size());
    return 0;
}
