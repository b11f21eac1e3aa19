#include "app/settings.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/diagnostics.h"
#include "aws/endpoint.h"
#include "aws/text.h"
#include "platform/platform.h"

namespace zolt {

namespace {

// A settings file may hold any white space a text editor writes.
std::string_view trim_line(std::string_view s) { return trim(s, " \t\r\n\f\v"); }

}  // namespace

// The only place where test builds read test settings; a default build reads none of them.
// They are read at each call, so that a test can change them between two clients.
#ifdef ZOLT_TEST_HOOKS
namespace {

std::optional<long> test_number(const char* name) {
    auto v = env(name);
    if (!v || v->empty()) return std::nullopt;
    return std::atol(v->c_str());
}

}  // namespace
#endif

aws::ClientConfig Settings::client_config() const {
    aws::ClientConfig c;
    c.access_key_id = aws_access_key_id;
    c.secret_access_key = aws_secret_access_key;
    c.region = aws_region;
#ifdef ZOLT_TEST_HOOKS
    if (auto ms = test_number("ZOLT_AWS_REQUEST_TIMEOUT_MS"); ms && *ms > 0)
        c.attempt_timeout = std::chrono::milliseconds(*ms);
    if (auto ms = test_number("ZOLT_AWS_CALL_TIMEOUT_MS"); ms && *ms > 0)
        c.call_timeout = std::chrono::milliseconds(*ms);
    if (auto ms = test_number("ZOLT_AWS_MAX_BACKOFF_MS"))
        c.max_backoff = std::chrono::milliseconds(std::max(0L, *ms));
#endif
    return c;
}

LookupConfig Settings::lookup_config() const {
    LookupConfig c;
#ifdef ZOLT_TEST_HOOKS
    if (auto url = env("ZOLT_PUBLIC_IP_URL"); url && !url->empty()) c.url = *url;
    if (auto ms = test_number("ZOLT_PUBLIC_IP_WAIT_MS"); ms && *ms > 0)
        c.data_wait = std::chrono::milliseconds(*ms);
    if (auto ca = env("ZOLT_EXTRA_CA_FILE")) c.extra_ca_file = *ca;
#endif
    return c;
}

std::filesystem::path resource_path(const std::string& relative_path) {
    return std::filesystem::absolute(std::filesystem::current_path()) / relative_path;
}

std::vector<std::pair<std::string, std::string>> parse_dotenv(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Editors on Windows start UTF-8 files with a byte order mark; it is not part of the name.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_line(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ") || line.starts_with("export\t"))
            line = trim_line(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim_line(line.substr(0, eq));
        std::string_view value = trim_line(line.substr(eq + 1));
        if (name.empty()) continue;
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        pairs.emplace_back(std::string(name), std::string(value));
    }
    return pairs;
}

void load_dotenv(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::stringstream buffer;
    buffer << in.rdbuf();
    for (const auto& [name, value] : parse_dotenv(buffer.str())) {
        // The environment wins over the file.
        platform::set_env(name, value, false);
    }
}

namespace {

// A whole number from low to high, blanks around it allowed.
std::optional<int> parse_whole(std::string_view text, int low, int high) {
    text = trim_line(text);
    if (text.empty() || text.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) return std::nullopt;
    return n;
}

}  // namespace

std::optional<int> parse_stale_days(std::string_view text) { return parse_whole(text, 0, 36500); }

std::optional<int> parse_follow_seconds(std::string_view text) {
    return parse_whole(text, 1, 86400);
}

Settings read_settings() {
    Settings s;
    s.aws_access_key_id = env("AWS_ACCESS_KEY_ID");
    s.aws_secret_access_key = env("AWS_SECRET_ACCESS_KEY");
    s.aws_region = env("AWS_DEFAULT_REGION").value_or(DEFAULT_REGION);
    s.APP_FOLDER = platform::data_root() / "ZOLT";
    s.INSTANCE_FILE = s.APP_FOLDER / "instances.json";
    if (auto days = env("ZOLT_STALE_DAYS")) {
        if (auto parsed = parse_stale_days(*days))
            s.stale_days = *parsed;
        else
            print_error_line("ZOLT_STALE_DAYS is not a number of days ('" + *days + "'); using " +
                             std::to_string(DEFAULT_STALE_DAYS));
    }
    if (auto seconds = env("ZOLT_FOLLOW_SECONDS")) {
        if (auto parsed = parse_follow_seconds(*seconds))
            s.follow_seconds = *parsed;
        else
            print_error_line("ZOLT_FOLLOW_SECONDS is not a number of seconds ('" + *seconds +
                             "'); using " + std::to_string(DEFAULT_FOLLOW_SECONDS));
    }
#ifdef ZOLT_TEST_HOOKS
    if (auto t0 = env("ZOLT_EXEC_T0_NS")) s.shown_report_t0_ns = std::atoll(t0->c_str());
    s.quit_after_shown = env("ZOLT_QUIT_AFTER_SHOWN").has_value();
#endif
    return s;
}

std::optional<std::string> region_problem(const Settings& s) {
    if (aws::is_region_name(s.aws_region)) return std::nullopt;
    const std::string what = s.aws_region.empty()
                                 ? "is empty, not an AWS region name"
                                 : "is \"" + s.aws_region + "\", which is not an AWS region name";
    return "the setting AWS_DEFAULT_REGION " + what +
           " (such as eu-west-1 or ap-southeast-1); nothing was sent";
}

void create_app_folder(const Settings& s) {
    std::filesystem::create_directories(s.APP_FOLDER);
    // create_directories reports success for an existing non-folder only on some libraries.
    if (!std::filesystem::is_directory(s.APP_FOLDER))
        throw std::filesystem::filesystem_error("cannot create the data folder", s.APP_FOLDER,
                                                std::make_error_code(std::errc::not_a_directory));
}

Settings settings_of_this_run() {
    const std::filesystem::path env_file = resource_path(".env");
    print_line("Loading .env from: " + platform::path_text(env_file));
    load_dotenv(env_file);
    return read_settings();
}

bool make_app_folder(const Settings& s) {
    try {
        create_app_folder(s);
        return true;
    } catch (const std::exception& e) {
        print_error_line("Cannot create the data folder " + platform::path_text(s.APP_FOLDER) +
                         ": " + e.what());
        return false;
    }
}

}  // namespace zolt
