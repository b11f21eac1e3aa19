// The address check against a plain reference, and the echo answer reader.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "check.h"
#include "firewall/public_ip.h"

namespace {

// Four dot-separated parts, each "0" or 1-3 digits without a leading zero, each at most 255.
bool reference_ipv4(std::string_view text) {
    int parts = 0;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        if (part.size() > 1 && part[0] == '0') return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = zolt::is_valid_ipv4(text);
    FUZZ_CHECK(valid == reference_ipv4(text));

    // The raw input as a whole answer.
    try {
        const std::string ip = zolt::parse_public_ip_answer(text);
        FUZZ_CHECK(zolt::is_valid_ipv4(ip));
    } catch (const std::runtime_error&) {
    }

    // The input as the "ip" member of a well-formed answer: taken exactly when it is an address.
    const std::string body =
        nlohmann::json{{"ip", text}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    try {
        const std::string ip = zolt::parse_public_ip_answer(body);
        FUZZ_CHECK(valid && ip == text);
    } catch (const std::runtime_error&) {
        FUZZ_CHECK(!valid);  // an address is plain ASCII, so the dump kept it exactly
    }
    return 0;
}
