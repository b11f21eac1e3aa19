// The window while an action runs: the controls that start actions are disabled, "Cancel" stands
// in the Audit button's place while the action only reads, and closing the window, or the end of
// the session, cancels a read and waits for an allow-list change to end.
#pragma once

namespace zolt {

// Part of build_main_window: the window's runner, the Cancel button and their bindings.
void build_action_controls();
// Part of destroy_main_window: cancels a running read, waits for the action, drops the runner.
void end_action_controls();

}  // namespace zolt
