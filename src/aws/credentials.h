// Where the AWS credentials come from: the chain of sources, in order. Each source has its own
// file: access_keys (the settings' and the files' keys), role_credentials, sso,
// credential_process; profile_files reads the shared files; credential_cache keeps what expires.
#pragma once

#include <optional>

#include "aws/client_config.h"
#include "aws/credential_cache.h"
#include "aws/error.h"
#include "aws/mfa_prompt.h"
#include "aws/resolved_credentials.h"

namespace zolt::aws {

// In order:
//   1. ClientConfig with both keys: those, with AWS_SESSION_TOKEN when set (unless the profile
//      below is a role with credential_source = Environment: those keys are then its source);
//   2. the profile PROFILE (AWS_PROFILE, else "default") of the config file (AWS_CONFIG_FILE,
//      else ~/.aws/config; section [profile PROFILE], or [default]) merged with the shared
//      credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials; section
//      [PROFILE]), tried in this order:
//      a. role_arn: one STS AssumeRole with the credentials of source_profile (a chain of
//         profiles; a source profile's own keys come first) or of credential_source =
//         Environment; external_id, role_session_name, duration_seconds, mfa_serial (the code
//         comes from the MFA prompt);
//      b. sso_session (with its [sso-session NAME] section) or sso_start_url: the SSO token of
//         "aws sso login" exchanged at the SSO portal;
//      c. aws_access_key_id, aws_secret_access_key, aws_session_token of the credentials file;
//      d. credential_process (credentials file section, else config file);
//      e. the same three keys in the config file.
// What a credential_process, a role or SSO gives is kept for the run (keyed by what resolved it)
// and renewed RENEW_BEFORE its expiry. Throws AwsError (NO_CREDENTIALS naming the places looked
// at, CREDENTIALS_ERROR naming the profile and what is wrong, or the service's error of STS or
// the SSO portal). Never puts a secret into the error text.
ResolvedCredentials resolve_credentials(const ClientConfig& config);

// The NO_CREDENTIALS failure that resolve_credentials would end in when neither the settings nor
// the profile name any source of credentials; nullopt when something is there to try (it may
// still fail). Reads the two files only: no process runs and nothing is sent.
std::optional<AwsError> missing_credentials(const ClientConfig& config);

}  // namespace zolt::aws
