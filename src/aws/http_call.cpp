/*
 * Runs one HTTP exchange on a curl handle that lives only for the call. new_https_handle ties the
 * handle to a local Exchange and Trust, the request's URL, headers and body are added, and the
 * captured answer is returned. A status such as 403 is an answer too, not an exception, so callers
 * must check it.
 */
#include "aws/http_call.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "aws/cancel.h"
#include "aws/error.h"
#include "aws/https.h"
#include "aws/retry.h"
#include "aws/text.h"

namespace zolt::aws {

HttpAnswer http_exchange(const Endpoint& endpoint, const HttpRequest& request,
                         std::chrono::milliseconds timeout) {
    Exchange exchange;
    Trust trust{{}, env("AWS_CA_BUNDLE").value_or(""), {}};
    char error[CURL_ERROR_SIZE] = {};
    // The handle holds pointers to the three locals above; declared after them, it is destroyed
    // first.
    CurlHandle handle = new_https_handle(exchange, trust, error);
    if (!handle) throw AwsError(NETWORK_ERROR, "curl cannot create a handle");
    CURL* h = handle.get();
    std::string url = endpoint.url;
    if (!request.path.empty() && request.path != "/") {
        while (!url.empty() && url.back() == '/') url.pop_back();
        url += request.path;
    }
    if (!request.query.empty()) url += "?" + request.query;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    // A name with no value removes the header: curl would otherwise announce larger bodies with
    // Expect and wait for a 100 Continue.
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl does not copy the body, so request must stay alive until the transfer ends. The
        // explicit size lets it contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    CURLcode rc = curl_easy_perform(h);
    // on_progress stops a cancelled transfer with this code; checking it first keeps a cancel from
    // being reported as a network failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw_if_cancelled();
    if (rc != CURLE_OK) {
        // The most exact reason wins: the trust store's, then curl's detailed text, then its
        // general wording for the code.
        std::string why = !trust.error.empty() ? trust.error
                          : error[0]           ? error
                                               : curl_easy_strerror(rc);
        const char* code = transport_error_code(rc);
        std::string what = "cannot reach " + endpoint.url;
        if (std::string_view(code) == TIMEOUT_ERROR)
            what = "no answer from " + endpoint.url + " in time";
        if (std::string_view(code) == TLS_ERROR)
            what = "no trusted TLS connection to " + endpoint.url;
        throw AwsError(code, what + " (" + why + ")");
    }
    HttpAnswer answer;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.headers = std::move(exchange.headers);
    answer.body = std::move(exchange.body);
    return answer;
}

}  // namespace zolt::aws
