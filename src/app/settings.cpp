#include "app/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace zolt {

namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::optional<std::string> env(const char* name) { return platform::get_env(name); }

}  // namespace

Settings settings;

aws::ClientConfig Settings::client_config() const {
    return aws::ClientConfig{aws_access_key_id, aws_secret_access_key, aws_region};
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
        std::string_view line = trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ") || line.starts_with("export\t"))
            line = trim(line.substr(7));
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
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

Settings read_settings() {
    Settings s;
    s.aws_access_key_id = env("AWS_ACCESS_KEY_ID");
    s.aws_secret_access_key = env("AWS_SECRET_ACCESS_KEY");
    s.aws_region = env("AWS_DEFAULT_REGION").value_or(DEFAULT_REGION);
    s.APP_FOLDER = platform::data_root() / "ZOLT";
    s.INSTANCE_FILE = s.APP_FOLDER / "instances.json";
    return s;
}

void create_app_folder(const Settings& s) {
    std::filesystem::create_directories(s.APP_FOLDER);
    // create_directories reports success for an existing non-folder only on some libraries.
    if (!std::filesystem::is_directory(s.APP_FOLDER))
        throw std::filesystem::filesystem_error("cannot create the data folder", s.APP_FOLDER,
                                                std::make_error_code(std::errc::not_a_directory));
}

}  // namespace zolt
