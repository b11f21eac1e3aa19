#include "aws/json_rpc.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "aws/clock_skew.h"
#include "aws/sigv4.h"
#include "aws/trust_store.h"

namespace zolt::aws {

namespace {

constexpr const char* kUserAgent = "zolt-ip-whitelist/" ZOLT_VERSION;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string status_text(long status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "";
    }
}

// Printable ASCII of a body that is not JSON, white space collapsed, cut at max characters.
std::string snippet(const std::string& body, size_t max) {
    std::string out;
    bool space = false;
    for (unsigned char c : body) {
        if (std::isspace(c)) {
            space = !out.empty();
            continue;
        }
        if (c < 0x20 || c >= 0x7f) c = '?';
        if (space) out += ' ';
        space = false;
        out += static_cast<char>(c);
        if (out.size() >= max) {
            out += "...";
            break;
        }
    }
    return out;
}

std::string sanitize_code(std::string code) {
    size_t colon = code.find(':');
    if (colon != std::string::npos) code = code.substr(0, colon);
    size_t hash = code.rfind('#');  // "ns#Code": a namespace may hold "#" itself
    if (hash != std::string::npos) code = code.substr(hash + 1);
    return trim(code);
}

size_t on_body(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(out);
    std::string line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new response (after 100 Continue, or another attempt)
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        (*headers)[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    return size * n;
}

struct TrustFiles {
    std::string system_ca_file;  // empty: libcurl's default
    std::string bundle;          // AWS_CA_BUNDLE
    std::string error;           // why the store could not be made
};

// Called for TLS connections only, so plain HTTP endpoints never read a CA file.
CURLcode use_shared_store(CURL*, void* ssl_ctx, void* user) {
    auto* files = static_cast<TrustFiles*>(user);
    try {
        SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx),
                                shared_trust_store(files->system_ca_file, files->bundle));
    } catch (const std::runtime_error& e) {
        files->error = e.what();
        return CURLE_SSL_CACERT_BADFILE;
    }
    return CURLE_OK;
}

}  // namespace

AwsError parse_error_response(long http_status, const std::string& error_type_header,
                              const std::string& body, const std::string& request_id) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) j = nlohmann::json::object();
    auto text = [&](const char* key) -> std::string {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get<std::string>() : "";
    };
    std::string code = sanitize_code(error_type_header);
    if (code.empty()) code = sanitize_code(text("__type"));
    if (code.empty()) code = sanitize_code(text("code"));
    if (code.empty()) code = sanitize_code(text("Code"));
    std::string message = text("message");
    if (message.empty()) message = text("Message");
    if (message.empty()) message = text("errorMessage");

    std::string status = "HTTP " + std::to_string(http_status);
    if (!status_text(http_status).empty()) status += " " + status_text(http_status);
    if (code.empty()) {
        std::string m = "the service answered " + status + " without an error code";
        if (message.empty() && j.empty()) {
            std::string s = snippet(body, 160);
            if (!s.empty()) m += ": " + s;
        } else if (!message.empty()) {
            m += ": " + message;
        }
        return AwsError("HttpError", m, http_status, request_id);
    }
    if (message.empty()) message = "no message (" + status + ")";
    return AwsError(code, message, http_status, request_id);
}

std::string redact(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        if (s.size() < 4) continue;  // too short to be a secret, and would mangle the text
        size_t pos = 0;
        while ((pos = text.find(s, pos)) != std::string::npos) {
            text.replace(pos, s.size(), "***");
            pos += 3;
        }
    }
    return text;
}

struct JsonRpcClient::Curl {
    CURL* handle = nullptr;
    TrustFiles trust;
    std::string body;
    std::map<std::string, std::string> headers;
    char error[CURL_ERROR_SIZE] = {};

    ~Curl() {
        if (handle) curl_easy_cleanup(handle);
    }
};

struct JsonRpcClient::Attempt {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string curl_error;
};

JsonRpcClient::JsonRpcClient(ServiceSpec spec, ClientConfig config)
    : spec_(std::move(spec)), config_(std::move(config)), rng_(std::random_device{}()) {
    global_init();
#ifdef ZOLT_TEST_HOOKS
    if (const char* v = std::getenv("ZOLT_AWS_REQUEST_TIMEOUT_MS"); v && std::atol(v) > 0)
        request_timeout_ = std::chrono::milliseconds(std::atol(v));
    if (const char* v = std::getenv("ZOLT_AWS_MAX_BACKOFF_MS"); v && *v)
        max_backoff_ = std::chrono::milliseconds(std::max(0L, std::atol(v)));
#endif
}

JsonRpcClient::~JsonRpcClient() = default;

