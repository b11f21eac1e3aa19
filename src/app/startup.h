// The program's entry: settings, the shared-table handle, the data folder, the window.
#pragma once

namespace zolt {

// Binds the window's five events to their handlers (the window must be built).
void bind_handlers();

// Runs the whole program and returns its exit status.
int run_program(int argc, char** argv);

}  // namespace zolt
