// The program's entry: settings, the shared-table handle, the data folder, the window.
#pragma once

namespace zolt {

// Builds the window, binds its events to their handlers and fills the three views, as
// start-up does before showing it (the shared-table handle must exist).
void open_main_window();

// Runs the whole program and returns its exit status.
int run_program(int argc, char** argv);

}  // namespace zolt
