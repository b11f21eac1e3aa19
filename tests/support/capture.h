// Captures what reaches a file descriptor, whatever wrote it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace zolt::test {

// Sends a file descriptor (1 or 2) into a temporary file until finish(): catches everything
// written there, by std::cout, std::cerr or C stdio. Not gtest's CaptureStdout: that flushes every
// FILE and deadlocks against a Peer's reader thread blocked in fgets.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
        flush();
        saved_ = dup(fd);
        dup2(fileno(file_), fd);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    std::string finish() {
        flush();
        dup2(saved_, fd_);
        close(saved_);
        std::string text;
        std::rewind(file_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text.append(buf, n);
        std::fclose(file_);
        return text;
    }

private:
    void flush() {
        std::cout.flush();
        std::cerr.flush();
        std::fflush(fd_ == 1 ? stdout : stderr);
    }
    int fd_;
    int saved_ = -1;
    std::FILE* file_;
};

}  // namespace zolt::test
