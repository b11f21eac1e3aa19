// The address checks against plain references (the system's own parser for IPv6), and the echo
// answer reader.
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "check.h"
#include "firewall/address.h"
#include "firewall/public_ip.h"

namespace {

// The system's own IPv6 parser, with a decimal prefix of 0..128 without leading zeros.
bool system_says_ipv6_cidr(const std::string& text) {
    auto slash = text.find('/');
    std::string addr = text.substr(0, slash);
    if (slash != std::string::npos) {
        std::string prefix = text.substr(slash + 1);
        if (prefix.empty() || prefix.size() > 3 || (prefix.size() > 1 && prefix[0] == '0') ||
            prefix.find_first_not_of("0123456789") != std::string::npos || std::stoi(prefix) > 128)
            return false;
    }
    in6_addr out;
    return addr.find('\0') == std::string::npos && inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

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
    if (size < 64) FUZZ_CHECK(zolt::is_ipv6_cidr(text) == system_says_ipv6_cidr(text));
    // A range admits its own base address, and only valid ranges admit anything.
    const auto slash = text.find('/');
    const std::string base = text.substr(0, slash);
    const auto range = zolt::parse_ipv4_range(text);
    FUZZ_CHECK(zolt::range_admits(text, base) == range.has_value());
    if (range) FUZZ_CHECK(zolt::ipv4_value(base) == range->base && range->prefix <= 32);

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