void JsonRpcClient::set_request_timeout(std::chrono::milliseconds timeout) {
    request_timeout_ = timeout;
}
void JsonRpcClient::set_connect_timeout(std::chrono::milliseconds timeout) {
    connect_timeout_ = timeout;
}
void JsonRpcClient::set_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
    sleep_ = std::move(sleep);
}

std::vector<std::string> JsonRpcClient::secrets() const {
    std::vector<std::string> s;
    s.push_back(last_authorization_);  // first: it holds the signature
    if (config_.secret_access_key) s.push_back(*config_.secret_access_key);
    if (credentials_) {
        s.push_back(credentials_->credentials.secret_access_key);
        s.push_back(credentials_->credentials.session_token);
    }
    if (const char* token = std::getenv("AWS_SESSION_TOKEN")) s.push_back(token);
    s.push_back(last_signature_);
    return s;
}

void JsonRpcClient::prepare() {
    if (curl_ && endpoint_) return;
    region_ = config_.region;
    if (region_.empty()) {
        const char* r = std::getenv("AWS_REGION");
        if (!r || !*r) r = std::getenv("AWS_DEFAULT_REGION");
        if (r) region_ = r;
    }
    if (region_.empty())
        throw AwsError(kNoRegion, "no AWS region is configured for " + spec_.service);
    Endpoint endpoint = resolve_endpoint(spec_.service, region_);

    auto curl = std::make_unique<Curl>();
    std::string bundle;
    if (const char* b = std::getenv("AWS_CA_BUNDLE"); b && *b) {
        bundle = b;
        BIO* bio = BIO_new_file(b, "r");
        if (!bio)
            throw AwsError(kTlsError, std::string("AWS_CA_BUNDLE file ") + b + " cannot be read");
        X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ERR_clear_error();  // the end of the file leaves an error that curl would report later
        if (!first)
            throw AwsError(kTlsError,
                           std::string("AWS_CA_BUNDLE file ") + b + " holds no PEM certificate");
        X509_free(first);
    }
    curl->trust = {system_ca_file_, bundle, {}};
    curl->handle = curl_easy_init();
    if (!curl->handle) throw AwsError(kNetworkError, "curl cannot create a handle");
    CURL* h = curl->handle;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curl->error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &curl->body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &curl->headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Every connection takes the roots from the shared store instead of reading CA files.
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, use_shared_store) == CURLE_OK) {
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &curl->trust);
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        // A TLS backend without SSL_CTX access: trust the bundle instead of the system store.
        if (!system_ca_file_.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, system_ca_file_.c_str());
        if (!bundle.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
    }
    curl_ = std::move(curl);
    endpoint_ = std::move(endpoint);
}

const Credentials& JsonRpcClient::credentials() {
    auto now = std::chrono::system_clock::now();
    if (!credentials_ ||
        (credentials_->expiration && *credentials_->expiration - std::chrono::minutes(5) <= now)) {
        bool had = credentials_.has_value();
        try {
            credentials_ = resolve_credentials(config_);
        } catch (const AwsError&) {
            // Credentials that expire soon are still better than none until they have expired.
            if (!had || *credentials_->expiration <= now) throw;
        }
    }
    return credentials_->credentials;
}

JsonRpcClient::Attempt JsonRpcClient::perform(const std::string& operation,
                                              const std::string& body) {
    HttpRequest request;
    request.method = "POST";
    request.path = endpoint_->path;
    request.headers = {
        {"Host", endpoint_->host},
        {"Content-Type", "application/x-amz-json-" + spec_.json_version},
        {"X-Amz-Target", spec_.target_prefix + "." + operation},
    };
    request.body = body;
    SigningParams params;
    params.region = region_;
    params.service = spec_.service;
    params.time = signing_time(std::chrono::system_clock::now());
    SigningResult signed_request = sign_request(request, credentials(), params);
    last_signature_ = signed_request.signature;
    last_authorization_ = signed_request.authorization;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Accept: application/json");

    CURL* h = curl_->handle;
    curl_->body.clear();
    curl_->headers.clear();
    curl_->error[0] = '\0';
    curl_->trust.error.clear();
    curl_easy_setopt(h, CURLOPT_URL, endpoint_->url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_.count()));

    Attempt a;
    a.rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    last_call_.connections_opened += connects;
    if (a.rc != CURLE_OK)
        a.curl_error = !curl_->trust.error.empty() ? curl_->trust.error
                       : curl_->error[0]           ? curl_->error
                                                   : curl_easy_strerror(a.rc);
    return a;
}

