#include "aws/clock_skew.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zolt::aws {

namespace {

std::atomic<long long> offset_seconds{0};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::chrono::system_clock::time_point signing_time(std::chrono::system_clock::time_point local) {
    return local + clock_offset();
}

std::chrono::seconds clock_offset() { return std::chrono::seconds(offset_seconds.load()); }

void set_clock_offset(std::chrono::seconds offset) { offset_seconds = offset.count(); }

bool is_clock_skew_error(const AwsError& e) {
    const std::string& c = e.code();
    if (c == "RequestTimeTooSkewed" || c == "RequestExpired" || c == "RequestInTheFuture")
        return true;
    if (c != "InvalidSignatureException" && c != "SignatureDoesNotMatch" && c != "AuthFailure")
        return false;
    const std::string m = lower(e.message());
    for (const char* hint : {"signature expired", "not yet current", "request time", "clock skew"})
        if (m.find(hint) != std::string::npos) return true;
    return false;
}

std::optional<std::chrono::system_clock::time_point> parse_http_date(const std::string& text) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char weekday[4] = {}, month[4] = {}, zone[4] = {};
    int day = 0, year = 0, h = 0, m = 0, s = 0, used = 0;
    if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d %3s%n", weekday, &day, month, &year, &h,
                    &m, &s, zone, &used) != 8 ||
        static_cast<size_t>(used) != text.size() || std::strcmp(zone, "GMT") != 0)
        return std::nullopt;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, months[i]) == 0) mon = i;
    if (mon < 0 || day < 1 || day > 31 || year < 1970 || h > 23 || m > 59 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

bool learn_clock_offset(const AwsError& e, const std::string& date_header,
                        std::chrono::system_clock::time_point local) {
    if (!is_clock_skew_error(e)) return false;
    auto server = parse_http_date(date_header);
    if (!server) return false;
    auto offset = std::chrono::duration_cast<std::chrono::seconds>(*server - local);
    // Within a minute of what is used already: the time is not what the service objects to.
    if (std::chrono::abs(offset - clock_offset()) < std::chrono::minutes(1)) return false;
    set_clock_offset(offset);
    return true;
}

}  // namespace zolt::aws
