#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>
#include <stdexcept>

#include "aws/text.h"
#include "platform/platform.h"

namespace zolt::aws {

namespace {

constexpr const char* ALGORITHM = "AWS4-HMAC-SHA256";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Trims both ends and turns every run of white space into one blank.
std::string trim_all(std::string_view value) {
    std::string out;
    bool pending_space = false;
    for (char c : value) {
        if (is_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += c;
    }
    return out;
}

bool never_signed(const std::string& lower_name) {
    static const char* const names[] = {"authorization",   "user-agent", "expect",
                                        "x-amzn-trace-id", "connection", "transfer-encoding"};
    return std::any_of(std::begin(names), std::end(names),
                       [&](const char* n) { return lower_name == n; });
}

std::string canonical_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t pos = 0;
    while (pos <= query.size() && !query.empty()) {
        size_t amp = query.find('&', pos);
        std::string_view part =
            query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            size_t eq = part.find('=');
            std::string_view key = part.substr(0, eq);
            std::string_view value =
                eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
            pairs.emplace_back(uri_encode(percent_decode(key), false),
                               uri_encode(percent_decode(value), false));
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    std::sort(pairs.begin(), pairs.end());
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

}  // namespace

std::string hex_encode(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string uri_encode(std::string_view text, bool keep_slash) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
            (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]);
            int lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string normalize_path(std::string_view path) {
    std::vector<std::string_view> segments;
    size_t pos = 0;
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        std::string_view seg = path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
        if (seg == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segments.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    std::string out = "/";
    for (size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        out += segments[i];
    }
    if (!segments.empty() && !path.empty() && path.back() == '/') out += '/';
    return out;
}

std::string amz_date(std::chrono::system_clock::time_point time) {
    std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    platform::utc_calendar(t, tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

SigningResult sign_request(HttpRequest& request, const Credentials& credentials,
                           const SigningParams& params) {
    const std::string timestamp = amz_date(params.time);
    const std::string date = timestamp.substr(0, 8);
    const std::string payload_hash = sha256_hex(request.body);

    // Drop an earlier signature (a retry signs again).
    std::erase_if(request.headers, [](const auto& h) {
        std::string n = lower(std::string(h.first));
        return n == "authorization" || n == "x-amz-date" || n == "x-amz-security-token" ||
               n == "x-amz-content-sha256";
    });
    request.headers.emplace_back("X-Amz-Date", timestamp);
    if (!credentials.session_token.empty() && !params.omit_session_token)
        request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
    if (params.sign_body) request.headers.emplace_back("x-amz-content-sha256", payload_hash);

    // Lower-case names in order; values of repeated names joined by "," in their order.
    std::map<std::string, std::string> canonical;
    for (const auto& [name, value] : request.headers) {
        std::string n = lower(trim_all(name));
        if (never_signed(n)) continue;
        auto [it, fresh] = canonical.try_emplace(n, trim_all(value));
        if (!fresh) {
            it->second += ',';
            it->second += trim_all(value);
        }
    }
    std::string canonical_headers, signed_headers;
    for (const auto& [n, v] : canonical) {
        canonical_headers += n + ":" + v + "\n";
        if (!signed_headers.empty()) signed_headers += ';';
        signed_headers += n;
    }

    std::string path = request.path.empty() ? "/" : request.path;
    if (params.normalize_path) path = normalize_path(path);

    SigningResult r;
    r.canonical_request = request.method + "\n" + uri_encode(path, true) + "\n" +
                          canonical_query(request.query) + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + payload_hash;
    const std::string scope = date + "/" + params.region + "/" + params.service + "/aws4_request";
    r.string_to_sign = std::string(ALGORITHM) + "\n" + timestamp + "\n" + scope + "\n" +
                       sha256_hex(r.canonical_request);

    std::string key = hmac_sha256("AWS4" + credentials.secret_access_key, date);
    key = hmac_sha256(key, params.region);
    key = hmac_sha256(key, params.service);
    key = hmac_sha256(key, "aws4_request");
    r.signature = hex_encode(hmac_sha256(key, r.string_to_sign));
    r.authorization = std::string(ALGORITHM) + " Credential=" + credentials.access_key_id + "/" +
                      scope + ", SignedHeaders=" + signed_headers + ", Signature=" + r.signature;

    if (!credentials.session_token.empty() && params.omit_session_token)
        request.headers.emplace_back("X-Amz-Security-Token", credentials.session_token);
    request.headers.emplace_back("Authorization", r.authorization);
    return r;
}

}  // namespace zolt::aws