nlohmann::json JsonRpcClient::call(const std::string& operation, const nlohmann::json& input) {
    nlohmann::json answer;
    call_with(operation, input, [&answer](const std::string& body) {
        answer = nlohmann::json::parse(body, nullptr, false);
        return !answer.is_discarded();
    });
    return answer;
}

void JsonRpcClient::call_with(const std::string& operation, const nlohmann::json& input,
                              const std::function<bool(const std::string& body)>& read) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        call_locked(operation, input, read);
    } catch (const AwsError& e) {
        throw AwsError(e.code(), redact(e.message(), secrets()), e.http_status(), e.request_id());
    }
}

void JsonRpcClient::call_locked(const std::string& operation, const nlohmann::json& input,
                                const std::function<bool(const std::string& body)>& read) {
    const auto started = std::chrono::steady_clock::now();
    last_call_ = CallStats{};
    prepare();
    credentials();  // fail before sending anything

    std::string body;
    try {
        body = (input.is_null() ? nlohmann::json::object() : input).dump();
    } catch (const nlohmann::json::exception&) {
        throw AwsError("SerializationError",
                       "the " + operation + " request holds text that is not UTF-8");
    }

    int retry_cost = 0;
    bool resigned = false;  // after a clock-skew refusal, once, not counted as a retry
    for (int attempt = 1;; ++attempt) {
        last_call_.attempts = attempt;
        const auto attempt_started = std::chrono::steady_clock::now();
        Attempt a = perform(operation, body);
        if (!last_call_.unanswered_since &&
            (a.rc == CURLE_OPERATION_TIMEDOUT || a.rc == CURLE_RECV_ERROR ||
             a.rc == CURLE_GOT_NOTHING || a.rc == CURLE_PARTIAL_FILE))
            last_call_.unanswered_since = attempt_started;
        last_call_.total = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - started);

        std::optional<AwsError> error;
        if (a.rc != CURLE_OK) {
            const char* code = kNetworkError;
            std::string what = "cannot reach " + endpoint_->url;
            switch (a.rc) {
                case CURLE_OPERATION_TIMEDOUT:
                    code = kTimeoutError;
                    what = "no answer from " + endpoint_->url + " in time";
                    break;
                case CURLE_COULDNT_CONNECT:
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_SEND_ERROR:
                case CURLE_RECV_ERROR:
                case CURLE_GOT_NOTHING:
                case CURLE_PARTIAL_FILE:
                    code = kConnectionError;
                    break;
                case CURLE_PEER_FAILED_VERIFICATION:
                case CURLE_SSL_CONNECT_ERROR:
                case CURLE_SSL_CERTPROBLEM:
                case CURLE_SSL_CACERT_BADFILE:
                case CURLE_SSL_CIPHER:
                    code = kTlsError;
                    what = "no trusted TLS connection to " + endpoint_->url;
                    break;
                default:
                    break;
            }
            error.emplace(code, what + " (" + a.curl_error + ")", 0);
        } else if (a.status < 200 || a.status >= 300) {
            auto header = [this](const char* name) {
                auto it = curl_->headers.find(name);
                return it == curl_->headers.end() ? std::string() : it->second;
            };
            error.emplace(parse_error_response(a.status, header("x-amzn-errortype"), curl_->body,
                                               header("x-amzn-requestid")));
            if (!resigned &&
                learn_clock_offset(*error, header("date"), std::chrono::system_clock::now())) {
                resigned = true;
                --attempt;
                continue;
            }
        } else {
            if (trim(curl_->body).empty()) {
                quota_.release(retry_cost);
                if (!read("{}")) throw std::logic_error("an empty answer must read as {}");
                return;
            }
            if (!read(curl_->body))
                throw AwsError("InvalidResponse",
                               "the answer of " + endpoint_->url + " to " + operation + " (HTTP " +
                                   std::to_string(a.status) + ") is not JSON",
                               a.status);
            quota_.release(retry_cost);
            return;
        }

        RetryClass cls = retry_class(error->http_status(), error->code());
        if (cls == RetryClass::None) throw *error;
        if (attempt >= kMaxAttempts || !quota_.acquire(cls)) {
            std::string why = attempt >= kMaxAttempts
                                  ? " (gave up after " + std::to_string(attempt) + " attempts)"
                                  : " (retry quota exhausted)";
            throw AwsError(error->code(), error->message() + why, error->http_status(),
                           error->request_id());
        }
        retry_cost = quota_.last_cost();
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        double r = uniform(rng_);
        auto delay = std::min(backoff_delay(attempt, r), max_backoff_);
        if (sleep_)
            sleep_(delay);
        else
            std::this_thread::sleep_for(delay);
    }
}

}  // namespace zolt::aws
