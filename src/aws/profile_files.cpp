#include "aws/profile_files.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "aws/text.h"
#include "platform/platform.h"

namespace zolt::aws {

namespace {

LoadedFile load(const char* env_name, const char* default_path) {
    LoadedFile f;
    std::string configured = env(env_name).value_or("");
    f.path = expand_home(configured.empty() ? default_path : configured);
    std::ifstream in(platform::path_from_text(f.path), std::ios::binary);
    if (!in) return f;
    std::stringstream ss;
    ss << in.rdbuf();
    f.found = true;
    f.ini = parse_ini(ss.str());
    return f;
}

}  // namespace

std::string expand_home(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0)
        return platform::path_text(platform::home_folder()) + path.substr(1);
    return path;
}

IniFile parse_ini(const std::string& text) {
    IniFile ini;
    IniSection* current = nullptr;
    std::istringstream in(text);
    std::string line;
    size_t key_indent = std::string::npos;  // indentation of the last key line of the section
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t(trim(line));
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        size_t indent = line.find_first_not_of(" \t");
        // Deeper than the last key: its value continues (nested settings); ignored here.
        if (key_indent != std::string::npos && indent > key_indent) continue;
        if (t[0] == '[') {
            key_indent = std::string::npos;
            size_t close = t.find(']');
            if (close == std::string::npos) {
                current = nullptr;
                continue;
            }
            std::string name(trim(t.substr(1, close - 1)));
            if (name.rfind("profile", 0) == 0 && name.size() > 7 &&
                std::isspace(static_cast<unsigned char>(name[7])))
                name = "profile " + std::string(trim(name.substr(7)));
            current = &ini[name];
            continue;
        }
        if (!current) continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key(trim(t.substr(0, eq)));
        key = lower(std::move(key));
        (*current)[key] = trim(t.substr(eq + 1));
        key_indent = indent;
    }
    return ini;
}

const IniSection* section(const IniFile& ini, const std::string& name) {
    auto it = ini.find(name);
    return it == ini.end() ? nullptr : &it->second;
}

std::string value_of(const IniSection* s, const char* key) {
    if (!s) return "";
    auto it = s->find(key);
    return it == s->end() ? "" : it->second;
}

ProfileFiles load_profile_files() {
    return {load("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"),
            load("AWS_CONFIG_FILE", "~/.aws/config")};
}

std::string Profile::value(const char* key) const {
    std::string v = value_of(cred, key);
    return v.empty() ? value_of(conf, key) : v;
}

Profile profile_of(const ProfileFiles& f, const std::string& name) {
    Profile p;
    p.name = name;
    p.cred = section(f.creds.ini, name);
    p.conf = section(f.conf.ini, "profile " + name);
    std::string conf_name = "[profile " + name + "]";
    if (!p.conf && name == "default") {
        p.conf = section(f.conf.ini, "default");
        conf_name = "[default]";
    }
    p.cred_where = f.creds.path + " [" + name + "]";
    p.conf_where = f.conf.path + " " + conf_name;
    return p;
}

std::string quoted(const std::string& profile) { return "profile \"" + profile + "\""; }

}  // namespace zolt::aws
