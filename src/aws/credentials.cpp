#include "aws/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "aws/error.h"
#include "aws/text.h"

extern char** environ;

namespace zolt::aws {

namespace {

std::string env_text(const char* name) { return env(name).value_or(""); }

std::string home_dir() {
    std::string home = env_text("HOME");
    if (!home.empty()) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && pw.pw_dir)
        return pw.pw_dir;
    return "";
}

std::string expand_home(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) return home_dir() + path.substr(1);
    return path;
}

struct LoadedFile {
    std::string path;
    bool found = false;
    IniFile ini;
};

LoadedFile load(const char* env_name, const char* default_path) {
    LoadedFile f;
    std::string configured = env_text(env_name);
    f.path = expand_home(configured.empty() ? default_path : configured);
    std::ifstream in(f.path, std::ios::binary);
    if (!in) return f;
    std::stringstream ss;
    ss << in.rdbuf();
    f.found = true;
    f.ini = parse_ini(ss.str());
    return f;
}

const std::map<std::string, std::string>* section(const IniFile& ini, const std::string& name) {
    auto it = ini.find(name);
    return it == ini.end() ? nullptr : &it->second;
}

std::string get(const std::map<std::string, std::string>* s, const char* key) {
    if (!s) return "";
    auto it = s->find(key);
    return it == s->end() ? "" : it->second;
}

// The three keys of a section, or nullopt when it names none. Throws on half a key pair.
std::optional<ResolvedCredentials> keys_of(const std::map<std::string, std::string>* s,
                                           const std::string& where) {
    std::string id = get(s, "aws_access_key_id");
    std::string secret = get(s, "aws_secret_access_key");
    if (id.empty() && secret.empty()) return std::nullopt;
    if (id.empty() || secret.empty())
        throw AwsError(
            kCredentialsError,
            where + " has " + (id.empty() ? "aws_secret_access_key" : "aws_access_key_id") +
                " but no " + (id.empty() ? "aws_access_key_id" : "aws_secret_access_key"));
    ResolvedCredentials r;
    r.credentials = {id, secret, get(s, "aws_session_token")};
    r.source = where;
    return r;
}

std::string first_line(const std::string& text, size_t max) {
    std::string t(trim(text));
    size_t nl = t.find('\n');
    if (nl != std::string::npos) t = trim(t.substr(0, nl));
    for (char& c : t)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    if (t.size() > max) t = t.substr(0, max) + "...";
    return t;
}

}  // namespace

IniFile parse_ini(const std::string& text) {
    IniFile ini;
    std::map<std::string, std::string>* current = nullptr;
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

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    const size_t n = line.size();
    for (size_t i = 0; i < n; ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            in_word = true;
            size_t close = line.find('\'', i + 1);
            if (close == std::string::npos) throw std::invalid_argument("unclosed single quote");
            word.append(line, i + 1, close - i - 1);
            i = close;
        } else if (c == '"') {
            in_word = true;
            size_t j = i + 1;
            for (; j < n && line[j] != '"'; ++j) {
                if (line[j] == '\\' && j + 1 < n &&
                    std::strchr("\\\"$`\n", line[j + 1]) != nullptr) {
                    if (line[j + 1] != '\n') word += line[j + 1];
                    ++j;
                } else {
                    word += line[j];
                }
            }
            if (j >= n) throw std::invalid_argument("unclosed double quote");
            i = j;
        } else if (c == '\\') {
            in_word = true;
            if (i + 1 >= n) throw std::invalid_argument("backslash at the end");
            if (line[i + 1] != '\n') word += line[i + 1];
            ++i;
        } else {
            in_word = true;
            word += c;
        }
    }
    if (in_word) words.push_back(word);
    return words;
}

std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& text) {
    int y, mo, d, h, mi, s, consumed = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s,
                    &consumed) != 6)
        return std::nullopt;
    size_t i = static_cast<size_t>(consumed);
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    }
    long offset = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int oh = 0, om = 0, used = 0;
        const char* rest = text.c_str() + i + 1;
        if (std::sscanf(rest, "%2d:%2d%n", &oh, &om, &used) != 2 &&
            std::sscanf(rest, "%2d%2d%n", &oh, &om, &used) != 2)
            return std::nullopt;
        offset = (oh * 3600L + om * 60L) * (text[i] == '+' ? 1 : -1);
        i += 1 + static_cast<size_t>(used);
    } else {
        return std::nullopt;
    }
    if (i != text.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    std::time_t t = timegm(&tm) - offset;
    return std::chrono::system_clock::from_time_t(t);
}

