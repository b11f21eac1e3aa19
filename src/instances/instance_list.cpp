#include "instances/instance_list.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "app/diagnostics.h"
#include "platform/platform.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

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

FileState parse_state(std::string bytes);

FileState read_state(const fs::path& file) {
    FileState st;
    platform::FileRead read = platform::read_file(file);
    if (read.outcome == platform::FileRead::Outcome::missing) return st;
    if (read.outcome == platform::FileRead::Outcome::failed) {
        st.kind = FileState::Kind::unreadable;
        st.error = std::move(read.error);
        return st;
    }
    return parse_state(std::move(read.bytes));
}

FileState parse_state(std::string bytes) {
    FileState st;
    st.bytes = std::move(bytes);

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

}  // namespace

std::pair<std::string, std::string> split_instance_key(std::string_view key) {
    const auto cut = key.find("||");
    if (cut == std::string_view::npos) return {std::string(key), std::string()};
    return {std::string(key.substr(0, cut)), std::string(key.substr(cut + 2))};
}

std::vector<std::string> server_names(const std::vector<std::string>& keys) {
    std::vector<std::string> servers;
    for (const auto& key : keys) servers.push_back(split_instance_key(key).first);
    return servers;
}

namespace {

// The keys of a list that could be read; what was skipped is said.
std::vector<std::string> keys_of(FileState& st, const fs::path& file) {
    if (st.kind != FileState::Kind::array) return {};
    if (st.skipped > 0)
        print_error_line("Ignored " + std::to_string(st.skipped) +
                         (st.skipped == 1 ? " entry" : " entries") + " of the instance list " +
                         platform::path_text(file) +
                         (st.skipped == 1 ? " that is not text" : " that are not text"));
    return std::move(st.keys);
}

}  // namespace

std::vector<std::string> load_instances(const fs::path& file) {
    // Content that cannot be read is said once, by open_instance_list.
    FileState st = read_state(file);
    return keys_of(st, file);
}

InstanceListStart open_instance_list(const fs::path& file) {
    InstanceListStart start;
    FileState st = read_state(file);
    if (st.kind == FileState::Kind::array || st.kind == FileState::Kind::missing) {
        start.keys = keys_of(st, file);
        return start;
    }
    const std::string why =
        st.kind == FileState::Kind::not_array ? "it is not a JSON array" : st.error;
    print_error_line("Could not read the instance list " + platform::path_text(file) + ": " + why);
    if (st.kind == FileState::Kind::unreadable) {
        start.problem = "The instance list could not be read: " + why;
        return start;
    }
    // An empty list in its place keeps the old content as .bad first (save_data_file).
    try {
        save_instances(file, {});
    } catch (const std::exception& e) {
        start.problem =
            "The instance list could not be read (" + std::string(e.what()) + "): " + why;
        return start;
    }
    start.problem = "The instance list could not be read (kept as " +
                    platform::path_text(file.filename()) + ".bad): " + why;
    return start;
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
        throw std::runtime_error("cannot save the instance list " + platform::path_text(file) +
                                 ": " + e.what());
    }

    save_data_file(file, text, "instance list", [](const std::string& bytes) {
        FileState old = parse_state(bytes);
        return old.kind == FileState::Kind::array && old.skipped == 0;
    });
}

void save_data_file(const fs::path& file, const std::string& text, const std::string& what,
                    const std::function<bool(const std::string& bytes)>& complete) {
    // Write through a symbolic link instead of replacing the link with a plain file.
    fs::path target = file;
    std::error_code ec;
    if (fs::is_symlink(file, ec)) {
        fs::path real = fs::canonical(file, ec);
        if (!ec) target = real;
    }

    // Content the user edited by hand and that the program could not read in full would be lost
    // by this save; keep its bytes first, and refuse to save if that is impossible.
    platform::FileRead old = platform::read_file(target);
    if (old.outcome == platform::FileRead::Outcome::failed) {
        throw std::runtime_error("cannot save the " + what + " " + platform::path_text(file) +
                                 ": its current content cannot be read to keep a copy (" +
                                 old.error + ")");
    }
    if (old.outcome == platform::FileRead::Outcome::ok && !complete(old.bytes)) {
        fs::path bad = file;
        bad += ".bad";
        platform::replace_file(bad, old.bytes);
        print_error_line("The previous content of " + platform::path_text(file) +
                         ", which was not a readable " + what + ", was kept in " +
                         platform::path_text(bad));
    }

    platform::replace_file(target, text);
}

}  // namespace zolt
