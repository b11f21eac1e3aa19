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

// The keys stored in `file`, in file order. A missing file is an empty list. An unreadable or
// malformed file, or one holding anything but a JSON array, is an empty list too; read and
// parse failures are reported on the error stream. Array elements that are not strings are skipped.
// The file is never changed.
std::vector<std::string> load_instances(const std::filesystem::path& file);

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
