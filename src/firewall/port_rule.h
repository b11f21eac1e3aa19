// The 443/tcp rule of an instance as the program reads and writes it.
#pragma once

#include <string>
#include <vector>

namespace zolt {

struct PortRule {
    bool present = false;                 // the instance has a 443/tcp entry
    std::vector<std::string> cidrs;       // its IPv4 ranges, in order
    std::vector<std::string> ipv6_cidrs;  // its IPv6 ranges ("ipv6Cidrs"), in order
    std::vector<std::string> aliases;     // "cidrListAliases", kept as they are
};

}  // namespace zolt
