#include "aws/http_call.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "aws/error.h"
#include "aws/retry.h"
#include "aws/trust_store.h"

namespace zolt::aws {

namespace {

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

size_t on_body(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(out);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = trim(line.substr(0, colon));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        (*headers)[name] = trim(line.substr(colon + 1));
    }
    return size * n;
}

struct Trust {
    std::string bundle;
    std::string error;
};

CURLcode use_shared_store(CURL*, void* ssl_ctx, void* user) {
    auto* trust = static_cast<Trust*>(user);
    try {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                                shared_trust_store("", trust->bundle));
    } catch (const std::runtime_error& e) {
        trust->error = e.what();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

}  // namespace

HttpAnswer http_exchange(const Endpoint& endpoint, const HttpRequest& request,
                         std::chrono::milliseconds timeout) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) throw AwsError(kNetworkError, "curl cannot create a handle");
    CURL* h = handle.get();
    Trust trust;
    if (const char* b = std::getenv("AWS_CA_BUNDLE"); b && *b) trust.bundle = b;
    HttpAnswer answer;
    char error[CURL_ERROR_SIZE] = {};
    std::string url = endpoint.url;
    if (!request.path.empty() && request.path != "/") {
        while (!url.empty() && url.back() == '/') url.pop_back();
        url += request.path;
    }
    if (!request.query.empty()) url += "?" + request.query;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(list, curl_slist_free_all);

    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "zolt-ip-whitelist/" ZOLT_VERSION);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
    }
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) == CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else if (!trust.bundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, trust.bundle.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        std::string why = !trust.error.empty() ? trust.error
                          : error[0]           ? error
                                               : curl_easy_strerror(rc);
        const char* code = kNetworkError;
        std::string what = "cannot reach " + endpoint.url;
        switch (rc) {
            case CURLE_OPERATION_TIMEDOUT:
                code = kTimeoutError;
                what = "no answer from " + endpoint.url + " in time";
                break;
            case CURLE_COULDNT_CONNECT:
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_GOT_NOTHING:
            case CURLE_PARTIAL_FILE:
                code = kConnectionError;
                break;
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_CACERT_BADFILE:
                code = kTlsError;
                what = "no trusted TLS connection to " + endpoint.url;
                break;
            default:
                break;
        }
        throw AwsError(code, what + " (" + why + ")");
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace zolt::aws
