// Takes over the program's console (app/diagnostics.h) and keeps what it was given.
#pragma once

#include <string>

#include "app/diagnostics.h"

namespace zolt::test {

// For its lifetime, the console lines and failure details go here instead of the real streams.
class CaptureConsole {
public:
    CaptureConsole()
        : previous_(set_console_sink({[this](std::string_view t) { out_ += t; },
                                      [this](std::string_view t) { err_ += t; }})) {}
    ~CaptureConsole() { set_console_sink(std::move(previous_)); }
    CaptureConsole(const CaptureConsole&) = delete;
    CaptureConsole& operator=(const CaptureConsole&) = delete;

    const std::string& out() const { return out_; }  // standard output
    const std::string& err() const { return err_; }  // the error stream

private:
    std::string out_, err_;
    ConsoleSink previous_;
};

}  // namespace zolt::test
