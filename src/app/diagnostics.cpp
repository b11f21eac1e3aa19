#include "app/diagnostics.h"

#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "aws/error.h"

namespace zolt {

namespace {

std::string type_name(const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
}

void print_nested(const std::exception& e, int depth) {
    std::cerr << std::string(2 * depth, ' ') << type_name(e) << ": " << e.what() << "\n";
    if (auto* detailed = dynamic_cast<const DetailedError*>(&e)) {
        std::string_view rest = detailed->details();
        while (!rest.empty()) {
            const size_t end = rest.find('\n');
            std::cerr << std::string(2 * depth + 2, ' ') << rest.substr(0, end) << "\n";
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

void print_trace(std::string_view where, const std::exception& e) {
    std::cerr << "Traceback (caught in " << where << "):\n";
    print_nested(e, 1);
    std::cerr.flush();
}

}  // namespace zolt
