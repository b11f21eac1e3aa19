#include "firewall/public_ip.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "aws/trust_store.h"

namespace zolt {

namespace {

// Answers over IPv4 only, so a dual-stack machine still gets the address its firewall rules need.
constexpr const char* kEchoService = "https://api.ipify.org/";
constexpr long kConnectTimeoutSeconds = 10;
constexpr std::chrono::milliseconds kDataWait{10000};
// The real answer is a few dozen bytes; anything near this is not the service we expect.
constexpr size_t kMaxAnswer = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Printable, bounded echo of untrusted text for failure messages.
std::string excerpt(std::string_view text) {
    constexpr size_t kMax = 60;
    std::string out;
    for (unsigned char ch : text.substr(0, kMax)) out += ch >= 0x20 && ch < 0x7f ? char(ch) : '?';
    if (text.size() > kMax) out += "...";
    return out;
}

struct Transfer {
    std::string body;
    size_t header_bytes = 0;
    bool too_large = false;
    bool requesting = false;  // connected; from here on every wait for data is bounded
    bool timed_out = false;
    Clock::time_point last_data;
    std::chrono::milliseconds data_wait = kDataWait;
    std::string extra_ca_file;  // only set by test builds
    std::string extra_ca_error;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = Clock::now();
    n *= size;
    if (t->body.size() + n > kMaxAnswer) {
        t->too_large = true;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

size_t on_header(char*, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->last_data = Clock::now();
    n *= size;
    t->header_bytes += n;
    if (t->header_bytes > kMaxAnswer) {
        t->too_large = true;
        return 0;
    }
    return n;
}

// Called once the connection (TLS included) stands, just before the request goes out.
int on_connected(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    t->requesting = true;
    t->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// Runs the transfer with every wait for data bounded by t.data_wait. A low-speed limit would let
// a trickling server keep us, and curl_easy_perform wakes only about once a second, so the
// transfer is driven here, sleeping no longer than the wait has left.
CURLcode perform(CURL* c, Transfer& t) {
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                                curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_RECV_ERROR;
            break;
        }
        if (running == 0) {
            int queued = 0;
            CURLMsg* done = curl_multi_info_read(multi.get(), &queued);
            result = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
            break;
        }
        auto sleep = std::chrono::milliseconds(1000);
        if (t.requesting) {
            const auto left = t.data_wait - (Clock::now() - t.last_data);
            if (left <= Clock::duration::zero()) {
                t.timed_out = true;
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            sleep = std::min(sleep, std::chrono::duration_cast<std::chrono::milliseconds>(left) +
                                        std::chrono::milliseconds(1));
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(sleep.count()), nullptr);
    }
    curl_multi_remove_handle(multi.get(), c);
    return result;
}

// The system roots (and the tests' throw-away CA in test builds), read once for the run.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* user) {
    auto* t = static_cast<Transfer*>(user);
    try {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                                aws::shared_trust_store({}, t->extra_ca_file));
    } catch (const std::runtime_error& e) {
        t->extra_ca_error = e.what();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

std::string request_url() {
    std::string base = kEchoService;
#ifdef ZOLT_TEST_HOOKS
    if (const char* url = std::getenv("ZOLT_PUBLIC_IP_URL"); url && *url) base = url;
#endif
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK)
        throw std::runtime_error("the address service's address is not a valid URL: " + base);
    char* scheme = nullptr;
    curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0);
    bool https = scheme && std::string_view(scheme) == "https";
    curl_free(scheme);
    if (!https) throw std::runtime_error("the address service must be reached over https: " + base);
    char* full = nullptr;
    if (curl_url_set(url.get(), CURLUPART_QUERY, "format=json", 0) != CURLUE_OK ||
        curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK)
        throw std::runtime_error("cannot build the address service's URL from " + base);
    std::string result = full;
    curl_free(full);
    return result;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(ms.count()) / 1000.0);
    return buf;
}

}  // namespace

bool is_valid_ipv4(std::string_view text) {
    size_t i = 0;
    for (int part = 1;; ++part) {
        size_t start = i;
        int value = 0;
        while (i < text.size() && i - start < 3 && text[i] >= '0' && text[i] <= '9')
            value = value * 10 + (text[i++] - '0');
        size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        if (part == 4) return i == text.size();
        if (i == text.size() || text[i] != '.') return false;
        ++i;
    }
}

std::string parse_public_ip_answer(std::string_view body) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception&) {
        if (body.empty()) throw std::runtime_error("the address service answered with nothing");
        throw std::runtime_error("the address service answered with something other than JSON: " +
                                 excerpt(body));
    }
    if (!answer.is_object())
        throw std::runtime_error("the address service answered with a JSON " +
                                 std::string(answer.type_name()) + ", not an object");
    auto ip = answer.find("ip");
    if (ip == answer.end())
        throw std::runtime_error("the address service answered without an \"ip\" member");
    if (!ip->is_string())
        throw std::runtime_error("the address service answered with an \"ip\" that is a " +
                                 std::string(ip->type_name()) + ", not text");
    const auto& text = ip->get_ref<const std::string&>();
    if (!is_valid_ipv4(text))
        throw std::runtime_error("the address service answered with \"" + excerpt(text) +
                                 "\", which is not an IPv4 address");
    return text;
}

std::string fetch_public_ip() {
    const std::string url = request_url();
    Transfer t;
#ifdef ZOLT_TEST_HOOKS
    if (const char* ms = std::getenv("ZOLT_PUBLIC_IP_WAIT_MS"); ms && std::atol(ms) > 0)
        t.data_wait = std::chrono::milliseconds(std::atol(ms));
    if (const char* ca = std::getenv("ZOLT_EXTRA_CA_FILE"); ca && *ca) t.extra_ca_file = ca;
#endif

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw std::runtime_error("cannot start the address lookup");
    CURL* c = handle.get();
    char error[CURL_ERROR_SIZE] = "";
    // Proxies from the environment stay honoured: libcurl reads them unless told otherwise.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
        throw std::runtime_error("this libcurl cannot be limited to https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "zolt-ip-whitelist/" ZOLT_VERSION);
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswer));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) == CURLE_OK) {
        curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &t);
        curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    } else if (!t.extra_ca_file.empty()) {
        throw std::runtime_error("this libcurl cannot take an extra CA");
    }

    const CURLcode rc = perform(c, t);
    if (t.timed_out)
        throw std::runtime_error("the address service gave no answer within " +
                                 seconds_text(t.data_wait) + " seconds");
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        throw std::runtime_error("the address service's answer is larger than 64 KiB");
    if (!t.extra_ca_error.empty()) throw std::runtime_error(t.extra_ca_error);
    if (rc != CURLE_OK)
        throw std::runtime_error("cannot reach the address service: " +
                                 std::string(error[0] ? error : curl_easy_strerror(rc)));
    return parse_public_ip_answer(t.body);
}

}  // namespace zolt
