#include "aws/iso8601.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "platform/platform.h"

namespace zolt::aws {

std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& text) {
    int y, mo, d, h, mi, s, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &consumed) != 6)
        return std::nullopt;
    size_t i = static_cast<size_t>(consumed);
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    long offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int oh = 0, om = 0, used = 0;
        const char* rest = text.c_str() + i + 1;
        if (std::sscanf(rest, "%2d:%2d%n", &oh, &om, &used) != 2 &&
            std::sscanf(rest, "%2d%2d%n", &oh, &om, &used) != 2)
            return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (text[i] == '+' ? 1 : -1);
        i += 1 + static_cast<size_t>(used);
    } else {
        return std::nullopt;
    }
    if (i != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    std::time_t t = platform::utc_seconds(tm) - offset;
    return std::chrono::system_clock::from_time_t(t);
}

}  // namespace zolt::aws
