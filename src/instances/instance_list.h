// The user's private list of instances and its file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt {

// An instance key is server + "||" + company. Cut at the first "||" (a company may contain
// "||" itself); a key without it is all server, with an empty company.
std::pair<std::string, std::string> split_instance_key(std::string_view key);
// The server part of each key, in order.
std::vector<std::string> server_names(const std::vector<std::string>& keys);

// The keys stored in `file`, in file order. A missing file is an empty list. An unreadable or
// malformed file, or one holding anything but a JSON array, is an empty list too, silently:
// open_instance_list says so once when a window or a command starts. Array elements that are not
// strings are skipped (and said on the error stream). The file is never changed.
std::vector<std::string> load_instances(const std::filesystem::path& file);

// The list as a window or a command starts with it.
struct InstanceListStart {
    std::vector<std::string> keys;
    // Empty when the list was read; else what the window shows once, such as "The instance list
    // could not be read (kept as instances.json.bad): ..."
    std::string problem;
};

// Reads the list once at the start of a window or a command. Content that is not a list
// (malformed, or other JSON) is set aside as file + ".bad" and the list starts empty, so that the
// next loads see an empty list and no save can lose the content; a file that cannot be read at
// all stays. Either is said once on the error stream and in `problem`.
InstanceListStart open_instance_list(const std::filesystem::path& file);

// Replaces the content of `file` with `data`, each key once at its first position, as an
// indented, pure-ASCII JSON array. The old file is swapped out atomically, so a failed save
// leaves it as it was. If the old content is something load_instances could not fully return,
// it is first kept in `file` + ".bad". Failures throw std::filesystem::filesystem_error or
// std::runtime_error.
void save_instances(const std::filesystem::path& file, const std::vector<std::string>& data);

// How the program's small files are saved: `text` replaces `file` atomically (through a symbolic
// link), and old content that `complete` says the program could not read in full is first kept
// in `file` + ".bad". Content that cannot be read at all is a failure. `what` names the file in
// texts ("instance list").
void save_data_file(const std::filesystem::path& file, const std::string& text,
                    const std::string& what,
                    const std::function<bool(const std::string& bytes)>& complete);

}  // namespace zolt
