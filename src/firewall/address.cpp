#include "firewall/address.h"

#include <cctype>
#include <charconv>

namespace zolt {

bool is_valid_ipv4(std::string_view text) {
    size_t i = 0;
    for (int part = 1;; ++part) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
            value = value * 10 + (text[i++] - '0');
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        if (part == 4) return i == text.size();
        if (i == text.size() || text[i] != '.') return false;
        ++i;
    }
}

std::optional<std::uint32_t> ipv4_value(std::string_view text) {
    if (!is_valid_ipv4(text)) return std::nullopt;
    std::uint32_t value = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    for (int part = 0; part < 4; ++part) {
        unsigned octet = 0;
        p = std::from_chars(p, end, octet).ptr;
        value = value << 8 | octet;
        if (p < end) ++p;  // the dot
    }
    return value;
}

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

std::optional<Ipv4Range> parse_ipv4_range(std::string_view text) {
    const size_t slash = text.find('/');
    auto base = ipv4_value(text.substr(0, slash));
    if (!base) return std::nullopt;
    unsigned prefix = 32;
    if (slash != std::string_view::npos) {
        const char* p = text.data() + slash + 1;
        const char* end = text.data() + text.size();
        auto [rest, ec] = std::from_chars(p, end, prefix);
        if (ec != std::errc() || rest != end || p == end || prefix > 32) return std::nullopt;
    }
    return Ipv4Range{*base, prefix};
}

bool range_admits(const std::string& range, const std::string& ip) {
    auto address = ipv4_value(ip);
    if (!address) return false;
    auto parsed = parse_ipv4_range(range);
    if (!parsed) return false;
    const std::uint32_t mask = parsed->prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - parsed->prefix);
    return (*address & mask) == (parsed->base & mask);
}

}  // namespace zolt
