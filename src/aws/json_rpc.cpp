#include "aws/json_rpc.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <thread>

#include "aws/cancel.h"
#include "aws/clock_skew.h"
#include "aws/https.h"
#include "aws/sigv4.h"
#include "aws/text.h"

namespace zolt::aws {

namespace {

using Clock = std::chrono::steady_clock;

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
    return std::string(trim(code));
}

// Codes by which a service says that the caller's key may not do what it asked.
bool is_denied(const std::string& code) {
    return code == "AccessDeniedException" || code == "AccessDenied" ||
           code == "UnauthorizedOperation" || code == "NotAuthorized";
}

std::string tries(int n) { return n == 1 ? "1 try" : std::to_string(n) + " tries"; }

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
    Exchange exchange;
    Trust trust;
    char error[CURL_ERROR_SIZE] = {};
    CurlHandle handle;
};

struct JsonRpcClient::Attempt {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string curl_error;
};

JsonRpcClient::JsonRpcClient(ServiceSpec spec, ClientConfig config)
    : spec_(std::move(spec)), config_(std::move(config)), rng_(std::random_device{}()) {}

JsonRpcClient::~JsonRpcClient() = default;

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
    if (auto token = env("AWS_SESSION_TOKEN")) s.push_back(*token);
    s.push_back(last_signature_);
    return s;
}

std::string JsonRpcClient::where() const {
    return (spec_.title.empty() ? spec_.service : spec_.title) +
           (region_.empty() ? "" : " (" + region_ + ")");
}

void JsonRpcClient::prepare() {
    if (curl_ && endpoint_) return;
    region_ = config_.region;
    if (region_.empty()) {
        region_ = env("AWS_REGION").value_or("");
        if (region_.empty()) region_ = env("AWS_DEFAULT_REGION").value_or("");
    }
    if (region_.empty())
        throw AwsError(NO_REGION, "no AWS region is configured for " + spec_.service);
    Endpoint endpoint = resolve_endpoint(spec_.service, region_);

    auto curl = std::make_unique<Curl>();
    const std::string bundle = env("AWS_CA_BUNDLE").value_or("");
    if (!bundle.empty()) {
        const char* b = bundle.c_str();
        BIO* bio = BIO_new_file(b, "r");
        if (!bio)
            throw AwsError(TLS_ERROR, std::string("AWS_CA_BUNDLE file ") + b + " cannot be read");
        X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        ERR_clear_error();  // the end of the file leaves an error that curl would report later
        if (!first)
            throw AwsError(TLS_ERROR,
                           std::string("AWS_CA_BUNDLE file ") + b + " holds no PEM certificate");
        X509_free(first);
    }
    curl->trust = {config_.system_ca_file, bundle, {}};
    curl->handle = new_https_handle(curl->exchange, curl->trust, curl->error);
    if (!curl->handle) throw AwsError(NETWORK_ERROR, "curl cannot create a handle");
    CURL* h = curl->handle.get();
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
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

JsonRpcClient::Attempt JsonRpcClient::perform(const std::string& operation, const std::string& body,
                                              int sends_left, std::chrono::milliseconds time_left) {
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

    CURL* h = curl_->handle.get();
    curl_->exchange.clear();
    curl_->exchange.max_sends = sends_left;
    curl_->error[0] = '\0';
    curl_->trust.error.clear();
    const auto attempt = std::min(config_.attempt_timeout, time_left);
    curl_easy_setopt(h, CURLOPT_URL, endpoint_->url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(config_.connect_timeout, attempt).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, attempt.count())));

    Attempt a;
    a.rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    long connects = 0;
    curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
    last_call_.connections_opened += connects;
    if (a.rc == CURLE_ABORTED_BY_CALLBACK) throw_if_cancelled();
    if (a.rc == CURLE_ABORTED_BY_CALLBACK && curl_->exchange.sends >= sends_left) {
        // curl wanted to send again after the kept-alive connection died; that would be one
        // request more than counted.
        a.rc = CURLE_GOT_NOTHING;
        a.curl_error = "the connection was closed before an answer came";
    } else if (a.rc != CURLE_OK) {
        a.curl_error = !curl_->trust.error.empty() ? curl_->trust.error
                       : curl_->error[0]           ? curl_->error
                                                   : curl_easy_strerror(a.rc);
    }
    return a;
}

nlohmann::json JsonRpcClient::call(const std::string& operation, const nlohmann::json& input,
                                   std::optional<Deadline> deadline) {
    nlohmann::json answer;
    call_with(
        operation, input,
        [&answer](const std::string& body) {
            answer = nlohmann::json::parse(body, nullptr, false);
            return !answer.is_discarded();
        },
        deadline);
    return answer;
}

