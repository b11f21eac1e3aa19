#include "aws/error.h"

namespace zolt::aws {

AwsError::AwsError(std::string code, std::string message, long http_status)
    : std::runtime_error(code + ": " + message),
      code_(std::move(code)),
      message_(std::move(message)),
      http_status_(http_status) {}

}  // namespace zolt::aws
