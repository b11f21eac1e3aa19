// Small text helpers shared by the settings, the credential and endpoint lookups, the transports
// and the console and table texts of the allow-list and the register.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt {

// s without the given white space at both ends (a view into s).
std::string_view trim(std::string_view s, std::string_view space = " \t\r\n");

// ASCII letters made lower case; other bytes unchanged.
std::string lower(std::string s);

// The environment variable's value; nullopt when it is not set (an empty value is a value).
std::optional<std::string> env(const std::string& name);

// The parts with the separator between them ("a, b").
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// The list holds the item.
bool contains(const std::vector<std::string>& list, std::string_view item);

}  // namespace zolt
