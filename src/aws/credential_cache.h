// The caching layer around the credential chain: what a role, SSO or a credential_process gave
// is kept for the run, keyed by what resolved it, and renewed shortly before it expires.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "aws/resolved_credentials.h"
#include "platform/clock.h"

namespace zolt::aws {

// How long before their expiry kept credentials are renewed.
inline constexpr std::chrono::minutes RENEW_BEFORE{5};

// True when credentials with this expiry are due for renewal at now (never for lasting ones).
bool renewal_due(const ResolvedCredentials& r, WallTime now);

// The credentials kept under key, else (or when they are due for renewal) fetch()'s, kept from
// then on. Credentials that expire soon still serve when renewing them fails. fetch runs without
// the cache's lock: it may ask for an MFA code or resolve a source profile.
ResolvedCredentials cached_credentials(const std::string& key,
                                       const std::function<ResolvedCredentials()>& fetch);

// Drops what the cache kept (tests).
void forget_credentials();

}  // namespace zolt::aws
