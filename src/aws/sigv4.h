// AWS Signature Version 4 (header signing), on OpenSSL libcrypto.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zolt::aws {

struct Credentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::string session_token;  // empty: none
};

// A request as it goes on the wire. path is the request path as sent (it is URI-encoded once more
// for the canonical request, as SigV4 wants for every service but S3); query is the raw query
// string without "?". Header names keep their case; repeated names are allowed.
struct HttpRequest {
    std::string method;
    std::string path = "/";
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

struct SigningParams {
    std::string region;
    std::string service;
    std::chrono::system_clock::time_point time;  // the caller's clock, so that tests pin it
    bool normalize_path = true;       // remove "." and ".." segments and repeated slashes
    bool sign_body = false;           // add a signed x-amz-content-sha256 header
    bool omit_session_token = false;  // add X-Amz-Security-Token after signing (not signed)
};

struct SigningResult {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signature;      // hex
    std::string authorization;  // the value of the Authorization header
};

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token), x-amz-content-sha256 (with
// sign_body) and Authorization to request.headers and returns the intermediate texts.
// Headers that are never signed: Authorization, User-Agent, Expect, X-Amzn-Trace-Id,
// Connection, Transfer-Encoding.
SigningResult sign_request(HttpRequest& request, const Credentials& credentials,
                           const SigningParams& params);

// Building blocks, exposed for tests.
std::string sha256_hex(std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hex_encode(std::string_view bytes);
// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and '/' when keep_slash), upper-case hex.
std::string uri_encode(std::string_view text, bool keep_slash);
std::string percent_decode(std::string_view text);
std::string normalize_path(std::string_view path);
std::string amz_date(std::chrono::system_clock::time_point time);  // 20150830T123600Z

}  // namespace zolt::aws
