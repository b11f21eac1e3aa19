#include "aws/credentials.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "aws/error.h"
#include "aws/sso.h"
#include "aws/sts.h"
#include "aws/text.h"
#include "platform/platform.h"

namespace zolt::aws {

namespace {

std::string env_text(const char* name) { return env(name).value_or(""); }

std::string home_dir() { return platform::path_text(platform::home_folder()); }

struct LoadedFile {
    std::string path;
    bool found = false;
    IniFile ini;
};

LoadedFile load(const char* env_name, const char* default_path) {
    LoadedFile f;
    std::string configured = env_text(env_name);
    f.path = expand_home(configured.empty() ? default_path : configured);
    std::ifstream in(platform::path_from_text(f.path), std::ios::binary);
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
            CREDENTIALS_ERROR,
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

std::string expand_home(const std::string& path) {
    if (path == "~" || path.rfind("~/", 0) == 0) return home_dir() + path.substr(1);
    return path;
}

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
    std::time_t t = platform::utc_seconds(tm) - offset;
    return std::chrono::system_clock::from_time_t(t);
}

ResolvedCredentials run_credential_process(const std::string& command_line,
                                           std::chrono::milliseconds timeout) {
    std::vector<std::string> argv;
    try {
        // Windows programs split their own command lines, by other rules than a shell's.
        argv = platform::WINDOWS ? platform::split_windows_command_line(command_line)
                                 : split_command_line(command_line);
    } catch (const std::invalid_argument& e) {
        throw AwsError(CREDENTIALS_ERROR,
                       std::string("credential_process cannot be split into words: ") + e.what());
    }
    if (argv.empty()) throw AwsError(CREDENTIALS_ERROR, "credential_process is empty");
    const std::string program = argv[0];
    auto fail = [&](const std::string& why) {
        return AwsError(CREDENTIALS_ERROR, "credential_process \"" + program + "\" " + why);
    };

    platform::ProcessResult run;
    try {
        run = platform::run_process(argv, timeout, 1u << 20);
    } catch (const std::runtime_error& e) {
        throw fail(std::string("cannot be started: ") + e.what());
    }
    const std::string& stdout_text = run.out;
    if (run.timed_out)
        throw fail("did not finish within " + std::to_string(timeout.count() / 1000) + " s");
    if (!run.exited || run.exit_status != 0) {
        std::string why =
            run.exited ? "exited with status " + std::to_string(run.exit_status) : run.ending;
        std::string detail = first_line(run.err, 200);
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

namespace {

// One profile as the AWS tools see it: the credentials file's section over the config file's.
struct Profile {
    std::string name;
    const std::map<std::string, std::string>* cred = nullptr;
    const std::map<std::string, std::string>* conf = nullptr;
    std::string cred_where, conf_where;

    std::string value(const char* key) const {
        std::string v = get(cred, key);
        return v.empty() ? get(conf, key) : v;
    }
    std::optional<ResolvedCredentials> keys() const {
        if (auto r = keys_of(cred, cred_where)) return r;
        return keys_of(conf, conf_where);
    }
};

struct Files {
    LoadedFile creds, conf;
};

Profile profile_of(const Files& f, const std::string& name) {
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

std::mutex kept_mutex;
std::map<std::string, ResolvedCredentials> kept;  // what resolved them -> credentials
MfaPrompt mfa_prompt;

// The credentials kept under key, else (or when they expire within RENEW_BEFORE) fetch()'s,
// kept from then on. Credentials that expire soon still serve when renewing them fails.
ResolvedCredentials keep(const std::string& key,
                         const std::function<ResolvedCredentials()>& fetch) {
    const auto now = std::chrono::system_clock::now();
    std::optional<ResolvedCredentials> old;
    {
        std::lock_guard<std::mutex> lock(kept_mutex);
        auto it = kept.find(key);
        if (it != kept.end()) {
            if (!it->second.expiration || *it->second.expiration - RENEW_BEFORE > now)
                return it->second;
            old = it->second;
        }
    }
    // Not under the lock: fetch may ask for an MFA code or resolve a source profile.
    try {
        ResolvedCredentials r = fetch();
        std::lock_guard<std::mutex> lock(kept_mutex);
        kept[key] = r;
        return r;
    } catch (const AwsError&) {
        if (old && *old->expiration > now) return *old;
        throw;
    }
}

ResolvedCredentials from_profile(const Files& f, const ClientConfig& config,
                                 const std::string& name, std::vector<std::string>& chain,
                                 bool as_source);

std::string region_of(const ClientConfig& config) {
    if (!config.region.empty()) return config.region;
    std::string r = env_text("AWS_REGION");
    return r.empty() ? env_text("AWS_DEFAULT_REGION") : r;
}

ResolvedCredentials from_role(const Files& f, const ClientConfig& config, const Profile& p,
                              std::vector<std::string>& chain) {
    const std::string who = quoted(p.name);
    auto bad = [&](const std::string& why) {
        return AwsError(CREDENTIALS_ERROR, who + ": " + why);
    };
    const std::string role_arn = p.value("role_arn");
    const std::string source_profile = p.value("source_profile");
    const std::string credential_source = p.value("credential_source");
    if (!source_profile.empty() && !credential_source.empty())
        throw bad("has both source_profile and credential_source; keep one");
    if (source_profile.empty() && credential_source.empty())
        throw bad("has role_arn but neither source_profile nor credential_source");

    AssumeRoleInput input;
    input.role_arn = role_arn;
    input.external_id = p.value("external_id");
    input.serial_number = p.value("mfa_serial");
    const std::string session_name = p.value("role_session_name");
    const std::string duration = p.value("duration_seconds");
    if (!duration.empty()) {
        bool digits =
            duration.size() <= 5 && duration.find_first_not_of("0123456789") == std::string::npos;
        int seconds = digits ? std::stoi(duration) : 0;
        if (seconds < 900 || seconds > 43200)
            throw bad("duration_seconds \"" + duration +
                      "\" is not a number of seconds from 900 to 43200");
        input.duration_seconds = seconds;
    }

    // What stands for the source in the key: long-lived keys by their id, anything else by the
    // profile that gives it (its own credentials are kept under their own key).
    std::string source_id;
    std::function<Credentials()> source;
    if (!credential_source.empty()) {
        if (credential_source == "Ec2InstanceMetadata" || credential_source == "EcsContainer")
            throw bad("credential_source = " + credential_source +
                      " is not supported; use source_profile, or credential_source = Environment");
        if (credential_source != "Environment")
            throw bad("credential_source = " + credential_source +
                      " is not one of Environment, Ec2InstanceMetadata, EcsContainer");
        Credentials c;
        if (config.access_key_id && config.secret_access_key && !config.access_key_id->empty() &&
            !config.secret_access_key->empty()) {
            c = {*config.access_key_id, *config.secret_access_key, env_text("AWS_SESSION_TOKEN")};
        } else {
            c = {env_text("AWS_ACCESS_KEY_ID"), env_text("AWS_SECRET_ACCESS_KEY"),
                 env_text("AWS_SESSION_TOKEN")};
        }
        if (c.access_key_id.empty() || c.secret_access_key.empty())
            throw bad(
                "credential_source = Environment, but AWS_ACCESS_KEY_ID and "
                "AWS_SECRET_ACCESS_KEY are not both set");
        source_id = "environment " + c.access_key_id;
        source = [c] { return c; };
    } else {
        Profile sp = profile_of(f, source_profile);
        if (!sp.cred && !sp.conf)
            throw bad("its source_profile \"" + source_profile + "\" is in neither " + f.conf.path +
                      " nor " + f.creds.path);
        const bool self = source_profile == p.name;
        if (std::find(chain.begin(), chain.end(), source_profile) != chain.end() && !self) {
            std::string loop;
            for (const auto& n : chain) loop += n + " -> ";
            throw bad("source_profile loop " + loop + source_profile);
        }
        std::optional<ResolvedCredentials> keys = sp.keys();
        if (self && !keys)
            throw bad(
                "names itself as source_profile but has no aws_access_key_id and "
                "aws_secret_access_key");
        if (keys) {
            source_id = "keys " + keys->credentials.access_key_id;
            source = [keys] { return keys->credentials; };
        } else {
            source_id = "profile " + source_profile + " of " + f.conf.path;
            source = [&f, &config, &chain, source_profile] {
                return from_profile(f, config, source_profile, chain, true).credentials;
            };
        }
    }

    const std::string key = "role\n" + role_arn + "\n" + source_id + "\n" + input.external_id +
                            "\n" + session_name + "\n" + duration + "\n" + input.serial_number;
    const std::string region = region_of(config);
    ResolvedCredentials r = keep(key, [&] {
        Credentials from = source();
        AssumeRoleInput in = input;
        in.role_session_name =
            !session_name.empty()
                ? session_name
                : "zolt-ip-whitelist-" +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
        if (!in.serial_number.empty()) {
            MfaPrompt prompt;
            {
                std::lock_guard<std::mutex> lock(kept_mutex);
                prompt = mfa_prompt;
            }
            if (!prompt)
                throw bad("needs an MFA code for " + in.serial_number +
                          " (mfa_serial) and nothing can ask for it");
            std::optional<std::string> code = prompt(p.name, in.serial_number);
            if (!code) throw bad("no MFA code was given for " + in.serial_number);
            std::string c(trim(*code));
            if (c.size() != 6 || c.find_first_not_of("0123456789") != std::string::npos)
                throw bad("the MFA code for " + in.serial_number + " must be 6 digits");
            in.token_code = c;
        }
        try {
            return assume_role(from, in, region, config);
        } catch (const AwsError& e) {
            throw AwsError(e.code(), who + ": AssumeRole of " + role_arn + ": " + e.message(),
                           e.http_status(), e.request_id());
        }
    });
    r.source = "role " + role_arn + " of " + p.conf_where;
    return r;
}

// The two files as looked at for profile p, for the texts of a failed lookup.
std::string looked_in(const Files& f, const Profile& p) {
    auto state = [](const LoadedFile& file, bool has_section, const std::string& section_name) {
        if (!file.found) return file.path + " (not found)";
        return file.path +
               (has_section ? " (" + section_name + " has no keys)" : " (no " + section_name + ")");
    };
    const std::string conf_name = p.conf_where.substr(f.conf.path.size() + 1);
    return state(f.creds, p.cred != nullptr, "[" + p.name + "]") + " and " +
           state(f.conf, p.conf != nullptr, conf_name);
}

AwsError no_credentials(const Files& f, const Profile& p) {
    return AwsError(NO_CREDENTIALS, "no AWS credentials for " + quoted(p.name) +
                                        ": the settings hold no access key pair; looked in " +
                                        looked_in(f, p) + " for keys and credential_process");
}

ResolvedCredentials from_sso(const Files& f, const Profile& p) {
    const std::string who = quoted(p.name);
    SsoProfile s;
    s.profile = p.name;
    s.session_name = p.value("sso_session");
    s.account_id = p.value("sso_account_id");
    s.role_name = p.value("sso_role_name");
    if (!s.session_name.empty()) {
        const auto* session = section(f.conf.ini, "sso-session " + s.session_name);
        if (!session)
            throw AwsError(CREDENTIALS_ERROR, who + ": its sso_session \"" + s.session_name +
                                                  "\" has no [sso-session " + s.session_name +
                                                  "] section in " + f.conf.path);
        s.start_url = get(session, "sso_start_url");
        s.sso_region = get(session, "sso_region");
        for (const char* key : {"sso_start_url", "sso_region"}) {
            std::string own = p.value(key);
            if (!own.empty() && own != get(session, key))
                throw AwsError(CREDENTIALS_ERROR, who + ": its " + key + " differs from the " +
                                                      key + " of [sso-session " + s.session_name +
                                                      "]");
        }
    } else {
        s.start_url = p.value("sso_start_url");
        s.sso_region = p.value("sso_region");
    }
    std::string missing;
    for (auto [key, v] : {std::pair{"sso_start_url", &s.start_url},
                          {"sso_region", &s.sso_region},
                          {"sso_account_id", &s.account_id},
                          {"sso_role_name", &s.role_name}})
        if (v->empty()) missing += std::string(missing.empty() ? "" : ", ") + key;
    if (!missing.empty())
        throw AwsError(CREDENTIALS_ERROR, who + ": SSO settings without " + missing);
    const std::string key = "sso\n" + s.session_name + "\n" + s.start_url + "\n" + s.sso_region +
                            "\n" + s.account_id + "\n" + s.role_name;
    ResolvedCredentials r =
        keep(key, [&] { return sso_credentials(s, std::chrono::system_clock::now()); });
    r.source = "SSO account " + s.account_id + " role " + s.role_name + " of " + p.conf_where;
    return r;
}

ResolvedCredentials from_profile(const Files& f, const ClientConfig& config,
                                 const std::string& name, std::vector<std::string>& chain,
                                 bool as_source) {
    Profile p = profile_of(f, name);
    chain.push_back(name);
    // A source profile's own keys come first, as the AWS CLI has it.
    if (as_source)
        if (auto r = p.keys()) return *r;
    if (!p.value("role_arn").empty()) return from_role(f, config, p, chain);
    if (!p.value("sso_session").empty() || !p.value("sso_start_url").empty()) return from_sso(f, p);

    if (auto r = keys_of(p.cred, p.cred_where)) return *r;

    std::string process = get(p.cred, "credential_process");
    std::string process_where = p.cred_where;
    if (process.empty()) {
        process = get(p.conf, "credential_process");
        process_where = p.conf_where;
    }
    if (!process.empty()) {
        return keep("credential_process\n" + process, [&] {
            try {
                ResolvedCredentials r = run_credential_process(process);
                r.source += " of " + process_where;
                return r;
            } catch (const AwsError& e) {
                throw AwsError(CREDENTIALS_ERROR, e.message() + " (from " + process_where + ")");
            }
        });
    }

    if (auto r = keys_of(p.conf, p.conf_where)) return *r;

    if (as_source)
        throw AwsError(CREDENTIALS_ERROR,
                       quoted(name) + ", the source_profile of \"" + chain[chain.size() - 2] +
                           "\", gives no credentials: looked in " + looked_in(f, p));
    throw no_credentials(f, p);
}

Files load_files() {
    return {load("AWS_SHARED_CREDENTIALS_FILE", "~/.aws/credentials"),
            load("AWS_CONFIG_FILE", "~/.aws/config")};
}

std::string profile_name() {
    std::string profile = env_text("AWS_PROFILE");
    return profile.empty() ? "default" : profile;
}

bool has_setting_keys(const ClientConfig& config) {
    return config.access_key_id && config.secret_access_key && !config.access_key_id->empty() &&
           !config.secret_access_key->empty();
}

}  // namespace

std::optional<AwsError> missing_credentials(const ClientConfig& config) {
    if (has_setting_keys(config)) return std::nullopt;
    const Files f = load_files();
    const Profile p = profile_of(f, profile_name());
    for (const char* key : {"role_arn", "sso_session", "sso_start_url", "aws_access_key_id",
                            "aws_secret_access_key", "credential_process"})
        if (!p.value(key).empty()) return std::nullopt;
    return no_credentials(f, p);
}

ResolvedCredentials resolve_credentials(const ClientConfig& config) {
    const std::string profile = profile_name();
    Files f = load_files();

    if (has_setting_keys(config)) {
        // The settings' keys are what such a role is assumed with, not the credentials to use.
        Profile p = profile_of(f, profile);
        if (p.value("role_arn").empty() || p.value("credential_source") != "Environment") {
            ResolvedCredentials r;
            r.credentials = {*config.access_key_id, *config.secret_access_key,
                             env_text("AWS_SESSION_TOKEN")};
            r.source = "client configuration";
            return r;
        }
    }
    std::vector<std::string> chain;
    return from_profile(f, config, profile, chain, false);
}

void forget_credentials() {
    std::lock_guard<std::mutex> lock(kept_mutex);
    kept.clear();
}

void set_mfa_prompt(MfaPrompt prompt) {
    std::lock_guard<std::mutex> lock(kept_mutex);
    mfa_prompt = std::move(prompt);
}

}  // namespace zolt::aws