ResolvedCredentials run_credential_process(const std::string& command_line,
                                           std::chrono::milliseconds timeout) {
    std::vector<std::string> argv;
    try {
        argv = split_command_line(command_line);
    } catch (const std::invalid_argument& e) {
        throw AwsError(kCredentialsError,
                       std::string("credential_process cannot be split into words: ") + e.what());
    }
    if (argv.empty()) throw AwsError(kCredentialsError, "credential_process is empty");
    const std::string program = argv[0];
    auto fail = [&](const std::string& why) {
        return AwsError(kCredentialsError, "credential_process \"" + program + "\" " + why);
    };

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw fail("cannot be started: no pipe");
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        throw fail("cannot be started: no pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    if (rc != 0) {
        close(out[0]);
        close(err[0]);
        throw fail(std::string("cannot be started: ") + std::strerror(rc));
    }

    std::string stdout_text, stderr_text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        int pr = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                std::string& sink = k == 0 ? stdout_text : stderr_text;
                if (sink.size() < (1u << 20)) sink.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out)
        throw fail("did not finish within " + std::to_string(timeout.count() / 1000) + " s");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string why = WIFEXITED(status)
                              ? "exited with status " + std::to_string(WEXITSTATUS(status))
                              : "was killed by signal " + std::to_string(WTERMSIG(status));
        std::string detail = first_line(stderr_text, 200);
        throw fail(why + (detail.empty() ? "" : ": " + detail));
    }

    nlohmann::json j = nlohmann::json::parse(stdout_text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) throw fail("did not print a JSON object");
    auto text = [&](const char* key) -> std::string {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : "";
    };
    auto version = j.find("Version");
    if (version == j.end() || !version->is_number_integer() || version->get<int>() != 1)
        throw fail("printed no \"Version\": 1");
    ResolvedCredentials r;
    r.credentials = {text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken")};
    if (r.credentials.access_key_id.empty() || r.credentials.secret_access_key.empty())
        throw fail("printed no AccessKeyId and SecretAccessKey");
    if (auto exp = j.find("Expiration"); exp != j.end() && !exp->is_null()) {
        auto when = exp->is_string() ? parse_iso8601(exp->get<std::string>()) : std::nullopt;
        if (!when) throw fail("printed an Expiration that is not an ISO 8601 time");
        r.expiration = when;
    }
    r.source = "credential_process \"" + program + "\"";
    return r;
}

ResolvedCredentials resolve_credentials(const ClientConfig& config) {
    if (config.access_key_id && config.secret_access_key && !config.access_key_id->empty() &&
        !config.secret_access_key->empty()) {
        ResolvedCredentials r;
        r.credentials = {*config.access_key_id, *config.secret_access_key,
                         env_text("AWS_SESSION_TOKEN")};
        r.source = "client configuration";
        return r;
    }

    std::string profile = env_text("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    LoadedFile creds = load("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials");
    LoadedFile conf = load("AWS_CONFIG_FILE", "~/.aws/config");

    const auto* cred_section = section(creds.ini, profile);
    const auto* conf_section = section(conf.ini, "profile " + profile);
    std::string conf_name = "[profile " + profile + "]";
    if (!conf_section && profile == "default") {
        conf_section = section(conf.ini, "default");
        conf_name = "[default]";
    }
    const std::string cred_where = creds.path + " [" + profile + "]";
    const std::string conf_where = conf.path + " " + conf_name;

    if (auto r = keys_of(cred_section, cred_where)) return *r;

    std::string process = get(cred_section, "credential_process");
    std::string process_where = cred_where;
    if (process.empty()) {
        process = get(conf_section, "credential_process");
        process_where = conf_where;
    }
    if (!process.empty()) {
        try {
            ResolvedCredentials r = run_credential_process(process);
            r.source += " of " + process_where;
            return r;
        } catch (const AwsError& e) {
            throw AwsError(kCredentialsError, e.message() + " (from " + process_where + ")");
        }
    }

    if (auto r = keys_of(conf_section, conf_where)) return *r;

    auto state = [](const LoadedFile& f, bool has_section, const std::string& name) {
        if (!f.found) return f.path + " (not found)";
        return f.path + (has_section ? " (" + name + " has no keys)" : " (no " + name + ")");
    };
    throw AwsError(kNoCredentials, "no AWS credentials for profile \"" + profile +
                                       "\": the settings hold no access key pair; looked in " +
                                       state(creds, cred_section != nullptr, "[" + profile + "]") +
                                       " and " + state(conf, conf_section != nullptr, conf_name) +
                                       " for keys and credential_process");
}

}  // namespace zolt::aws
