#include "instances/registrations.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "instances/instance_list.h"
#include "platform/platform.h"

namespace zolt {

namespace fs = std::filesystem;

namespace {

// The registrations in `bytes`, or the reason they cannot be read.
RegistrationsRead parse(const std::string& bytes) {
    RegistrationsRead out;
    nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, false);
    if (doc.is_discarded()) {
        out.problem = "it is not JSON";
        return out;
    }
    if (!doc.is_object()) {
        out.problem = "it is not a JSON object";
        return out;
    }
    for (const auto& [key, list] : doc.items()) {
        if (!list.is_array()) {
            out.problem = "the entry of '" + key + "' is not a list";
            out.ids.clear();
            return out;
        }
        auto& ids = out.ids[key];
        for (const auto& id : list) {
            if (!id.is_string()) {
                out.problem = "the entry of '" + key + "' holds something that is not a text";
                out.ids.clear();
                return out;
            }
            ids.push_back(id.get<std::string>());
        }
    }
    return out;
}

fs::path bad_path(const fs::path& file) {
    fs::path bad = file;
    bad += ".bad";
    return bad;
}

}  // namespace

fs::path registrations_file(const fs::path& instance_file) {
    return instance_file.parent_path() / "registrations.json";
}

RegistrationsRead load_registrations(const fs::path& file) {
    std::error_code ec;
    if (fs::is_directory(file, ec)) return {{}, "it is a folder"};
    platform::FileRead read = platform::read_file(file);
    if (read.outcome == platform::FileRead::Outcome::missing) return {};
    if (read.outcome == platform::FileRead::Outcome::failed) return {{}, read.error};
    return parse(read.bytes);
}

void save_registrations(const fs::path& file, const Registrations& ids) {
    std::error_code ec;
    if (fs::is_directory(file, ec)) {
        const std::string aside = set_aside_registrations(file);
        if (fs::is_directory(file, ec))
            throw std::runtime_error("cannot save the registrations " + platform::path_text(file) +
                                     ": it is a folder (" + aside + ")");
    }
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [key, list] : ids)
        if (!list.empty()) doc[key] = list;
    std::string text;
    try {
        text = doc.dump(4, ' ', true);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error("cannot save the registrations " + platform::path_text(file) +
                                 ": " + e.what());
    }
    save_data_file(file, text, "registration list",
                   [](const std::string& bytes) { return parse(bytes).problem.empty(); });
}

namespace {

// Two copies on one data folder (two windows, the window and the command line) change the file
// one at a time: each reads what the other wrote before adding or dropping its id.
platform::FileLock lock_registrations(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    return platform::FileLock(lock, REGISTRATIONS_LOCK_WAIT);
}

}  // namespace

void remember_registration(const fs::path& file, const std::string& key, const std::string& id) {
    const auto lock = lock_registrations(file);
    Registrations ids = load_registrations(file).ids;
    ids[key].push_back(id);
    save_registrations(file, ids);
}

void forget_registration(const fs::path& file, const std::string& key, const std::string& id) {
    const auto lock = lock_registrations(file);
    RegistrationsRead read = load_registrations(file);
    if (!read.problem.empty()) return;
    auto it = read.ids.find(key);
    if (it == read.ids.end()) return;
    auto& list = it->second;
    const auto size = list.size();
    std::erase(list, id);
    if (list.size() != size) save_registrations(file, read.ids);
}

std::string set_aside_registrations(const fs::path& file) {
    const fs::path bad = bad_path(file);
    std::error_code ec;
    if (fs::is_directory(file, ec)) {
        // A folder cannot be copied into a file; moving it keeps whatever it holds.
        if (fs::exists(bad, ec))
            return "cannot be kept as " + platform::path_text(bad) + ": that exists";
        fs::rename(file, bad, ec);
        if (ec) return "cannot be moved to " + platform::path_text(bad) + ": " + ec.message();
        return "moved to " + platform::path_text(bad);
    }
    platform::FileRead read = platform::read_file(file);
    if (read.outcome == platform::FileRead::Outcome::missing) return "it is gone";
    if (read.outcome == platform::FileRead::Outcome::failed)
        return "cannot be kept as " + platform::path_text(bad) + ": " + read.error;
    try {
        platform::replace_file(bad, read.bytes);
    } catch (const std::exception& e) {
        return "cannot be kept as " + platform::path_text(bad) + ": " + e.what();
    }
    fs::remove(file, ec);
    return "kept as " + platform::path_text(bad);
}

}  // namespace zolt
