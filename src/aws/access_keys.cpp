#include "aws/access_keys.h"

#include "aws/error.h"
#include "aws/text.h"

namespace zolt::aws {

std::optional<ResolvedCredentials> settings_keys(const ClientConfig& config) {
    if (!config.access_key_id || !config.secret_access_key || config.access_key_id->empty() ||
        config.secret_access_key->empty())
        return std::nullopt;
    ResolvedCredentials r;
    r.credentials = {*config.access_key_id, *config.secret_access_key,
                     env("AWS_SESSION_TOKEN").value_or("")};
    r.source = "client configuration";
    return r;
}

Credentials environment_keys(const ClientConfig& config) {
    if (auto r = settings_keys(config)) return r->credentials;
    return {env("AWS_ACCESS_KEY_ID").value_or(""), env("AWS_SECRET_ACCESS_KEY").value_or(""),
            env("AWS_SESSION_TOKEN").value_or("")};
}

std::optional<ResolvedCredentials> section_keys(const IniSection* s, const std::string& where) {
    std::string id = value_of(s, "aws_access_key_id");
    std::string secret = value_of(s, "aws_secret_access_key");
    if (id.empty() && secret.empty()) return std::nullopt;
    if (id.empty() || secret.empty())
        throw AwsError(
            CREDENTIALS_ERROR,
            where + " has " + (id.empty() ? "aws_secret_access_key" : "aws_access_key_id") +
                " but no " + (id.empty() ? "aws_access_key_id" : "aws_secret_access_key"));
    ResolvedCredentials r;
    r.credentials = {id, secret, value_of(s, "aws_session_token")};
    r.source = where;
    return r;
}

std::optional<ResolvedCredentials> profile_keys(const Profile& p) {
    if (auto r = section_keys(p.cred, p.cred_where)) return r;
    return section_keys(p.conf, p.conf_where);
}

}  // namespace zolt::aws
