// The ".env" reader: whatever the file holds, every pair it yields is one well-formed line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/settings.h"
#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto pairs = zolt::parse_dotenv(text);
    size_t lines = 1;
    for (char c : text) lines += c == '\n';
    FUZZ_CHECK(pairs.size() <= lines);
    for (const auto& [name, value] : pairs) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find('=') == std::string::npos);
        FUZZ_CHECK(name.find('\n') == std::string::npos);
        FUZZ_CHECK(value.find('\n') == std::string::npos);
        FUZZ_CHECK(name.front() != ' ' && name.back() != ' ');
        // The line the pair came from must be in the text.
        FUZZ_CHECK(text.find(name) != std::string_view::npos);
        FUZZ_CHECK(text.find(value) != std::string_view::npos);
    }
    return 0;
}
