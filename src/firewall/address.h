// Address text: what is an IPv4 address or an IPv6 range, and whether a range admits an address.
// Everything that reaches an allow-list or the register passes these checks; the address fuzz
// target holds them against plain references.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zolt {

// Dotted-decimal IPv4 exactly: four parts of 1-3 ASCII digits, each <= 255, no leading zeros.
bool is_valid_ipv4(std::string_view text);

// The address as a number (first part highest); nullopt when it is not one by is_valid_ipv4.
std::optional<std::uint32_t> ipv4_value(std::string_view text);

// An IPv6 address with an optional decimal prefix of 0-128, no leading zeros ("2001:db8::/64").
bool is_ipv6_cidr(std::string_view text);

// Which list of a rule a range goes on: IPv6 text has a colon, IPv4 text never does.
inline bool is_ipv6_range(std::string_view range) {
    return range.find(':') != std::string_view::npos;
}

// An IPv4 range: its address as a number and its prefix length (0-32).
struct Ipv4Range {
    std::uint32_t base = 0;
    unsigned prefix = 32;
};

// "a.b.c.d/n", or a bare address (/32); nullopt for anything else. Zeros before the prefix's
// digits are read ("/032" is /32).
std::optional<Ipv4Range> parse_ipv4_range(std::string_view text);

// Whether an IPv4 range on the list ("a.b.c.d/n", or a bare address) admits the address.
bool range_admits(const std::string& range, const std::string& ip);

}  // namespace zolt
