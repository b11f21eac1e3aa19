// This machine's registrations: the ids of the records each Add put, per instance key, so that
// Connect knows whose address it replaces. Kept in registrations.json beside the instance list.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zolt {

// Instance key -> record ids, newest last.
using Registrations = std::map<std::string, std::vector<std::string>>;

struct RegistrationsRead {
    Registrations ids;
    std::string problem;  // why the file could not be read; empty when it was read or is missing
};

// registrations.json in the instance list's folder.
std::filesystem::path registrations_file(const std::filesystem::path& instance_file);

// A missing file holds no registrations. Anything but a JSON object of arrays of texts is a
// problem, and then no registration is returned. The file is never changed.
RegistrationsRead load_registrations(const std::filesystem::path& file);

// Replaces the file's content, written whole and atomically; content that load_registrations
// could not read (a folder too) is first kept as `.bad`. Throws on failure.
void save_registrations(const std::filesystem::path& file, const Registrations& ids);

// How long remember_registration and forget_registration wait for other copies' changes of the
// file. Each takes milliseconds, but a holder is not made to wait its turn: one copy may take the
// lock many times in a row (a slow disk, a large file), and only a stuck one should fail others.
inline constexpr std::chrono::milliseconds REGISTRATIONS_LOCK_WAIT{30000};

// The key's registrations gain `id` as the newest (an unreadable file is kept as `.bad` first).
void remember_registration(const std::filesystem::path& file, const std::string& key,
                           const std::string& id);
// The key's registrations lose `id`; nothing is written when it is not there. Both change the
// file under registrations.json.lock, so that copies sharing the data folder lose no id.
void forget_registration(const std::filesystem::path& file, const std::string& key,
                         const std::string& id);

// An unreadable file, or a folder, is moved aside to `.bad`; returns where it went, or why it
// could not be moved.
std::string set_aside_registrations(const std::filesystem::path& file);

}  // namespace zolt
