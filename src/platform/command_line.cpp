#include "platform/platform.h"

namespace zolt::platform {

std::vector<std::string> split_windows_command_line(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    const size_t n = line.size();
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (i < n && blank(line[i])) ++i;
    if (i >= n) return words;
    // The program name: up to the closing quote, or up to a blank; backslashes are plain.
    std::string program;
    if (line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') program += line[i++];
        if (i < n) ++i;
    } else {
        while (i < n && !blank(line[i])) program += line[i++];
    }
    words.push_back(program);
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i >= n) break;
        std::string word;
        bool quoted = false;
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                size_t slashes = 0;
                while (i < n && line[i] == '\\') ++slashes, ++i;
                if (i < n && line[i] == '"') {
                    word.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        word += '"';
                        ++i;
                    }
                } else {
                    word.append(slashes, '\\');
                }
            } else if (line[i] == '"') {
                ++i;
                if (quoted && i < n && line[i] == '"') {
                    word += '"';  // "" inside quotes is a quote, and the quotes go on
                    ++i;
                } else {
                    quoted = !quoted;
                }
            } else {
                word += line[i++];
            }
        }
        words.push_back(word);
    }
    return words;
}

std::string join_windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t k = 0; k < argv.size(); ++k) {
        const std::string& a = argv[k];
        if (k > 0) line += ' ';
        if (k == 0) {
            // A program name cannot hold quotes; it is quoted whole or not at all.
            bool plain = !a.empty() && a.find_first_of(" \t") == std::string::npos;
            line += plain ? a : '"' + a + '"';
            continue;
        }
        if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
            line += a;
            continue;
        }
        line += '"';
        size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
                continue;
            }
            // Backslashes before a quote are doubled, and the quote escaped.
            line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
            slashes = 0;
            line += c;
        }
        line.append(2 * slashes, '\\');
        line += '"';
    }
    return line;
}

}  // namespace zolt::platform
