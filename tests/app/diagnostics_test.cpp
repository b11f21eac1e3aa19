// The console: where lines and failure details go, and how a failure chain is written.
#include "app/diagnostics.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "support/capture.h"
#include "support/console.h"

namespace {

// Carries the failure being handled when it is thrown, as std::throw_with_nested does.
struct Outer : std::runtime_error, std::nested_exception {
    using std::runtime_error::runtime_error;
};

TEST(Console, LinesGoToTheSinkOrTheRealStreams) {
    {
        zolt::test::CaptureConsole console;
        zolt::print_line("\n🔹 one");
        zolt::print_error_line("two");
        zolt::print_line("three");
        EXPECT_EQ(console.out(), "\n🔹 one\nthree\n");
        EXPECT_EQ(console.err(), "two\n");
    }
    // Without a sink of its own the console writes the same bytes to file descriptors 1 and 2.
    zolt::test::FdCapture out(1), err(2);
    zolt::print_line("\n🔹 one");
    zolt::print_error_line("two");
    const std::string out_text = out.finish();
    EXPECT_EQ(err.finish(), "two\n");
    EXPECT_EQ(out_text, "\n🔹 one\n");
}

// What print_trace writes for the failure that fail throws.
std::string trace_of(const std::function<void()>& fail) {
    zolt::test::CaptureConsole console;
    try {
        fail();
    } catch (const std::exception& e) {
        zolt::print_trace("revoke_ip", e);
    }
    EXPECT_EQ(console.out(), "");
    return console.err();
}

struct UpdateFailed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(Console, TraceNamesEachFailureOfTheChain) {
    EXPECT_EQ(trace_of([] {
                  try {
                      throw std::out_of_range("inner text");
                  } catch (...) {
                      throw Outer("outer text");
                  }
              }),
              "Failure details (revoke_ip):\n"
              "  (anonymous namespace)::Outer: outer text\n"
              "    std::out_of_range: inner text\n");
    // std::throw_with_nested's wrapper type is the library's; the failure is named by its own.
    EXPECT_EQ(trace_of([] {
                  try {
                      throw std::out_of_range("inner text");
                  } catch (...) {
                      std::throw_with_nested(UpdateFailed("outer text"));
                  }
              }),
              "Failure details (revoke_ip):\n"
              "  (anonymous namespace)::UpdateFailed: outer text\n"
              "    std::out_of_range: inner text\n");
}

}  // namespace
