#include "app/diagnostics.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define ZOLT_HAVE_CXXABI 1
#endif

namespace zolt {

namespace {

std::string type_name(const std::exception& e) {
#ifdef ZOLT_HAVE_CXXABI
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : typeid(e).name();
#else
    return typeid(e).name();  // MSVC's names are readable already ("class std::runtime_error")
#endif
}

void print_nested(const std::exception& e, int depth) {
    std::cerr << std::string(2 * depth, ' ') << type_name(e) << ": " << e.what() << "\n";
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
