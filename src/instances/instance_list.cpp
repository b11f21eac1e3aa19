#include "instances/instance_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "app/diagnostics.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// What is in the file right now, as far as the list is concerned.
struct FileState {
    enum class Kind { missing, unreadable, malformed, not_array, array };
    Kind kind = Kind::missing;
    std::string bytes;  // raw content, when it could be read
    std::string error;  // why it is unreadable or malformed
    std::vector<std::string> keys;
    std::size_t skipped = 0;  // array elements that are not strings
};

// Collects the strings directly inside a top-level array without building a document, so a huge
// or deeply nested file costs no more memory than its own text.
class KeyCollector : public nlohmann::json_sax<nlohmann::json> {
public:
    bool top_is_array = false;
    std::vector<std::string> keys;
    std::size_t skipped = 0;
    std::string error;

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    bool string(string_t& s) override {
        if (in_top_array()) {
            keys.push_back(std::move(s));
        } else {
            scalar();
        }
        return true;
    }
    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        error = e.what();
        return false;
    }

private:
    std::size_t depth_ = 0;

    bool in_top_array() const { return top_is_array && depth_ == 1; }
    bool scalar() {
        if (in_top_array()) ++skipped;
        return true;
    }
    bool open(bool array) {
        if (depth_ == 0) top_is_array = array;
        if (in_top_array()) ++skipped;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
};

FileState read_state(const fs::path& file) {
    FileState st;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return st;
        st.kind = FileState::Kind::unreadable;
        st.error = last_error().message();
        return st;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        st.kind = FileState::Kind::unreadable;
        st.error = last_error().message();
        ::close(fd);
        return st;
    }
    if (!S_ISREG(info.st_mode)) {
        st.kind = FileState::Kind::unreadable;
        st.error = S_ISDIR(info.st_mode) ? "it is a folder" : "it is not a regular file";
        ::close(fd);
        return st;
    }
    st.bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            st.bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            st.kind = FileState::Kind::unreadable;
            st.error = last_error().message();
            st.bytes.clear();
            ::close(fd);
            return st;
        }
    }
    ::close(fd);

    // The parser also rejects ill-formed UTF-8 inside strings, so a hand-edited file in another
    // encoding counts as malformed instead of yielding keys that cannot be written back.
    KeyCollector collector;
    if (!nlohmann::json::sax_parse(st.bytes, &collector)) {
        st.kind = FileState::Kind::malformed;
        st.error = collector.error;
        return st;
    }
    if (!collector.top_is_array) {
        st.kind = FileState::Kind::not_array;
        return st;
    }
    st.kind = FileState::Kind::array;
    st.keys = std::move(collector.keys);
    st.skipped = collector.skipped;
    return st;
}

// Writes a temporary file beside `target`, flushes it to disk and renames it over `target`, so
// readers see either the old or the new content, never a torn one.
void write_atomically(const fs::path& target, const std::string& bytes) {
    static unsigned counter = 0;
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string stem =
        "." + target.filename().string() + ".tmp-" + std::to_string(::getpid());

    fs::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = dir / (stem + "-" + std::to_string(++counter));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        throw fs::filesystem_error("cannot create a temporary file for", target, last_error());
    }

    auto fail = [&](const char* what) {
        std::error_code ec = last_error();
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throw fs::filesystem_error(what, target, ec);
    };

    // Keep the permissions the user gave the old file.
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        if (::fchmod(fd, old.st_mode & 07777) != 0) fail("cannot set the permissions of");
    }

    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush");
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail("cannot write");
    if (::rename(tmp.c_str(), target.c_str()) != 0) fail("cannot replace");

    // Makes the rename itself durable. The new content is already in place, so a file system
    // that cannot sync folders is not a reason to report the save as failed.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

}  // namespace

std::pair<std::string, std::string> split_instance_key(std::string_view key) {
    const auto cut = key.find("||");
    if (cut == std::string_view::npos) return {std::string(key), std::string()};
    return {std::string(key.substr(0, cut)), std::string(key.substr(cut + 2))};
}

std::vector<std::string> load_instances(const fs::path& file) {
    FileState st = read_state(file);
    switch (st.kind) {
        case FileState::Kind::unreadable:
        case FileState::Kind::malformed:
            print_error_line("Could not read the instance list " + file.string() + ": " + st.error);
            return {};
        case FileState::Kind::array:
            if (st.skipped > 0) {
                print_error_line("Ignored " + std::to_string(st.skipped) +
                                 " entries of the instance list " + file.string() +
                                 " that are not text");
            }
            return std::move(st.keys);
        case FileState::Kind::missing:
        case FileState::Kind::not_array:
            break;
    }
    return {};
}

void save_instances(const fs::path& file, const std::vector<std::string>& data) {
    std::vector<std::string> unique;
    std::unordered_set<std::string_view> seen;
    for (const auto& key : data) {
        if (seen.insert(key).second) unique.push_back(key);
    }

    std::string text;
    try {
        text = nlohmann::json(unique).dump(4, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("cannot save the instance list " + file.string() + ": " +
                                 e.what());
    }

    // Write through a symbolic link instead of replacing the link with a plain file.
    fs::path target = file;
    std::error_code ec;
    if (fs::is_symlink(file, ec)) {
        fs::path real = fs::canonical(file, ec);
        if (!ec) target = real;
    }

    // Content the user edited by hand and that load_instances could not return in full would be
    // lost by this save; keep its bytes first, and refuse to save if that is impossible.
    FileState old = read_state(target);
    bool loses_content = old.kind == FileState::Kind::unreadable ||
                         old.kind == FileState::Kind::malformed ||
                         old.kind == FileState::Kind::not_array ||
                         (old.kind == FileState::Kind::array && old.skipped > 0);
    if (loses_content) {
        fs::path bad = file;
        bad += ".bad";
        if (old.kind == FileState::Kind::unreadable) {
            throw std::runtime_error("cannot save the instance list " + file.string() +
                                     ": its current content cannot be read to keep a copy (" +
                                     old.error + ")");
        }
        write_atomically(bad, old.bytes);
        print_error_line("The previous content of " + file.string() +
                         ", which was not a readable instance list, was kept in " + bad.string());
    }

    write_atomically(target, text);
}

}  // namespace zolt
