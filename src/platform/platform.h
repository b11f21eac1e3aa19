// What the operating system does differently, behind functions named for what they do.
// posix.cpp and windows.cpp implement them side by side; text is UTF-8 on both.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zolt::platform {

#ifdef _WIN32
inline constexpr bool WINDOWS = true;
#else
inline constexpr bool WINDOWS = false;
#endif

// An environment variable; nullopt when it is not set. A variable set to the empty text is "".
std::optional<std::string> get_env(const std::string& name);
// Sets a variable; an empty value stays set and empty. With overwrite false, a set one is kept.
void set_env(const std::string& name, const std::string& value, bool overwrite = true);
void unset_env(const std::string& name);

// Closes a network socket that libcurl opened (a descriptor on POSIX, a SOCKET on Windows);
// 0 when it closed.
int close_socket(std::uintptr_t socket);

// The user's home folder (HOME or the user database; USERPROFILE on Windows); empty when unknown.
std::filesystem::path home_folder();
// The folder under which per-user program data lives: APPDATA when set, else the current one.
std::filesystem::path data_root();

// A path as UTF-8 text and back (on Windows the native form is UTF-16).
std::string path_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(const std::string& text);

// gmtime_r (false when the time has no calendar form) and timegm.
bool utc_calendar(std::time_t t, std::tm& out);
std::time_t utc_seconds(std::tm tm);

struct FileRead {
    enum class Outcome { ok, missing, failed };
    Outcome outcome = Outcome::missing;
    std::string bytes;  // when ok
    std::string error;  // why it failed, for people
};
// The whole content of a regular file; a folder, a device or a pipe is a failure, never a wait.
FileRead read_file(const std::filesystem::path& file);

// Replaces `target` with `bytes` so that readers see the old or the new content, never a torn
// one: a temporary file beside it, flushed, then moved over it. The old file's permissions stay.
// On Windows a target that another program holds open is retried for a moment. Throws
// std::filesystem::filesystem_error; the old file is then left as it was.
void replace_file(const std::filesystem::path& target, const std::string& bytes);

// An exclusive lock on `file` (created when missing and never removed, so that every process
// locks the same file), held until the object goes or the process ends. It excludes other
// processes and other FileLocks of this one alike. Waits up to `wait` for another holder, then
// throws std::runtime_error.
class FileLock {
public:
    FileLock(const std::filesystem::path& file, std::chrono::milliseconds wait);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    void* handle_ = nullptr;  // the open lock file (a descriptor on POSIX, a HANDLE on Windows)
};

struct ProcessResult {
    bool timed_out = false;  // it was killed at the time-out
    bool exited = false;     // it ended by itself, with exit_status
    int exit_status = 0;
    std::string ending;    // otherwise how it ended ("was killed by signal 9")
    std::string out, err;  // the first `keep` bytes of each; the rest is read and dropped
};
// Runs argv[0] (looked up in PATH, no shell) with stdin empty, capturing stdout and stderr, and
// kills it when it has not closed its output within `timeout`. Throws std::runtime_error with
// the reason when it cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                          std::size_t keep);

// The words of a command line as Windows programs split theirs (CommandLineToArgvW rules):
// only double quotes group, backslashes are literal except before a double quote.
std::vector<std::string> split_windows_command_line(std::string_view line);
// The command line that a Windows program splits back into exactly `argv`.
std::string join_windows_command_line(const std::vector<std::string>& argv);
// The words of a command line as a POSIX shell splits them (and Python's shlex.split, which the
// AWS CLI uses): blanks separate words, '...' is literal, "..." honours \\ \" \$ \` , a
// backslash outside quotes escapes the next character. No expansions. Throws
// std::invalid_argument on an unclosed quote.
std::vector<std::string> split_posix_command_line(std::string_view line);
// The words of a command line by this system's rules: Windows programs split their own command
// lines, by other rules than a shell's.
std::vector<std::string> split_command_line(std::string_view line);

// The roots of the system's own certificate store, DER-encoded; nullopt where the system keeps
// them in CA files instead (then libcurl's default file and folder apply).
std::optional<std::vector<std::string>> system_root_certificates();

// From now on SIGTERM and SIGINT (Windows: Ctrl+C, Ctrl+Break, the console closing, log-off and
// shut-down) no longer end the process: each calls handler on a thread of its own, and the
// program ends itself when it is ready. Call it before any other thread starts (on POSIX the
// threads started later inherit the blocked signals, so that only that thread receives them).
// Windows ends a process some seconds after its console closed, whatever it is doing.
void on_stop_request(std::function<void()> handler);

// Console lines in UTF-8. On Windows the program is a GUI one: it writes to the console of the
// program that started it, when there is one.
void attach_console();

}  // namespace zolt::platform
