#include "aws/credentials.h"

#include <algorithm>
#include <string>
#include <vector>

#include "aws/access_keys.h"
#include "aws/credential_process.h"
#include "aws/error.h"
#include "aws/profile_files.h"
#include "aws/role_credentials.h"
#include "aws/sso.h"
#include "aws/text.h"

namespace zolt::aws {

namespace {

ResolvedCredentials from_profile(const ProfileFiles& f, const ClientConfig& config,
                                 const std::string& name, std::vector<std::string>& chain,
                                 bool as_source);

// What the role of p is assumed with: the environment's keys, a source profile's own keys, or
// what the chain resolves for the source profile.
RoleSource role_source(const ProfileFiles& f, const ClientConfig& config, const RoleProfile& role,
                       std::vector<std::string>& chain) {
    const Profile& p = role.profile;
    auto bad = [&](const std::string& why) {
        return AwsError(CREDENTIALS_ERROR, quoted(p.name) + ": " + why);
    };
    const std::string& credential_source = role.credential_source;
    const std::string& source_profile = role.source_profile;
    if (!credential_source.empty()) {
        if (credential_source == "Ec2InstanceMetadata" || credential_source == "EcsContainer")
            throw bad("credential_source = " + credential_source +
                      " is not supported; use source_profile, or credential_source = Environment");
        if (credential_source != "Environment")
            throw bad("credential_source = " + credential_source +
                      " is not one of Environment, Ec2InstanceMetadata, EcsContainer");
        Credentials c = environment_keys(config);
        if (c.access_key_id.empty() || c.secret_access_key.empty())
            throw bad(
                "credential_source = Environment, but AWS_ACCESS_KEY_ID and "
                "AWS_SECRET_ACCESS_KEY are not both set");
        return {"environment " + c.access_key_id, [c] { return c; }};
    }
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
    std::optional<ResolvedCredentials> keys = profile_keys(sp);
    if (self && !keys)
        throw bad(
            "names itself as source_profile but has no aws_access_key_id and "
            "aws_secret_access_key");
    if (keys)
        return {"keys " + keys->credentials.access_key_id, [keys] { return keys->credentials; }};
    return {"profile " + source_profile + " of " + f.conf.path,
            [&f, &config, &chain, source_profile] {
                return from_profile(f, config, source_profile, chain, true).credentials;
            }};
}

// The two files as looked at for profile p, for the texts of a failed lookup.
std::string looked_in(const ProfileFiles& f, const Profile& p) {
    auto state = [](const LoadedFile& file, bool has_section, const std::string& section_name) {
        if (!file.found) return file.path + " (not found)";
        return file.path +
               (has_section ? " (" + section_name + " has no keys)" : " (no " + section_name + ")");
    };
    const std::string conf_name = p.conf_where.substr(f.conf.path.size() + 1);
    return state(f.creds, p.cred != nullptr, "[" + p.name + "]") + " and " +
           state(f.conf, p.conf != nullptr, conf_name);
}

AwsError no_credentials(const ProfileFiles& f, const Profile& p) {
    return AwsError(NO_CREDENTIALS, "no AWS credentials for " + quoted(p.name) +
                                        ": the settings hold no access key pair; looked in " +
                                        looked_in(f, p) + " for keys and credential_process");
}

ResolvedCredentials from_profile(const ProfileFiles& f, const ClientConfig& config,
                                 const std::string& name, std::vector<std::string>& chain,
                                 bool as_source) {
    Profile p = profile_of(f, name);
    chain.push_back(name);
    // A source profile's own keys come first, as the AWS CLI has it.
    if (as_source)
        if (auto r = profile_keys(p)) return *r;
    if (!p.value("role_arn").empty()) {
        RoleProfile role = read_role_profile(p);
        return role_credentials(role, role_source(f, config, role, chain), config);
    }
    if (!p.value("sso_session").empty() || !p.value("sso_start_url").empty())
        return sso_profile_credentials(f, p, config);

    if (auto r = section_keys(p.cred, p.cred_where)) return *r;
    if (auto r = profile_process_credentials(p)) return *r;
    if (auto r = section_keys(p.conf, p.conf_where)) return *r;

    if (as_source)
        throw AwsError(CREDENTIALS_ERROR,
                       quoted(name) + ", the source_profile of \"" + chain[chain.size() - 2] +
                           "\", gives no credentials: looked in " + looked_in(f, p));
    throw no_credentials(f, p);
}

std::string profile_name() {
    std::string profile = env("AWS_PROFILE").value_or("");
    return profile.empty() ? "default" : profile;
}

}  // namespace

std::optional<AwsError> missing_credentials(const ClientConfig& config) {
    if (settings_keys(config)) return std::nullopt;
    const ProfileFiles f = load_profile_files();
    const Profile p = profile_of(f, profile_name());
    for (const char* key : {"role_arn", "sso_session", "sso_start_url", "aws_access_key_id",
                            "aws_secret_access_key", "credential_process"})
        if (!p.value(key).empty()) return std::nullopt;
    return no_credentials(f, p);
}

ResolvedCredentials resolve_credentials(const ClientConfig& config) {
    const std::string profile = profile_name();
    ProfileFiles f = load_profile_files();

    if (auto keys = settings_keys(config)) {
        // The settings' keys are what such a role is assumed with, not the credentials to use.
        Profile p = profile_of(f, profile);
        if (p.value("role_arn").empty() || p.value("credential_source") != "Environment")
            return *keys;
    }
    std::vector<std::string> chain;
    return from_profile(f, config, profile, chain, false);
}

}  // namespace zolt::aws
