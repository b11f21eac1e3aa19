#include "aws/credential_process.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "aws/credential_cache.h"
#include "aws/error.h"
#include "aws/iso8601.h"
#include "aws/text.h"
#include "platform/platform.h"

namespace zolt::aws {

namespace {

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

ResolvedCredentials run_credential_process(const std::string& command_line,
                                           std::chrono::milliseconds timeout) {
    std::vector<std::string> argv;
    try {
        argv = platform::split_command_line(command_line);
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

std::optional<ResolvedCredentials> profile_process_credentials(const Profile& p) {
    std::string process = value_of(p.cred, "credential_process");
    std::string process_where = p.cred_where;
    if (process.empty()) {
        process = value_of(p.conf, "credential_process");
        process_where = p.conf_where;
    }
    if (process.empty()) return std::nullopt;
    return cached_credentials("credential_process\n" + process, [&] {
        try {
            ResolvedCredentials r = run_credential_process(process);
            r.source += " of " + process_where;
            return r;
        } catch (const AwsError& e) {
            throw AwsError(CREDENTIALS_ERROR, e.message() + " (from " + process_where + ")");
        }
    });
}

}  // namespace zolt::aws
