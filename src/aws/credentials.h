// Where the AWS credentials come from.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aws/client_config.h"
#include "aws/error.h"
#include "aws/sigv4.h"

namespace zolt::aws {

// Error codes of credential failures (AwsError, http_status 0).
inline constexpr const char* NO_CREDENTIALS = "NoCredentials";        // nothing found anywhere
inline constexpr const char* CREDENTIALS_ERROR = "CredentialsError";  // found but unusable

struct ResolvedCredentials {
    Credentials credentials;
    // Set by a credential_process that reported an Expiration.
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::string source;  // e.g. "client configuration", "/home/u/.aws/credentials [default]"
};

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

// How long before their expiry kept credentials are renewed.
inline constexpr std::chrono::minutes RENEW_BEFORE{5};

// Drops what resolve_credentials kept (tests).
void forget_credentials();

// Asks the user for the current code of the MFA device serial that profile's role needs;
// nullopt when the user cancels. Set by the window at start-up; without one, a role with
// mfa_serial fails with a clear error.
using MfaPrompt = std::function<std::optional<std::string>(const std::string& profile,
                                                           const std::string& serial)>;
void set_mfa_prompt(MfaPrompt prompt);

// "~" or "~/..." made absolute with the home folder.
std::string expand_home(const std::string& path);

// An INI file the way the AWS tools read it: section -> (lower-case key -> value). Comment
// lines start with '#' or ';'; lines indented deeper than the key before them continue its
// value (nested settings such as "s3 =") and are ignored here.
using IniFile = std::map<std::string, std::map<std::string, std::string>>;
IniFile parse_ini(const std::string& text);

// Splits a command line into words like a POSIX shell (and Python's shlex.split, which the AWS
// CLI uses): blanks separate words, '...' is literal, "..." honours \\ \" \$ \` , a backslash
// outside quotes escapes the next character. No expansions. Throws std::invalid_argument on an
// unclosed quote.
std::vector<std::string> split_command_line(const std::string& line);

// Runs the program directly (no shell; PATH searched), reads its standard output and parses the
// credential_process JSON (Version 1). A non-zero exit, a start failure, a time-out or bad
// output throws AwsError(CREDENTIALS_ERROR) naming the program, never the output.
ResolvedCredentials run_credential_process(
    const std::string& command_line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// ISO 8601 "2024-05-01T12:00:00Z" (fractions and +hh:mm offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& text);

}  // namespace zolt::aws
