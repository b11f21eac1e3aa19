// POSIX only: starting a program whose output this process reads. run_process uses it, and the
// tests start their local peers with it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zolt::platform {

// Starts argv[0] (looked up in PATH, no shell) with its standard output on out_fd and its
// standard error on err_fd (-1: this process's). Its standard input is empty when empty_stdin,
// else this process's. 0 with pid set, or the error number of the failed start.
int spawn_process(const std::vector<std::string>& argv, int out_fd, int err_fd, bool empty_stdin,
                  pid_t& pid);

}  // namespace zolt::platform
