#include "aws/text.h"

#include <cctype>
#include <cstdlib>

#include "platform/platform.h"

namespace zolt {

std::string_view trim(std::string_view s, std::string_view space) {
    size_t b = s.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(space);
    return s.substr(b, e - b + 1);
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::optional<std::string> env(const std::string& name) { return platform::get_env(name); }

}  // namespace zolt
