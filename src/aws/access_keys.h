// Access keys given as such: the settings' pair, the environment's, and a profile section's.
#pragma once

#include <optional>
#include <string>

#include "aws/client_config.h"
#include "aws/profile_files.h"
#include "aws/resolved_credentials.h"

namespace zolt::aws {

// The settings' pair, with AWS_SESSION_TOKEN when set; nullopt unless both keys are non-empty.
std::optional<ResolvedCredentials> settings_keys(const ClientConfig& config);

// What credential_source = Environment stands for: the settings' pair, else AWS_ACCESS_KEY_ID and
// AWS_SECRET_ACCESS_KEY; with AWS_SESSION_TOKEN. Either key may be empty.
Credentials environment_keys(const ClientConfig& config);

// The three keys of a section (aws_access_key_id, aws_secret_access_key, aws_session_token),
// or nullopt when it names neither key. Throws AwsError(CREDENTIALS_ERROR) naming where on half
// a pair.
std::optional<ResolvedCredentials> section_keys(const IniSection* s, const std::string& where);

// A profile's keys: its credentials file section's, else its config file section's.
std::optional<ResolvedCredentials> profile_keys(const Profile& p);

}  // namespace zolt::aws
