// One AWS call over one kept-alive curl connection, whatever the protocol (awsJson, the query
// protocol of STS, the SSO portal's REST call): SigV4 signing, the standard retry mode within the
// waits of ClientConfig, the count of requests sent, one re-signing after a clock-skew refusal,
// and the failure texts that name the service. The protocol reads the answers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "aws/client_config.h"
#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/retry.h"
#include "aws/sigv4.h"

namespace zolt::aws {

// How one call went (all attempts).
struct CallStats {
    int attempts = 0;  // requests sent, curl's own resends included
    std::chrono::microseconds total{0};
    long connections_opened = 0;  // new connections curl made during the call
    // When the first attempt that went out and got no answer (a time-out or a dropped connection)
    // was started: the service may still carry that request out later.
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
};

// An answer as it came: the status, the headers (lower-case names) and the body.
struct Answer {
    long status = 0;
    const std::map<std::string, std::string>& headers;
    const std::string& body;

    std::string header(const char* name) const;  // "" when absent
};

// One operation as a protocol puts it on the wire, and its readers.
struct Operation {
    std::string name;  // "GetInstancePortStates", "AssumeRole": named in the details
    std::string method = "POST";
    std::string path;  // below the endpoint; empty: the endpoint's own path
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;  // signed ones, Host excluded
    std::vector<std::string> unsigned_headers;                 // "Name: value", sent after them
    std::string body;
    // The credentials each attempt is signed with (asked again before every attempt, so that
    // renewed ones serve); unset: the request goes unsigned.
    std::function<const Credentials&()> credentials;
    // The protocol's reader of an answer outside 200-299: the service's code, message and
    // request id; details it gives are added to the transport's.
    std::function<AwsError(const Answer&)> read_error;
    // The protocol's reader of a successful answer; throws AwsError when it cannot read it.
    // details names the operation, the URL and the status, for such an error.
    std::function<void(const Answer&, const std::string& details)> read;
    // Texts that never appear in a failure (the signature is added by the transport).
    std::vector<std::string> secrets;
};

// Replaces every occurrence of the given secrets (non-empty ones) in text by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets);
// The failure with its texts redacted, everything else kept.
AwsError redacted(const AwsError& e, const std::vector<std::string>& secrets);

// Printable ASCII of a body, white space collapsed, cut at max characters.
std::string snippet(const std::string& body, size_t max);

// "HTTP 503 Service Unavailable" (the reason for the common ones).
std::string status_line(long status);

class Transport {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // service is the signing name; title names the service in failure texts ("Lightsail"):
    // "no answer from Lightsail (us-east-1)". Throws AwsError(TLS_ERROR) for an AWS_CA_BUNDLE
    // that cannot be read or holds no certificate.
    Transport(std::string service, std::string title, std::string region, Endpoint endpoint,
              ClientConfig config);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends op until an answer that is not retried, the attempts of config are used up, the
    // retry quota is empty or the call's end comes: config.call_timeout after the start, or
    // deadline when that comes first. Both are on the thread's own time (own_time_now), which
    // leaves out the waits for the person. Returns how the call went; throws AwsError, redacted,
    // which says too whether an attempt went unanswered.
    CallStats call(const Operation& op, std::optional<Deadline> deadline = std::nullopt);

    const ClientConfig& config() const { return config_; }
    const Endpoint& endpoint() const { return endpoint_; }
    std::string where() const;  // "Lightsail (us-east-1)"

    // Test hooks. Replaces the backoff sleep (default std::this_thread::sleep_for).
    void set_sleep(std::function<void(std::chrono::milliseconds)> sleep);
    // The last call's figures, for measurements.
    const CallStats& last_call() const { return last_call_; }
    void reset_last_call() { last_call_ = CallStats{}; }
    const RetryQuota& retry_quota() const { return quota_; }
    // The service's clock minus this machine's (wall_now), from the Date header of the last
    // answer; nullopt until one came. Whole seconds on the wire, so within about a second.
    std::optional<std::chrono::milliseconds> service_clock_offset() const {
        return service_offset_;
    }

private:
    struct Curl;
    struct Attempt;
    Attempt perform(const Operation& op, int sends_left, std::chrono::milliseconds time_left,
                    std::chrono::system_clock::time_point& signed_at);
    void call_within(const Operation& op, Deadline deadline);
    void learn_service_clock(const std::string& date_header);

    std::string service_, title_, region_;
    Endpoint endpoint_;
    std::string url_;
    ClientConfig config_;
    std::unique_ptr<Curl> curl_;
    std::function<void(std::chrono::milliseconds)> sleep_;
    std::mt19937_64 rng_;
    RetryQuota quota_;
    CallStats last_call_;
    std::optional<std::chrono::milliseconds> service_offset_;
    std::string last_signature_;
    std::string last_authorization_;
    bool opened_own_ = false;  // config_.own_connection was served
};

}  // namespace zolt::aws
