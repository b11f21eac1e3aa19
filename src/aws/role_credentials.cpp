#include "aws/role_credentials.h"

#include "aws/credential_cache.h"
#include "aws/error.h"
#include "aws/mfa_prompt.h"
#include "aws/sts.h"
#include "aws/text.h"
#include "platform/clock.h"

namespace zolt::aws {

namespace {

std::string region_of(const ClientConfig& config) {
    if (!config.region.empty()) return config.region;
    std::string r = env("AWS_REGION").value_or("");
    return r.empty() ? env("AWS_DEFAULT_REGION").value_or("") : r;
}

}  // namespace

RoleProfile read_role_profile(const Profile& p) {
    auto bad = [&](const std::string& why) {
        return AwsError(CREDENTIALS_ERROR, quoted(p.name) + ": " + why);
    };
    RoleProfile r;
    r.profile = p;
    r.role_arn = p.value("role_arn");
    r.source_profile = p.value("source_profile");
    r.credential_source = p.value("credential_source");
    if (!r.source_profile.empty() && !r.credential_source.empty())
        throw bad("has both source_profile and credential_source; keep one");
    if (r.source_profile.empty() && r.credential_source.empty())
        throw bad("has role_arn but neither source_profile nor credential_source");
    r.external_id = p.value("external_id");
    r.mfa_serial = p.value("mfa_serial");
    r.session_name = p.value("role_session_name");
    r.duration = p.value("duration_seconds");
    if (!r.duration.empty()) {
        const std::string& d = r.duration;
        bool digits = d.size() <= 5 && d.find_first_not_of("0123456789") == std::string::npos;
        int seconds = digits ? std::stoi(d) : 0;
        if (seconds < 900 || seconds > 43200)
            throw bad("duration_seconds \"" + d +
                      "\" is not a number of seconds from 900 to 43200");
        r.duration_seconds = seconds;
    }
    return r;
}

ResolvedCredentials role_credentials(const RoleProfile& role, const RoleSource& source,
                                     const ClientConfig& config) {
    const std::string who = quoted(role.profile.name);
    const std::string key = "role\n" + role.role_arn + "\n" + source.id + "\n" + role.external_id +
                            "\n" + role.session_name + "\n" + role.duration + "\n" +
                            role.mfa_serial;
    const std::string region = region_of(config);
    ResolvedCredentials r = cached_credentials(key, [&] {
        Credentials from = source.credentials();
        AssumeRoleInput in;
        in.role_arn = role.role_arn;
        in.external_id = role.external_id;
        in.serial_number = role.mfa_serial;
        in.duration_seconds = role.duration_seconds;
        in.role_session_name = !role.session_name.empty()
                                   ? role.session_name
                                   : "zolt-ip-whitelist-" + std::to_string(unix_seconds_now());
        if (!in.serial_number.empty())
            in.token_code = ask_mfa_code(role.profile.name, in.serial_number, who + ": ");
        try {
            return assume_role(from, in, region, config);
        } catch (const AwsError& e) {
            throw AwsError(e.code(), who + ": AssumeRole of " + role.role_arn + ": " + e.message(),
                           e.http_status(), e.request_id(), e.details())
                .set_origin(e.operation(), e.service_message());
        }
    });
    r.source = "role " + role.role_arn + " of " + role.profile.conf_where;
    return r;
}

}  // namespace zolt::aws
