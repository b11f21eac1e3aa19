// Which URL a service client talks to.
#pragma once

#include <string>
#include <string_view>

namespace zolt::aws {

inline constexpr const char* INVALID_ENDPOINT = "InvalidEndpoint";
inline constexpr const char* NO_REGION = "NoRegion";

struct Endpoint {
    std::string url;     // scheme://authority/path, what curl is given
    std::string scheme;  // "https" or "http"
    std::string host;    // the Host header: lower-case host, with the port when not default
    std::string path = "/";
};

// True for a name of the form AWS region names take: an area ("us", "eu", "ap", "sa", "ca", "me",
// "af", "il", "mx", "cn", "us-gov"), a direction ("east", "west", "north", "south", "central",
// "northeast", "southeast", "northwest", "southwest") and a number, joined by "-".
bool is_region_name(std::string_view region);

// The endpoint of a service ("lightsail", "dynamodb"): AWS_ENDPOINT_URL_<SERVICE> (upper case),
// else AWS_ENDPOINT_URL, else https://<service>.<region>.amazonaws.com. Empty variables count as
// unset. Throws AwsError(INVALID_ENDPOINT) for a URL that is not http(s)://host[:port][/path],
// and AwsError(NO_REGION) when the default URL is needed and the region is empty or malformed.
Endpoint resolve_endpoint(const std::string& service, const std::string& region);

// Parses an endpoint URL; throws AwsError(INVALID_ENDPOINT).
Endpoint parse_endpoint(const std::string& url);

}  // namespace zolt::aws
