// Small text helpers shared by the settings, the credential and endpoint lookups and the
// transports.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zolt {

// s without the given white space at both ends (a view into s).
std::string_view trim(std::string_view s, std::string_view space = " \t\r\n");

// ASCII letters made lower case; other bytes unchanged.
std::string lower(std::string s);

// The environment variable's value; nullopt when it is not set (an empty value is a value).
std::optional<std::string> env(const std::string& name);

}  // namespace zolt
