// What every source of credentials gives, and the codes of its failures.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "aws/sigv4.h"

namespace zolt::aws {

// Error codes of credential failures (AwsError, http_status 0).
inline constexpr const char* NO_CREDENTIALS = "NoCredentials";        // nothing found anywhere
inline constexpr const char* CREDENTIALS_ERROR = "CredentialsError";  // found but unusable

struct ResolvedCredentials {
    Credentials credentials;
    // Set by a source whose credentials expire (a role, SSO, a credential_process that reported
    // an Expiration).
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::string source;  // e.g. "client configuration", "/home/u/.aws/credentials [default]"
};

}  // namespace zolt::aws
