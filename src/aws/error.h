// Failures of AWS calls.
#pragma once

#include <stdexcept>
#include <string>

namespace zolt::aws {

// A failed AWS call. what() reads "{code}: {message}", e.g. "NotFoundException: ...".
// Transport failures (no connection, time-out) have http_status 0 and a code of our own.
// The text never holds a secret key, a session token or an Authorization header.
class AwsError : public std::runtime_error {
public:
    AwsError(std::string code, std::string message, long http_status = 0);
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    long http_status() const { return http_status_; }

private:
    std::string code_;
    std::string message_;
    long http_status_;
};

}  // namespace zolt::aws
