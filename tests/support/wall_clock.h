// The program's wall clock in tests that count ages from fixed dates.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace zolt::test {

// From now on the program's wall clock reads `unix_seconds` and runs on with the system clock
// (until set_wall_clock_for_tests(nullptr)).
inline void start_wall_clock_at(std::int64_t unix_seconds) {
    const auto start = std::chrono::system_clock::now();
    set_wall_clock_for_tests([start, unix_seconds] {
        return WallTime(std::chrono::seconds(unix_seconds)) +
               (std::chrono::system_clock::now() - start);
    });
}

}  // namespace zolt::test
