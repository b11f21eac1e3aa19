// SSO profiles: the token that "aws sso login" keeps in its cache folder, exchanged for role
// credentials at the SSO portal (GetRoleCredentials). The cache is only read.
#pragma once

#include <chrono>
#include <string>

#include "aws/credentials.h"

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
// (AWS_ENDPOINT_URL_SSO overrides it). A missing, unreadable, expired or refused token throws
// AwsError(CREDENTIALS_ERROR) ending in "run: aws sso login --profile NAME". The access token
// never appears in an error.
ResolvedCredentials sso_credentials(const SsoProfile& p, std::chrono::system_clock::time_point now);

}  // namespace zolt::aws
