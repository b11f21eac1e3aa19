// The command line: the window's actions for scripts and schedulers, without a window or a
// display, on the same settings, files and register.
#pragma once

#include <optional>

namespace zolt {

// Exit statuses of a command.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;  // nothing was sent

// Runs the command that argv[1] names ("connect", "status", "audit", "revoke", "follow", or
// "--help") and returns its exit status; nullopt when argv[1] is no command word (nothing, or an
// option such as --version), and the window is to open. A word that is not a command is a usage
// error.
std::optional<int> run_command(int argc, char** argv);

// zolt-cli (the Windows console program): the commands and --version; anything else is a usage
// error, since it has no window.
int run_console_program(int argc, char** argv);

}  // namespace zolt
