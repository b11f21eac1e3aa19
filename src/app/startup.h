// The program's entry: settings, the shared-table handle, the data folder, the window.
#pragma once

namespace zolt {

// Runs the whole program and returns its exit status.
int run_program(int argc, char** argv);

}  // namespace zolt
