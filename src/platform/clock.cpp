#include "platform/clock.h"

#include <mutex>

namespace zolt {

#ifdef ZOLT_TEST_HOOKS
namespace {
std::mutex clock_mutex;
std::function<WallTime()> test_clock;
}  // namespace

void set_wall_clock_for_tests(std::function<WallTime()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    test_clock = std::move(clock);
}

WallTime wall_now() {
    std::lock_guard<std::mutex> lock(clock_mutex);
    return test_clock ? test_clock() : std::chrono::system_clock::now();
}
#else
WallTime wall_now() { return std::chrono::system_clock::now(); }
#endif

long long unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
}

long long unix_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch())
        .count();
}

}  // namespace zolt
