// The awsJson 1.0/1.1 protocol: its requests, its answers, its errors and their texts, over one
// Transport (one kept-alive connection, signing, retries and waits).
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
#include "aws/json_error.h"
#include "aws/retry.h"
#include "aws/transport.h"

namespace zolt::aws {

struct ServiceSpec {
    std::string service;        // endpoint prefix and signing name: "lightsail", "dynamodb"
    std::string target_prefix;  // "Lightsail_20161128"
    std::string json_version;   // "1.1" or "1.0"
    std::string title;          // the service as failure texts name it: "Lightsail", "DynamoDB"
};

// A reader for call_with that parses the body into `answer`; false when it is not JSON.
std::function<bool(const std::string& body)> read_json_into(nlohmann::json& answer);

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
    // `deadline` when that comes first (a caller's bound over several calls, on the thread's
    // own time: aws/cancel.h, own_time_now).
    nlohmann::json call(const std::string& operation, const nlohmann::json& input,
                        std::optional<Deadline> deadline = std::nullopt);
    // The same, but the answer's body (text "{}" when empty) goes to read instead of becoming a
    // JSON value; read returns false when it is not JSON, which throws InvalidResponse. Returns
    // how the call went (a failure's AwsError says whether an attempt went unanswered).
    CallStats call_with(const std::string& operation, const nlohmann::json& input,
                        const std::function<bool(const std::string& body)>& read,
                        std::optional<Deadline> deadline = std::nullopt);

    const ClientConfig& config() const { return config_; }

    // Test hooks. Replaces the backoff sleep (default std::this_thread::sleep_for).
    void set_sleep(std::function<void(std::chrono::milliseconds)> sleep);

    // The last call's figures, for measurements.
    const CallStats& last_call() const;
    const RetryQuota& retry_quota() const;
    // The service's clock minus this machine's (wall_now), from the Date header of the last
    // answer; nullopt until one came. Whole seconds on the wire, so within about a second.
    std::optional<std::chrono::milliseconds> service_clock_offset() const;

private:
    void prepare();  // region, endpoint, transport
    const Credentials& credentials();
    std::vector<std::string> secrets() const;

    ServiceSpec spec_;
    ClientConfig config_;
    std::mutex mutex_;
    std::unique_ptr<Transport> transport_;
    std::optional<ResolvedCredentials> credentials_;
    std::function<void(std::chrono::milliseconds)> sleep_;
};

}  // namespace zolt::aws
