// SSO profiles: their settings (sso_session and its [sso-session NAME] section, or the older
// sso_start_url form), and the token that "aws sso login" keeps in its cache folder, exchanged
// for role credentials at the SSO portal (GetRoleCredentials). The cache is only read.
#pragma once

#include <chrono>
#include <string>

#include "aws/client_config.h"
#include "aws/profile_files.h"
#include "aws/resolved_credentials.h"

namespace zolt::aws {

struct SsoProfile {
    std::string profile;       // named in every error, and in "aws sso login --profile NAME"
    std::string session_name;  // sso_session; empty for the older sso_start_url form
    std::string start_url;
    std::string sso_region;
    std::string account_id;
    std::string role_name;
};

// The cache file of the token: ~/.aws/sso/cache/<sha1 of the session name, or of the start URL
// for the older form>.json.
std::string sso_cache_file(const SsoProfile& p);

// Reads the token and calls GetRoleCredentials on the portal of sso_region
// (AWS_ENDPOINT_URL_SSO overrides it) over the Transport that every AWS call uses, with the
// waits of config. A missing, unreadable, expired (at now) or refused token throws
// AwsError(CREDENTIALS_ERROR) ending in "run: aws sso login --profile NAME". The access token
// never appears in an error.
ResolvedCredentials sso_credentials(const SsoProfile& p, std::chrono::system_clock::time_point now,
                                    const ClientConfig& config = {});

// The SSO settings of p (the chain's profile files f hold its [sso-session] section), checked
// for completeness, and the credentials of the token, kept by the credential cache. The token's
// expiry is judged by wall_now().
ResolvedCredentials sso_profile_credentials(const ProfileFiles& f, const Profile& p,
                                            const ClientConfig& config = {});

}  // namespace zolt::aws
