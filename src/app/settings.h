// Process-wide settings: read once at start-up, never changed afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aws/client_config.h"
#include "firewall/public_ip.h"

namespace zolt {

inline constexpr const char* DEFAULT_REGION = "ap-southeast-1";
inline constexpr const char* TABLE_NAME = "tbl_dorbe_vpn";
inline constexpr int DEFAULT_STALE_DAYS = 30;
inline constexpr int DEFAULT_FOLLOW_SECONDS = 300;

struct Settings {
    std::optional<std::string> aws_access_key_id;
    std::optional<std::string> aws_secret_access_key;
    std::string aws_region;
    std::filesystem::path APP_FOLDER;
    std::filesystem::path INSTANCE_FILE;
    // ZOLT_STALE_DAYS: the audit calls a range stale when its owners have not connected for
    // longer than this many days; 0 turns it off.
    int stale_days = DEFAULT_STALE_DAYS;
    // ZOLT_FOLLOW_SECONDS: how often a follow checks this machine's public address.
    int follow_seconds = DEFAULT_FOLLOW_SECONDS;

    // Test builds only (ZOLT_EXEC_T0_NS, ZOLT_QUIT_AFTER_SHOWN): report when the window is
    // shown, measured from this start time in ns since the epoch, and then quit.
    std::optional<long long> shown_report_t0_ns;
    bool quit_after_shown = false;

    // What every AWS client of the program is created with.
    aws::ClientConfig client_config() const;
    // What the public address lookup is made with.
    LookupConfig lookup_config() const;
};

// The current working directory made absolute, joined with relative_path.
std::filesystem::path resource_path(const std::string& relative_path);

// NAME=value pairs of a settings file, in file order. Blank lines, "#" comments and lines
// without "=" are skipped; a leading "export " is allowed; matching quotes around a value go.
std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text);

// Puts the pairs of the file into the environment; variables already set keep their value.
// A missing file sets nothing.
void load_dotenv(const std::filesystem::path& file);

// A whole number of days from 0 to 36500 (surrounding blanks allowed), else nullopt.
std::optional<int> parse_stale_days(std::string_view text);

// A whole number of seconds from 1 to 86400 (surrounding blanks allowed), else nullopt.
std::optional<int> parse_follow_seconds(std::string_view text);

// Reads the settings from the environment (after load_dotenv). A ZOLT_STALE_DAYS that is not a
// number of days, or a ZOLT_FOLLOW_SECONDS that is not a number of seconds, keeps the default,
// with an error line.
Settings read_settings();

// What is wrong with the region setting, naming it; nullopt when it has the form of an AWS region
// name. Checked before anything is sent.
std::optional<std::string> region_problem(const Settings& s);

// Creates APP_FOLDER with its parents; throws std::filesystem::filesystem_error on failure.
void create_app_folder(const Settings& s);

// What the window and every command start with: ".env" from the working folder (said on the
// console), then the settings.
Settings settings_of_this_run();
// create_app_folder, saying on the error stream why it failed; false then.
bool make_app_folder(const Settings& s);

}  // namespace zolt
