#include "firewall/public_ip.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "aws/cancel.h"
#include "aws/error.h"
#include "aws/https.h"
#include "firewall/address.h"

namespace zolt {

namespace {

// The real answer is a few dozen bytes; anything near this is not the service we expect.
constexpr size_t MAX_ANSWER = 64 * 1024;

using Clock = std::chrono::steady_clock;

// Printable, bounded echo of untrusted text.
std::string excerpt(std::string_view text, size_t max = 60) {
    std::string out;
    for (unsigned char ch : text.substr(0, max)) out += ch >= 0x20 && ch < 0x7f ? char(ch) : '?';
    if (text.size() > max) out += "...";
    return out;
}

// Runs the transfer with every wait for data, once connected, bounded by data_wait. A low-speed
// limit would let a trickling server keep us, and curl_easy_perform wakes only about once a
// second, so the transfer is driven here, sleeping no longer than the wait has left.
CURLcode perform(CURL* c, const aws::Exchange& x, std::chrono::milliseconds data_wait,
                 bool& timed_out) {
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
        if (aws::cancel_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Short enough that Cancel ends the lookup at once.
        auto sleep = std::chrono::milliseconds(50);
        if (x.sends > 0) {
            const auto left = data_wait - (Clock::now() - x.last_data);
            if (left <= Clock::duration::zero()) {
                timed_out = true;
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

std::string request_url(const std::string& base) {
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

std::string parse_public_ip_answer(std::string_view body) {
    nlohmann::json answer;
    try {
        answer = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::exception&) {
        if (body.empty()) throw std::runtime_error("the address service answered with nothing");
        throw DetailedError("the address service answered with something other than JSON",
                            "answer: " + excerpt(body, 300));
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

std::string fetch_public_ip(const LookupConfig& config) {
    const std::string url = request_url(config.url);
    aws::Exchange x;
    x.limit = MAX_ANSWER;
    // One request per lookup: libcurl would send it again by itself when a kept connection dies
    // before the answer.
    x.max_sends = 1;
    aws::Trust trust{{}, config.extra_ca_file, {}};
    char error[CURL_ERROR_SIZE] = "";
    bool shared_store = false;
    aws::CurlHandle handle = aws::new_https_handle(x, trust, error, &shared_store);
    if (!handle) throw std::runtime_error("cannot start the address lookup");
    if (!shared_store && !config.extra_ca_file.empty())
        throw std::runtime_error("this libcurl cannot take an extra CA");
    CURL* c = handle.get();
    if (config.kept_connections) config.kept_connections->attach(c, trust, "lookup");
    // Proxies from the environment stay honoured: libcurl reads them unless told otherwise.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK)
        throw std::runtime_error("this libcurl cannot be limited to https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(config.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_ANSWER));

    bool timed_out = false;
    CURLcode rc = perform(c, x, config.data_wait, timed_out);
    aws::throw_if_cancelled();
    if (rc == CURLE_ABORTED_BY_CALLBACK && x.sends >= x.max_sends) {
        rc = CURLE_GOT_NOTHING;
        std::snprintf(error, sizeof error, "the connection was closed before an answer came");
    }
    if (timed_out)
        throw std::runtime_error("the address service gave no answer within " +
                                 seconds_text(config.data_wait) + " seconds");
    if (x.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        throw std::runtime_error("the address service's answer is larger than 64 KiB");
    if (!trust.error.empty()) throw std::runtime_error(trust.error);
    if (rc != CURLE_OK) {
        const bool tls = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CONNECT_ERROR ||
                         rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_CACERT_BADFILE;
        throw DetailedError(
            tls ? "no trusted TLS connection to the address service"
                : "cannot reach the address service",
            url + "\ncurl: " + std::string(error[0] ? error : curl_easy_strerror(rc)));
    }
    // The status is not looked at while the body is a good answer; when it is not, an error
    // status is what a person can act on.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    try {
        return parse_public_ip_answer(x.body);
    } catch (const std::runtime_error& bad) {
        if (status >= 200 && status < 300) throw;
        const bool json = !nlohmann::json::parse(x.body, nullptr, false).is_discarded();
        throw DetailedError(
            "the address service " +
                std::string(json ? "answered with an error" : "sent an error page") + " (HTTP " +
                std::to_string(status) + ")",
            bad.what() + std::string("\nanswer: ") + excerpt(x.body, 300));
    }
}

}  // namespace zolt
