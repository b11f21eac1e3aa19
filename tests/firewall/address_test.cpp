/*
 * Pins down which strings the firewall's address helpers take as an IPv4 address, an IPv4 range or
 * an IPv6 range, and when a range covers an address. Each test walks a table of literals, calls
 * one helper per row and compares its answer with the expected one. The tests share no state, so
 * their order doesn't matter. A failed row names its input and the loop goes on, except in the
 * range-parsing test, where a wrong verdict on validity ends the test.
 */
#include "firewall/address.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using zolt::is_valid_ipv4;
using zolt::range_admits;

TEST(Address, IPv4AcceptsOnlyPlainDottedDecimal) {
    const struct {
        // A std::string, not a char pointer, so that the last row keeps its 8 bytes: seven
        // characters and a NUL. Through a pointer it would end at the NUL and read as the valid
        // 1.2.3.4.
        std::string text;
        bool valid;
    } cases[] = {
        {"203.0.113.7", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"10.0.0.1", true},
        {"100.200.250.199", true},
        {"1.20.0.99", true},
        {"010.1.1.1", false},  // leading zero reads as octal elsewhere
        {"1.2.3.04", false},
        {"00.1.2.3", false},
        {"1.2.3.256", false},
        {"256.1.1.1", false},
        {"1.2.3.999", false},
        {"1.2.3.1234", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1..2.3", false},
        {".1.2.3", false},
        {"1.2.3.", false},
        {"1.2.3.4.", false},
        {"", false},
        {" 1.2.3.4", false},
        {"1.2.3.4 ", false},
        {"1.2.3.4\n", false},
        {"1.2.3.4/32", false},
        {"1.2.3.4:443", false},
        {"+1.2.3.4", false},
        {"1.2.3.-4", false},
        {"0x1.2.3.4", false},
        {"1,2,3,4", false},
        {"1.2.3.a", false},
        {"::1", false},
        {"2001:db8::1", false},
        {"::ffff:1.2.3.4", false},
        {"\xd9\xa1.2.3.4", false},      // Arabic-Indic digit one
        {"\xef\xbc\x91.2.3.4", false},  // full-width digit one
        {std::string("1.2.3.4\0", 8), false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_ipv4(c.text), c.valid) << '"' << c.text << '"';
}

TEST(Address, IPv6RangeText) {
    // The prefix may be left out, and bits below it may be set, as in 2001:DB8::abcd/64.
    for (const char* good : {"::/0", "::", "::1", "2001:db8::/32", "2001:db8:0:0:0:0:0:1/128",
                             "fe80::1:2", "::ffff:192.0.2.1/128", "2001:DB8::abcd/64"})
        EXPECT_TRUE(zolt::is_ipv6_cidr(good)) << good;
    // Without "::" exactly eight groups are needed, so both the nine-group and the seven-group row
    // fail.
    for (const char* bad :
         {"", "/64", "1.2.3.4/32", "2001:db8::/129", "2001:db8::/", "2001:db8::/064",
          "2001::db8::1", ":1::", "1::2:", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
          "12345::", "g::", "::ffff:192.0.2.256", "::1.2.3", "2001:db8::/64 "})
        EXPECT_FALSE(zolt::is_ipv6_cidr(bad)) << bad;
}

TEST(Address, RangeAdmitsAnAddress) {
    const struct {
        const char* range;
        const char* ip;
        bool admits;
    } cases[] = {
        {"203.0.113.7/32", "203.0.113.7", true},  {"203.0.113.8/32", "203.0.113.7", false},
        {"203.0.113.0/24", "203.0.113.7", true},  {"203.0.112.0/24", "203.0.113.7", false},
        {"203.0.113.7/31", "203.0.113.6", true},  {"0.0.0.0/0", "203.0.113.7", true},
        {"203.0.113.7", "203.0.113.7", true},  // a bare address is a /32
        {"203.0.113.7/33", "203.0.113.7", false}, {"203.0.113.7/", "203.0.113.7", false},
        {"203.0.113.7/3x", "203.0.113.7", false}, {"203.0.113.07/32", "203.0.113.7", false},
        {"::/0", "203.0.113.7", false},           {"0.0.0.0/0", "not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(range_admits(c.range, c.ip), c.admits) << c.range;
}

TEST(Address, Ipv4RangesParse) {
    const struct {
        const char* text;
        bool valid;
        std::uint32_t base;
        unsigned prefix;
    } cases[] = {
        {"203.0.113.0/24", true, 0xCB007100, 24},
        {"203.0.113.7", true, 0xCB007107, 32},
        {"0.0.0.0/0", true, 0, 0},
        {"255.255.255.255/32", true, 0xFFFFFFFF, 32},
        {"203.0.113.7/33", false, 0, 0},
        {"203.0.113.7/", false, 0, 0},
        {"203.0.113.7/-1", false, 0, 0},
        {"203.0.113.7/24/8", false, 0, 0},
        {"/24", false, 0, 0},
        {"2001:db8::/64", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto r = zolt::parse_ipv4_range(c.text);
        ASSERT_EQ(r.has_value(), c.valid) << c.text;
        // Past the assertion, an empty result is the expected one, and skipping it keeps the
        // dereferences below valid.
        if (!r) continue;
        EXPECT_EQ(r->base, c.base) << c.text;
        EXPECT_EQ(r->prefix, c.prefix) << c.text;
    }
}

}  // namespace
