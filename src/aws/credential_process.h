// credential_process: a program that prints the credentials (the AWS CLI's JSON, Version 1).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "aws/profile_files.h"
#include "aws/resolved_credentials.h"

namespace zolt::aws {

// Runs the program directly (no shell; PATH searched; the command line split by this system's
// rules, platform::split_command_line), reads its standard output and parses the JSON. A
// non-zero exit, a start failure, a time-out or bad output throws AwsError(CREDENTIALS_ERROR)
// naming the program, never the output.
ResolvedCredentials run_credential_process(
    const std::string& command_line, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The profile's credential_process (its credentials file section's, else its config file
// section's), run once and kept by the credential cache until due for renewal; nullopt when the
// profile has none. Failures name the section it came from.
std::optional<ResolvedCredentials> profile_process_credentials(const Profile& p);

}  // namespace zolt::aws
