#include <cstring>
#include <stdexcept>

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

std::vector<std::string> split_posix_command_line(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    const size_t n = line.size();
    for (size_t i = 0; i < n; ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            in_word = true;
            size_t close = line.find('\'', i + 1);
            if (close == std::string_view::npos)
                throw std::invalid_argument("unclosed single quote");
            word.append(line, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            in_word = true;
            size_t j = i + 1;
            for (; j < n && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < n &&
                    std::strchr("\\\"$`\n", line[j + 1]) != nullptr) {
                    if (line[j + 1] != '\n') word += line[j + 1];
                    ++j;
                } else {
                    word += line[j];
                }
            }
            if (j >= n) throw std::invalid_argument("unclosed double quote");
            i = j;
        } else if (c == '\\') {
            in_word = true;
            if (i + 1 >= n) throw std::invalid_argument("backslash at the end");
            if (line[i + 1] != '\n') word += line[i + 1];
            ++i;
        } else {
            in_word = true;
            word += c;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

std::vector<std::string> split_command_line(std::string_view line) {
    return WINDOWS ? split_windows_command_line(line) : split_posix_command_line(line);
}

}  // namespace zolt::platform
