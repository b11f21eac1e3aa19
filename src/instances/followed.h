// The instances the window keeps connected ("Keep me connected"), per instance key, in follow.json
// beside the instance list: {"vpn-a||Acme": true}.
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace zolt {

struct FollowedRead {
    std::set<std::string> keys;
    std::string problem;  // why the file could not be read; empty when it was read or is missing
};

// follow.json in the instance list's folder.
std::filesystem::path followed_file(const std::filesystem::path& instance_file);

// A missing file follows nothing. Anything but a JSON object of true or false is a problem, and
// then nothing is followed. The file is never changed.
FollowedRead load_followed(const std::filesystem::path& file);

// Replaces the file's content, written whole and atomically; content that load_followed could
// not read is first kept as `.bad`. Throws on failure.
void save_followed(const std::filesystem::path& file, const std::set<std::string>& keys);

}  // namespace zolt
