// The AWS "standard" retry mode: which failures are retried, the backoff, the retry quota.
#pragma once

#include <chrono>
#include <string_view>

namespace zolt::aws {

// Codes of our own for transport failures (http_status 0).
inline constexpr const char* CONNECTION_ERROR = "ConnectionError";  // refused, reset, DNS, cut off
inline constexpr const char* TIMEOUT_ERROR = "TimeoutError";        // connect or request time-out
inline constexpr const char* TLS_ERROR = "TlsError";                // certificate or handshake
inline constexpr const char* NETWORK_ERROR = "NetworkError";        // any other curl failure
inline constexpr const char* INVALID_RESPONSE = "InvalidResponse";  // a success that is not JSON
inline constexpr const char* HTTP_ERROR = "HttpError";              // an error without a code

enum class RetryClass {
    None,        // not retried
    Throttling,  // a throttling code
    Transient,   // a transient code, HTTP 500/502/503/504, a connection failure
    Timeout,     // a time-out (transient, but costs more of the retry quota)
};

// Decides by the error code first (Lightsail throttles with HTTP 400), then by the status.
RetryClass retry_class(long http_status, std::string_view code);

inline constexpr int MAX_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds MAX_BACKOFF{20000};

// Delay before the next attempt after `attempts_made` (1-based) failed ones: full jitter,
// random01 * min(1 s * 2^(attempts_made - 1), 20 s), random01 in [0, 1).
std::chrono::milliseconds backoff_delay(int attempts_made, double random01,
                                        std::chrono::milliseconds max_backoff = MAX_BACKOFF);

// The per-client token bucket of the standard mode: 500 tokens, a retry costs 5 (10 after a
// time-out), a success gives back the cost of its last retry (or 1 when it needed none).
class RetryQuota {
public:
    static constexpr int INITIAL = 500;
    static constexpr int RETRY_COST = 5;
    static constexpr int TIMEOUT_RETRY_COST = 10;
    static constexpr int NO_RETRY_INCREMENT = 1;

    // Takes the cost of a retry; false (and nothing taken) when the bucket cannot pay.
    bool acquire(RetryClass cls);
    // After a success; retry_cost is what the last retry of that call took (0: no retry).
    void release(int retry_cost);
    int available() const { return tokens_; }
    int last_cost() const { return last_cost_; }

private:
    int tokens_ = INITIAL;
    int last_cost_ = 0;
};

}  // namespace zolt::aws
