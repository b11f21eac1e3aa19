// One HTTPS exchange outside the awsJson clients (STS, the SSO portal): a fresh curl handle,
// the same trust (system roots plus AWS_CA_BUNDLE) and time-outs, no retries.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "aws/endpoint.h"
#include "aws/sigv4.h"

namespace zolt::aws {

struct HttpAnswer {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

// Sends request (method, path, query, headers, body as they go on the wire) to the endpoint.
// Throws AwsError with the transport codes of retry.h when no answer arrives.
HttpAnswer http_exchange(const Endpoint& endpoint, const HttpRequest& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace zolt::aws
