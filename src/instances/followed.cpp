/*
 * Loads and saves the set of followed instance keys as a JSON object whose values are true. The
 * same parse serves both directions: it reads the file for load_followed and decides for
 * save_followed whether the old content needs a `.bad` copy.
 */
#include "instances/followed.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "instances/instance_list.h"
#include "platform/platform.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

// One bad entry rejects the whole file, and no keys are returned. An entry of false is valid but
// not kept: {"a||X": true, "b||Y": false} yields only a||X, so the next save of that set drops
// b||Y.
FollowedRead parse(const std::string& bytes) {
    FollowedRead out;
    // The false turns parse exceptions off; bad syntax gives a discarded value instead.
    const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) return {{}, "it is not JSON"};
    if (!doc.is_object()) return {{}, "it is not a JSON object"};
    for (const auto& [key, on] : doc.items()) {
        if (!on.is_boolean()) return {{}, "the entry of '" + key + "' is not true or false"};
        if (on.get<bool>()) out.keys.insert(key);
    }
    return out;
}

}  // namespace

fs::path followed_file(const fs::path& instance_file) {
    return instance_file.parent_path() / "follow.json";
}

FollowedRead load_followed(const fs::path& file) {
    platform::FileRead read = platform::read_file(file);
    if (read.outcome == platform::FileRead::Outcome::missing) return {};
    if (read.outcome == platform::FileRead::Outcome::failed) return {{}, read.error};
    return parse(read.bytes);
}

void save_followed(const fs::path& file, const std::set<std::string>& keys) {
    // Starts as an object so that an empty set is written as {}; a default json would be written
    // as null, which parse rejects.
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& key : keys) doc[key] = true;
    std::string text;
    try {
        // Escapes non-ASCII characters, and throws when a key is not valid UTF-8.
        text = doc.dump(4, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("cannot save the followed instances " + platform::path_text(file) +
                                 ": " + e.what());
    }
    save_data_file(file, text, "list of followed instances",
                   [](const std::string& bytes) { return parse(bytes).problem.empty(); });
}

}  // namespace zolt
