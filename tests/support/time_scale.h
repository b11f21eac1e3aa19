// Upper bounds on wall-clock waits, stretched on a slow or busy machine (a small CI machine, the
// sanitizers, Wine) instead of running a test again when it misses one.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/platform.h"

namespace zolt::test {

// ZOLT_TEST_TIME_SCALE (at least 1, default 1; .ci/run sets it).
inline double time_scale() {
    static const double scale = [] {
        auto text = platform::get_env("ZOLT_TEST_TIME_SCALE");
        double s = text ? std::strtod(text->c_str(), nullptr) : 1.0;
        return s > 1.0 ? s : 1.0;
    }();
    return scale;
}

// A margin for what the machine adds to a wait the program itself bounds: bounds are written as
// "what the program waits + slack(what a quick machine needs on top)".
inline std::chrono::milliseconds slack(std::chrono::milliseconds margin) {
    return std::chrono::milliseconds(static_cast<long long>(margin.count() * time_scale()));
}

}  // namespace zolt::test
