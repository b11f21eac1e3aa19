#include "aws/error.h"

namespace zolt::aws {

AwsError::AwsError(std::string code, std::string message, long http_status, std::string request_id)
    : std::runtime_error(code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      http_status_(http_status),
      request_id_(std::move(request_id)) {}

}  // namespace zolt::aws
