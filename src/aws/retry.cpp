#include "aws/retry.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace zolt::aws {

namespace {

constexpr std::string_view THROTTLING_CODES[] = {
    "Throttling",
    "ThrottlingException",
    "ThrottledException",
    "RequestThrottledException",
    "TooManyRequestsException",
    "ProvisionedThroughputExceededException",
    "TransactionInProgressException",
    "RequestLimitExceeded",
    "BandwidthLimitExceeded",
    "LimitExceededException",
    "RequestThrottled",
    "SlowDown",
    "PriorRequestNotComplete",
    "EC2ThrottledException",
};

// Transient codes of the SDKs (botocore standard mode, and InternalError of the Java SDK).
constexpr std::string_view TRANSIENT_CODES[] = {
    "RequestTimeout",
    "RequestTimeoutException",
    "InternalError",
};

bool contains(const auto& list, std::string_view code) {
    return std::find(std::begin(list), std::end(list), code) != std::end(list);
}

}  // namespace

RetryClass retry_class(long http_status, std::string_view code) {
    if (code == TIMEOUT_ERROR) return RetryClass::Timeout;
    if (code == CONNECTION_ERROR) return RetryClass::Transient;
    if (contains(THROTTLING_CODES, code)) return RetryClass::Throttling;
    if (contains(TRANSIENT_CODES, code)) return RetryClass::Transient;
    if (http_status == 500 || http_status == 502 || http_status == 503 || http_status == 504)
        return RetryClass::Transient;
    return RetryClass::None;
}

std::chrono::milliseconds backoff_delay(int attempts_made, double random01,
                                        std::chrono::milliseconds max_backoff) {
    random01 = std::clamp(random01, 0.0, 1.0);
    int exponent = std::clamp(attempts_made - 1, 0, 30);
    double cap_ms =
        std::min(1000.0 * std::ldexp(1.0, exponent), static_cast<double>(max_backoff.count()));
    return std::chrono::milliseconds(static_cast<long long>(random01 * cap_ms));
}

bool RetryQuota::acquire(RetryClass cls) {
    int cost = cls == RetryClass::Timeout ? TIMEOUT_RETRY_COST : RETRY_COST;
    if (tokens_ < cost) return false;
    tokens_ -= cost;
    last_cost_ = cost;
    return true;
}

void RetryQuota::release(int retry_cost) {
    tokens_ = std::min(INITIAL, tokens_ + (retry_cost > 0 ? retry_cost : NO_RETRY_INCREMENT));
}

}  // namespace zolt::aws
