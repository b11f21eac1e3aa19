// Failures of AWS calls, and of the program's other outside calls.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zolt {

// A failure whose text is for people, with what only a developer needs (addresses, request ids,
// an excerpt of the answer, curl's own wording) kept apart for the console.
class DetailedError : public std::runtime_error {
public:
    DetailedError(const std::string& text, std::string details)
        : std::runtime_error(text), details_(std::move(details)) {}
    const std::string& details() const { return details_; }

private:
    std::string details_;
};

}  // namespace zolt

namespace zolt::aws {

// A failed AWS call. what() reads "{code}: {message}" for a code the service sent
// ("NotFoundException: ...", kept since people search for it), and the message alone for the
// transport's own codes (connection, time-out, TLS). Transport failures have http_status 0.
// Neither the text nor the details hold a secret key, a session token or an Authorization header.
// request_id is the service's x-amzn-RequestId (empty when it sent none): what AWS support asks
// for. It is not part of what(), so that it reaches the console but not the status line.
class AwsError : public DetailedError {
public:
    AwsError(std::string code, std::string message, long http_status = 0,
             std::string request_id = {}, std::string details = {});
    const std::string& code() const { return code_; }
    const std::string& message() const { return message_; }
    long http_status() const { return http_status_; }
    const std::string& request_id() const { return request_id_; }

    // The operation called ("PutItem"), and the message the service sent in its own words (which
    // the text may have replaced, as for a denial); empty when not known.
    const std::string& operation() const { return operation_; }
    const std::string& service_message() const { return service_message_; }
    AwsError& set_origin(std::string operation, std::string service_message) {
        operation_ = std::move(operation);
        service_message_ = std::move(service_message);
        return *this;
    }

    // When the call's first attempt that went out and got no answer (a time-out, a dropped
    // connection) was sent: the service may still carry that request out. Unset when every
    // attempt was answered.
    using SentAt = std::chrono::steady_clock::time_point;
    const std::optional<SentAt>& unanswered_since() const { return unanswered_since_; }
    AwsError& set_unanswered_since(std::optional<SentAt> sent) {
        unanswered_since_ = sent;
        return *this;
    }

private:
    std::string code_;
    std::string message_;
    long http_status_;
    std::string request_id_;
    std::string operation_;
    std::string service_message_;
    std::optional<SentAt> unanswered_since_;
};

// The failure is an AwsError with this code ("NotFoundException").
bool is_code(const std::exception& e, std::string_view code);

// True for the codes the transport makes up itself (retry.h), which mean nothing to a user.
bool is_own_code(const std::string& code);

}  // namespace zolt::aws
