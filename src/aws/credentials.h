// Where the AWS credentials come from.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aws/client_config.h"
#include "aws/sigv4.h"

namespace zolt::aws {

// Error codes of credential failures (AwsError, http_status 0).
inline constexpr const char* kNoCredentials = "NoCredentials";        // nothing found anywhere
inline constexpr const char* kCredentialsError = "CredentialsError";  // found but unusable

struct ResolvedCredentials {
    Credentials credentials;
    // Set by a credential_process that reported an Expiration.
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::string source;  // e.g. "client configuration", "/home/u/.aws/credentials [default]"
};

// In order:
//   1. ClientConfig with both keys: those, with AWS_SESSION_TOKEN when set.
//   2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials),
//      section [PROFILE]: aws_access_key_id, aws_secret_access_key, aws_session_token;
//   3. credential_process of the profile (credentials file section, else config file);
//   4. the config file (AWS_CONFIG_FILE, else ~/.aws/config), section [profile PROFILE]
//      ([default] or [profile default] for "default"): the same three keys.
// PROFILE is AWS_PROFILE, else "default". Throws AwsError (kNoCredentials naming the places
// looked at, or kCredentialsError). Never puts a secret into the error text.
ResolvedCredentials resolve_credentials(const ClientConfig& config);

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
// output throws AwsError(kCredentialsError) naming the program, never the output.
ResolvedCredentials run_credential_process(
    const std::string& command_line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// ISO 8601 "2024-05-01T12:00:00Z" (fractions and +hh:mm offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& text);

}  // namespace zolt::aws
