#include "app/diagnostics.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZOLT_HAVE_CXXABI 1
#endif
#include "aws/error.h"

namespace zolt {

namespace {

// The worker thread and the event thread both print; a line is written whole.
std::recursive_mutex console_mutex;

ConsoleSink& sink() {
    static ConsoleSink current;
    return current;
}

// std::throw_with_nested wraps the failure in a type of the library's own
// ("std::_Nested_exception<X>" with libstdc++, "std::__1::__nested<X>" with libc++); the
// failure is X, and that is its name here.
std::string without_nesting_wrapper(std::string name, const std::exception& e) {
    if (!dynamic_cast<const std::nested_exception*>(&e)) return name;
    for (std::string_view wrapper :
         {"std::_Nested_exception<", "std::__1::__nested<", "std::__nested<"}) {
        if (name.size() > wrapper.size() && name.compare(0, wrapper.size(), wrapper) == 0 &&
            name.back() == '>')
            return name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
    }
    return name;
}

std::string type_name(const std::exception& e) {
#ifdef ZOLT_HAVE_CXXABI
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return without_nesting_wrapper(status == 0 && name ? name.get() : typeid(e).name(), e);
#else
    return typeid(e).name();  // MSVC's names are readable already ("class std::runtime_error")
#endif
}

// line and a newline to the sink's member, else to the real stream, flushed at once.
void write_line(const std::function<void(std::string_view)>& to, std::ostream& real,
                std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard lock(console_mutex);
    if (to) {
        to(text);
    } else {
        real << text << std::flush;
    }
}

void print_nested(const std::exception& e, int depth) {
    print_error_line(std::string(2 * depth, ' ') + type_name(e) + ": " + e.what());
    if (auto* detailed = dynamic_cast<const DetailedError*>(&e)) {
        std::string_view rest = detailed->details();
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            print_error_line(std::string(2 * depth + 2, ' ') + std::string(rest.substr(0, end)));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        print_nested(inner, depth + 1);
    } catch (...) {
    }
}

}  // namespace

ConsoleSink set_console_sink(ConsoleSink replacement) {
    std::lock_guard lock(console_mutex);
    ConsoleSink previous = std::move(sink());
    sink() = std::move(replacement);
    return previous;
}

void print_line(std::string_view line) { write_line(sink().out, std::cout, line); }

void print_error_line(std::string_view line) { write_line(sink().err, std::cerr, line); }

void print_trace(std::string_view where, const std::exception& e) {
    std::lock_guard lock(console_mutex);  // the details stay together
    print_error_line("Failure details (" + std::string(where) + "):");
    print_nested(e, 1);
}

FailureDetails print_failure(std::string_view context, const std::exception& e) {
    const std::string where(context.substr(0, context.find_last_not_of(':') + 1));
    std::string_view action = where;
    for (std::string_view lead : {"Error in ", "Error "})
        if (action.starts_with(lead)) {
            action.remove_prefix(lead.size());
            break;
        }
    FailureDetails details = describe_failure(action, e);
    print_line(std::string(context) + " " + e.what() + console_extras(details));
    print_trace(where, e);
    return details;
}

}  // namespace zolt
