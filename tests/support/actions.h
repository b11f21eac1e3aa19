// Widget tests wait for the end of an action, not for its handler's return: the handler only
// starts it on the worker thread.
#pragma once

#include <QSignalSpy>
#include <QTest>

#include "app/action_runner.h"
#include "support/program.h"

namespace zolt::test {

// The runner of the window the test has open; null without one.
inline ActionRunner* action_runner() { return window_slot() ? &window_slot()->runner() : nullptr; }

// Turns the event loop (dialogs are answered, texts shown) until the window's runner is idle.
// False, and the test fails, when it is still busy after timeout_ms.
inline bool wait_for_actions(int timeout_ms = 120000) {
    ActionRunner* runner = action_runner();
    if (!runner || !runner->busy()) return true;
    QSignalSpy idle(runner, &ActionRunner::idle);
    if (idle.wait(timeout_ms)) return true;
    QTest::qFail("the action did not end in time", __FILE__, __LINE__);
    return false;
}

}  // namespace zolt::test
