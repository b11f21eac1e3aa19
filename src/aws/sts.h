// STS AssumeRole on the query protocol, for role profiles.
#pragma once

#include <optional>
#include <string>

#include "aws/client_config.h"
#include "aws/resolved_credentials.h"

namespace zolt::aws {

struct AssumeRoleInput {
    std::string role_arn;
    std::string role_session_name;
    std::string external_id;    // empty: not sent
    std::string serial_number;  // the MFA device; empty: not sent
    std::string token_code;     // the MFA code, with serial_number
    std::optional<int> duration_seconds;
};

// One AssumeRole signed with source at STS in region (AWS_ENDPOINT_URL_STS overrides the
// endpoint; without a region the global endpoint and us-east-1), over the Transport that every
// AWS call uses: the retry table, the waits of config, one re-signing after a clock-skew refusal.
// Throws AwsError: the service's code and text for an error answer (with its request id),
// InvalidResponse for an answer that is not a complete AssumeRoleResponse. Never puts a secret,
// the token or the code into the text.
ResolvedCredentials assume_role(const Credentials& source, const AssumeRoleInput& input,
                                const std::string& region, const ClientConfig& config = {});

}  // namespace zolt::aws
