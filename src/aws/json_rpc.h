// The awsJson 1.0/1.1 protocol over one kept-alive curl connection: SigV4 signing, the standard
// retry mode, the waits of ClientConfig, error parsing and the texts of failures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>

#include "aws/client_config.h"
#include "aws/credentials.h"
#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/retry.h"

namespace zolt::aws {

struct ServiceSpec {
    std::string service;        // endpoint prefix and signing name: "lightsail", "dynamodb"
    std::string target_prefix;  // "Lightsail_20161128"
    std::string json_version;   // "1.1" or "1.0"
    std::string title;          // the service as failure texts name it: "Lightsail", "DynamoDB"
};

// Turns an error answer into an AwsError: the code from the x-amzn-ErrorType header (part before
// ':'), else "__type" (part after '#') or "code" of the JSON body; the message from "message" or
// "Message". Without any of it the text names the HTTP status. request_id goes on the error.
AwsError parse_error_response(long http_status, const std::string& error_type_header,
                              const std::string& body, const std::string& request_id = {});

// Replaces every occurrence of the given secrets (non-empty ones) in text by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);

// Timing of the last call (all attempts), for measurements.
struct CallStats {
    int attempts = 0;  // requests sent, curl's own resends included
    std::chrono::microseconds total{0};
    long connections_opened = 0;  // new connections curl made during the call
    // When the first attempt that went out and got no answer (a time-out or a dropped connection)
    // was started: the service may still carry that request out later.
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
};

class JsonRpcClient {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Sends nothing and does not fail: the endpoint, the CA bundle and the credentials are
    // resolved at the first call (credentials again when a credential_process's expire).
    JsonRpcClient(ServiceSpec spec, ClientConfig config);
    ~JsonRpcClient();
    JsonRpcClient(const JsonRpcClient&) = delete;
    JsonRpcClient& operator=(const JsonRpcClient&) = delete;

    // One operation; returns the response object ({} for an empty body). Throws AwsError.
    // Calls on one client are serialised. The call ends by config.call_timeout, or by
    // `deadline` when that comes first (a caller's bound over several calls).
    nlohmann::json call(const std::string& operation, const nlohmann::json& input,
                        std::optional<Deadline> deadline = std::nullopt);
    // The same, but the answer's body (text "{}" when empty) goes to read instead of becoming a
    // JSON value; read returns false when it is not JSON, which throws InvalidResponse.
    void call_with(const std::string& operation, const nlohmann::json& input,
                   const std::function<bool(const std::string& body)>& read,
                   std::optional<Deadline> deadline = std::nullopt);

    const ClientConfig& config() const { return config_; }

    // Test hooks. Replaces the backoff sleep (default std::this_thread::sleep_for).
    void set_sleep(std::function<void(std::chrono::milliseconds)> sleep);

    const CallStats& last_call() const { return last_call_; }
    // The bound of one attempt: how long after it was sent a request may still be carried out.
    std::chrono::milliseconds request_timeout() const { return config_.attempt_timeout; }
    // The service's clock minus this machine's (wall_now), from the Date header of the last
    // answer; nullopt until one came. Whole seconds on the wire, so within about a second.
    std::optional<std::chrono::milliseconds> service_clock_offset() const {
        return service_offset_;
    }
    const RetryQuota& retry_quota() const { return quota_; }

private:
    struct Attempt;
    struct Curl;
    void prepare();  // endpoint, region, CA bundle, curl handle
    const Credentials& credentials();
    void call_locked(const std::string& operation, const nlohmann::json& input,
                     const std::function<bool(const std::string& body)>& read, Deadline deadline);
    Attempt perform(const std::string& operation, const std::string& body, int sends_left,
                    std::chrono::milliseconds time_left);
    void learn_service_clock(const std::string& date_header);
    std::string where() const;  // "Lightsail (us-east-1)"
    std::vector<std::string> secrets() const;

    ServiceSpec spec_;
    ClientConfig config_;
    std::mutex mutex_;
    std::unique_ptr<Curl> curl_;
    std::optional<Endpoint> endpoint_;
    std::string region_;
    std::optional<ResolvedCredentials> credentials_;
    std::function<void(std::chrono::milliseconds)> sleep_;
    std::mt19937_64 rng_;
    RetryQuota quota_;
    CallStats last_call_;
    std::optional<std::chrono::milliseconds> service_offset_;
    std::string last_signature_;
    std::string last_authorization_;
};

}  // namespace zolt::aws
