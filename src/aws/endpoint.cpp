/*
 * Chooses the URL for a service and splits it into the parts of an Endpoint. resolve_endpoint
 * takes an override from the environment or builds the default URL from a region that
 * is_region_name accepts. Either one goes through parse_endpoint, so both meet the same checks and
 * come out in the same normal form.
 */
#include "aws/endpoint.h"

#include <cctype>
#include <cstdlib>

#include "aws/error.h"
#include "aws/text.h"

namespace zolt::aws {

// Eats the name from the left, each take() going on where the last one stopped: "us-gov-west-1"
// loses "us-gov-", then "west-", and "1" is left as the number.
bool is_region_name(std::string_view region) {
    auto take = [&region](std::initializer_list<std::string_view> words) {
        // A word counts only with a dash right after it, so "useast-1" has no area.
        for (std::string_view w : words)
            if (region.starts_with(w) && region.size() > w.size() && region[w.size()] == '-') {
                region.remove_prefix(w.size() + 1);
                return true;
            }
        return false;
    };
    // Longer words first: "us-gov" before "us", "northeast" before "north".
    if (!take({"us-gov", "us", "eu", "ap", "sa", "ca", "me", "af", "il", "mx", "cn"})) return false;
    if (!take({"northeast", "southeast", "northwest", "southwest", "central", "north", "south",
               "east", "west"}))
        return false;
    // One to three digits without a leading zero: "us-east-1" passes, while "us-east-01" and
    // "us-east-1a" do not.
    return !region.empty() && region.size() <= 3 && region.front() != '0' &&
           region.find_first_not_of("0123456789") == std::string_view::npos;
}

Endpoint parse_endpoint(const std::string& url) {
    auto bad = [&](const std::string& why) {
        return AwsError(INVALID_ENDPOINT, "endpoint URL \"" + url + "\" " + why);
    };
    size_t sep = url.find("://");
    if (sep == std::string::npos) throw bad("has no scheme (want https://host[:port])");
    Endpoint e;
    e.scheme = lower(url.substr(0, sep));
    if (e.scheme != "https" && e.scheme != "http") throw bad("is neither https nor http");
    std::string rest = url.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    // Only the authority is lower-cased; the path keeps its case.
    std::string authority = lower(rest.substr(0, end));
    std::string path = end == std::string::npos ? "" : rest.substr(end);
    if (!path.empty() && path[0] != '/') throw bad("has a query or fragment");
    if (path.find_first_of("?#") != std::string::npos) throw bad("has a query or fragment");
    for (unsigned char c : path)
        if (c <= 0x20 || c >= 0x7f) throw bad("has a blank or non-ASCII character in its path");
    if (authority.empty()) throw bad("has no host");
    if (authority.find('@') != std::string::npos) throw bad("holds user information");
    for (unsigned char c : authority)
        if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' ||
              c == '_'))
            throw bad("has an invalid host");

    // Split off the port (after the last ':' that is not inside an IPv6 literal).
    std::string host = authority, port;
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // In "[::1]:8080" the last colon follows the bracket, so the port is 8080. In "[::1]" it lies
    // inside the literal, and there is no port.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // The order matters: std::stoi runs only on one to five digits, so it can neither throw
        // nor overflow.
        if (port.empty() || port.size() > 5 ||
            port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) == 0 ||
            std::stoi(port) > 65535)
            throw bad("has an invalid port");
    }
    if (host.empty()) throw bad("has no host");
    bool default_port = port.empty() || (e.scheme == "https" && port == "443") ||
                        (e.scheme == "http" && port == "80");
    e.host = default_port ? host : host + ":" + port;
    e.path = path.empty() ? "/" : path;
    e.url = e.scheme + "://" + e.host + e.path;
    return e;
}

Endpoint resolve_endpoint(const std::string& service, const std::string& region) {
    // Characters other than letters and digits become '_' to suit a variable name: "my-service"
    // asks for AWS_ENDPOINT_URL_MY_SERVICE.
    std::string upper;
    for (char c : service)
        upper += std::isalnum(static_cast<unsigned char>(c))
                     ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                     : '_';
    std::string url = env("AWS_ENDPOINT_URL_" + upper).value_or("");
    if (url.empty()) url = env("AWS_ENDPOINT_URL").value_or("");
    // With an override the region is not looked at, so it may be empty or of another form.
    if (!url.empty()) return parse_endpoint(url);
    if (region.empty()) throw AwsError(NO_REGION, "no AWS region is configured for " + service);
    // The region becomes part of the host name below; one holding a '/' would end the host early.
    if (!is_region_name(region))
        throw AwsError(NO_REGION, "\"" + region + "\" is not an AWS region name");
    return parse_endpoint("https://" + service + "." + region + ".amazonaws.com");
}

}  // namespace zolt::aws
