/*
 * Small stateless string helpers, plus an environment lookup that is passed on to the platform
 * layer.
 */
#include "aws/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/platform.h"

namespace zolt {

std::string_view trim(std::string_view s, std::string_view space) {
    size_t b = s.find_first_not_of(space);
    // For empty or all-space input b is npos, and substr would throw on it.
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

std::string lower(std::string s) {
    // tolower is undefined for negative values other than EOF, which a byte above 0x7f can be as a
    // plain char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::string> env(const std::string& name) { return platform::get_env(name); }

}  // namespace zolt
