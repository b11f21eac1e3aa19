// Captures what code prints on standard output.
#pragma once

#include <iostream>
#include <sstream>
#include <string>

namespace zolt::test {

class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return buffer_.str(); }

private:
    std::stringstream buffer_;
    std::streambuf* old_;
};

}  // namespace zolt::test
