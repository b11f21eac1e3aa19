/*
 * Puts together the text of an AwsError and lets callers test a caught failure by its code.
 */
#include "aws/error.h"

#include "aws/retry.h"

namespace zolt::aws {

bool is_own_code(const std::string& code) {
    return code == CONNECTION_ERROR || code == TIMEOUT_ERROR || code == TLS_ERROR ||
           code == NETWORK_ERROR || code == INVALID_RESPONSE || code == HTTP_ERROR;
}

// The base class is initialised before the members, so its text is built while code and message
// are still whole; the moves come after.
AwsError::AwsError(std::string code, std::string message, long http_status, std::string request_id,
                   std::string details)
    : DetailedError(is_own_code(code) ? message : code + ": " + message, std::move(details)),
      code_(std::move(code)),
      message_(std::move(message)),
      http_status_(http_status),
      request_id_(std::move(request_id)) {}

bool is_code(const std::exception& e, std::string_view code) {
    auto* aws_error = dynamic_cast<const AwsError*>(&e);
    return aws_error && aws_error->code() == code;
}

}  // namespace zolt::aws
