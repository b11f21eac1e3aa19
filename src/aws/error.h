// Failures of AWS calls.
#pragma once

#include <stdexcept>
#include <string>

namespace zolt::aws {

// A failed AWS call. what() reads "{code}: {message}", e.g. "NotFoundException: ...".
// Transport failures (no connection, time-out) have http_status 0 and a code of our own.
// The text never holds a secret key, a session token or an Authorization header.
// request_id is the service's x-amzn-RequestId (empty when it sent none): what AWS support asks
// for. It is not part of what(), so that it reaches the console but not the status line.
class AwsError : public std::runtime_error {
public:
    AwsError(std::string code, std::string message, long http_status = 0,
             std::string request_id = {});
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    long http_status() const { return http_status_; }
    const std::string& request_id() const { return request_id_; }

private:
    std::string code_;
    std::string message_;
    long http_status_;
    std::string request_id_;
};

}  // namespace zolt::aws