void JsonRpcClient::call_with(const std::string& operation, const nlohmann::json& input,
                              const std::function<bool(const std::string& body)>& read,
                              std::optional<Deadline> deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    Deadline own = Clock::now() + config_.call_timeout;
    try {
        call_locked(operation, input, read, deadline ? std::min(*deadline, own) : own);
    } catch (const AwsError& e) {
        const auto s = secrets();
        throw AwsError(e.code(), redact(e.message(), s), e.http_status(), e.request_id(),
                       redact(e.details(), s));
    }
}

void JsonRpcClient::call_locked(const std::string& operation, const nlohmann::json& input,
                                const std::function<bool(const std::string& body)>& read,
                                Deadline deadline) {
    const auto started = Clock::now();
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

    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    const int max_sends = std::max(1, config_.max_attempts);
    int retry_cost = 0;
    // After a clock-skew refusal the request is signed again once: no retry of the standard
    // mode (no backoff, no quota), but a request on the wire like any other.
    bool resigned = false;
    int sent = 0;
    while (true) {
        const auto attempt_started = Clock::now();
        Attempt a = perform(operation, body, max_sends - sent, left());
        sent += std::max(1, curl_->exchange.sends);
        last_call_.attempts = sent;
        if (!last_call_.unanswered_since &&
            (a.rc == CURLE_OPERATION_TIMEDOUT || a.rc == CURLE_RECV_ERROR ||
             a.rc == CURLE_GOT_NOTHING || a.rc == CURLE_PARTIAL_FILE))
            last_call_.unanswered_since = attempt_started;
        last_call_.total =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        const Exchange& x = curl_->exchange;
        auto header = [&x](const char* name) {
            auto it = x.headers.find(name);
            return it == x.headers.end() ? std::string() : it->second;
        };
        // What only a developer needs; the console shows it below the failure's text.
        std::string details = operation + " to " + endpoint_->url;
        if (a.status) details += ", HTTP " + std::to_string(a.status);
        if (!a.curl_error.empty()) details += "\ncurl: " + a.curl_error;
        if (a.status && !x.body.empty()) details += "\nanswer: " + snippet(x.body, 300);

        std::optional<AwsError> error;
        if (a.rc != CURLE_OK) {
            const char* code = transport_error_code(a.rc);
            std::string what = "cannot reach " + where();
            if (std::string_view(code) == TIMEOUT_ERROR) what = "no answer from " + where();
            if (std::string_view(code) == TLS_ERROR)
                what = "no trusted TLS connection to " + where();
            error.emplace(code, what, 0, std::string(), details);
        } else if (a.status < 200 || a.status >= 300) {
            AwsError e = parse_error_response(a.status, header("x-amzn-errortype"), x.body,
                                              header("x-amzn-requestid"));
            if (!resigned && sent < max_sends &&
                learn_clock_offset(e, header("date"), std::chrono::system_clock::now())) {
                resigned = true;
                continue;
            }
            std::string message = e.message();
            if (e.code() == HTTP_ERROR) {
                const bool page = nlohmann::json::parse(x.body, nullptr, false).is_discarded();
                std::string status = "HTTP " + std::to_string(a.status);
                if (!status_text(a.status).empty()) status += " " + status_text(a.status);
                message = where() + (page ? " sent an error page (" + status + ")"
                                          : " answered " + status + " without an error code");
            } else if (is_denied(e.code())) {
                details += "\nmessage: " + message;
                message = "access denied: the key may not call " + operation;
            }
            error.emplace(e.code(), message, a.status, e.request_id(), details);
        } else {
            if (trim(x.body).empty()) {
                quota_.release(retry_cost);
                if (!read("{}")) throw std::logic_error("an empty answer must read as {}");
                return;
            }
            if (!read(x.body))
                throw AwsError(
                    INVALID_RESPONSE,
                    where() + " answered " + operation + " with something that is not JSON",
                    a.status, header("x-amzn-requestid"), details);
            quota_.release(retry_cost);
            return;
        }

        RetryClass cls = retry_class(error->http_status(), error->code());
        if (cls == RetryClass::None) throw *error;
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        const double r = uniform(rng_);
        const auto delay = std::min(backoff_delay(sent, r), config_.max_backoff);
        // Another try only when it can still get an answer before the deadline.
        const bool out_of_time = left() - delay < std::chrono::milliseconds(200);
        if (sent >= max_sends || out_of_time || !quota_.acquire(cls)) {
            std::string why;
            if (sent < max_sends && !out_of_time) {
                why = " (retry quota exhausted)";
            } else {
                why = "after " + tries(sent);
                if (sent < max_sends)
                    why +=
                        " in " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           Clock::now() - started + std::chrono::milliseconds(500))
                                           .count()) +
                        " s";
                why = is_own_code(error->code()) ? " " + why : " (gave up " + why + ")";
            }
            throw AwsError(error->code(), error->message() + why, error->http_status(),
                           error->request_id(), error->details());
        }
        retry_cost = quota_.last_cost();
        if (sleep_)
            sleep_(delay);
        else
            sleep_unless_cancelled(delay);
    }
}

}  // namespace zolt::aws
