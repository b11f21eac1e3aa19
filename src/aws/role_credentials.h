// Role profiles (role_arn): their settings, and the credentials of one STS AssumeRole made with
// a source that the chain hands in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "aws/client_config.h"
#include "aws/profile_files.h"
#include "aws/resolved_credentials.h"

namespace zolt::aws {

struct RoleProfile {
    Profile profile;
    std::string role_arn;
    std::string source_profile;     // one of these two is set
    std::string credential_source;  // "Environment", or a source that is refused
    std::string external_id;
    std::string mfa_serial;
    std::string session_name;  // role_session_name; empty: one is made up
    std::string duration;      // duration_seconds as written; empty: not sent
    std::optional<int> duration_seconds;
};

// The role settings of p. Throws AwsError(CREDENTIALS_ERROR) naming the profile for both or
// neither of source_profile and credential_source, and for a duration_seconds outside 900 to
// 43200.
RoleProfile read_role_profile(const Profile& p);

// What the role is assumed with. id stands for it in the cache key: long-lived keys by their
// id, anything else by the profile that gives it (whose own credentials are cached apart).
struct RoleSource {
    std::string id;
    std::function<Credentials()> credentials;
};

// The role's credentials, kept by the credential cache: the source's credentials, the MFA code
// when the role has mfa_serial, then one AssumeRole. STS failures name the profile and the role.
ResolvedCredentials role_credentials(const RoleProfile& role, const RoleSource& source,
                                     const ClientConfig& config);

}  // namespace zolt::aws
