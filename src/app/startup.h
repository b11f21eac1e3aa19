// The program's entry: settings, the shared-table handle, the data folder, the window.
#pragma once

#include <memory>

namespace zolt {

class MainWindow;
struct Program;

// Builds the window for program, binds its events to their handlers and fills the three views,
// as start-up does before showing it (the register's refresh runs on as an action).
std::unique_ptr<MainWindow> open_main_window(Program& program);

// Runs the whole program and returns its exit status.
int run_program(int argc, char** argv);

}  // namespace zolt
