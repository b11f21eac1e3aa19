#include "firewall/allow_list.h"

#include <gtest/gtest.h>

using nlohmann::json;
using Cidrs = std::vector<std::string>;

TEST(AllowList, ReadsTheFirst443TcpEntry) {
    struct Case {
        const char* name;
        json response;
        Cidrs want;
    };
    const Case cases[] = {
        {"plain",
         {{"portStates",
           {{{"fromPort", 443},
             {"toPort", 443},
             {"protocol", "tcp"},
             {"cidrs", {"1.1.1.1/32", "2.2.2.2/32"}}}}}},
         {"1.1.1.1/32", "2.2.2.2/32"}},
        {"ranges under ipv4Cidrs only",
         {{"portStates",
           {{{"fromPort", 443},
             {"toPort", 443},
             {"protocol", "tcp"},
             {"ipv4Cidrs", {"3.3.3.3/32"}}}}}},
         {"3.3.3.3/32"}},
        {"empty cidrs fall through to cidrList",
         {{"portStates",
           {{{"fromPort", 443},
             {"toPort", 443},
             {"protocol", "tcp"},
             {"cidrs", json::array()},
             {"cidrList", {"4.4.4.4/32"}}}}}},
         {"4.4.4.4/32"}},
        {"other ports and protocols only",
         {{"portStates",
           {{{"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}},
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "udp"}, {"cidrs", {"0.0.0.0/0"}}}}}},
         {}},
        {"protocol compared case-blind",
         {{"portStates",
           {{{"fromPort", 443}, {"toPort", 443}, {"protocol", "TCP"}, {"cidrs", {"5.5.5.5/32"}}}}}},
         {"5.5.5.5/32"}},
        {"a range that merely contains 443 is another rule",
         {{"portStates",
           {{{"fromPort", 0}, {"toPort", 65535}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}}}}},
         {}},
        {"unexaminable entries are skipped",
         {{"portStates",
           {{{"fromPort", "443"}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"6.6.6.6/32"}}},
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", 7}},
            "not an entry",
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"7.7.7.7/32"}}}}}},
         {"7.7.7.7/32"}},
        {"first match wins",
         {{"portStates",
           {{{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}},
            {{"fromPort", 443}, {"toPort", 443}, {"protocol", "tcp"}, {"cidrs", {"8.8.8.8/32"}}}}}},
         {}},
        {"missing portStates", json::object(), {}},
        {"portStates of the wrong type", {{"portStates", "x"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(zolt::cidrs_of_port_states(c.response), c.want) << c.name;
}

TEST(AllowList, RevokeEdits) {
    struct Case {
        Cidrs current;
        std::string target;
        Cidrs want;
        bool fallback;
    };
    const Case cases[] = {
        {{"203.0.113.7/32", "198.51.100.4/32"}, "203.0.113.7/32", {"198.51.100.4/32"}, false},
        {{"203.0.113.7/32"}, "203.0.113.7/32", {"192.168.1.1/32"}, true},
        {{"203.0.113.7/32", "203.0.113.7/32"}, "203.0.113.7/32", {"192.168.1.1/32"}, true},
        {{"198.51.100.4/32"}, "203.0.113.7/32", {"198.51.100.4/32"}, false},
        {{"0.0.0.0/0"}, "203.0.113.7/32", {"0.0.0.0/0"}, false},
        {{"192.168.1.1/32"}, "192.168.1.1/32", {"192.168.1.1/32"}, true},
        {{}, "203.0.113.7/32", {"192.168.1.1/32"}, true},
    };
    for (const auto& c : cases) {
        bool fallback = !c.fallback;
        EXPECT_EQ(zolt::cidrs_without(c.current, c.target, &fallback), c.want);
        EXPECT_EQ(fallback, c.fallback);
    }
}

TEST(AllowList, ConnectEdits) {
    struct Case {
        Cidrs current;
        Cidrs want;
    };
    const std::string mine = "203.0.113.7/32";
    const Case cases[] = {
        {{"0.0.0.0/0"}, {mine}},
        {{"198.51.100.4/32", mine}, {"198.51.100.4/32", mine}},
        {{}, {mine}},
        {{"192.168.1.1/32", "0.0.0.0/0", "1.1.1.1/32", "192.168.1.1/32"},
         {"192.168.1.1/32", "1.1.1.1/32", mine}},
    };
    for (const auto& c : cases) EXPECT_EQ(zolt::cidrs_with(c.current, mine), c.want);
}

TEST(AllowList, ListsPrintQuoted) {
    EXPECT_EQ(zolt::format_cidr_list({}), "[]");
    EXPECT_EQ(zolt::format_cidr_list({"1.1.1.1/32", "0.0.0.0/0"}), "['1.1.1.1/32', '0.0.0.0/0']");
}
