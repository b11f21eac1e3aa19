// A file's whole content as bytes, and writing one, for tests that look at what the program wrote
// or hand it a file of their own.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zolt::test {

// "" for a file that cannot be read.
inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace zolt::test
