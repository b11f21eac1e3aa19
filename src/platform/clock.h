// The one clock the core reads wall time from: lease expiries, credential renewal, registration
// times and ages. A test build can set it; a default build always reads the system clock.
#pragma once

#include <chrono>
#include <functional>

namespace zolt {

using WallTime = std::chrono::system_clock::time_point;

WallTime wall_now();

// Unix seconds and milliseconds of wall_now().
long long unix_seconds_now();
long long unix_millis_now();

#ifdef ZOLT_TEST_HOOKS
// Replaces the clock for this process until reset with an empty function.
void set_wall_clock_for_tests(std::function<WallTime()> clock);
#endif

}  // namespace zolt
