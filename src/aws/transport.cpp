#include "aws/transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "aws/cancel.h"
#include "aws/clock_skew.h"
#include "aws/https.h"
#include "aws/text.h"
#include "platform/clock.h"

namespace zolt::aws {

namespace {

using Clock = std::chrono::steady_clock;

std::string status_reason(long status) {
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

std::string tries(int n) { return n == 1 ? "1 try" : std::to_string(n) + " tries"; }

// The AWS_CA_BUNDLE file, checked before anything is sent: curl's own wording of a bad file is
// no help.
std::string checked_ca_bundle() {
    const std::string bundle = env("AWS_CA_BUNDLE").value_or("");
    if (bundle.empty()) return bundle;
    const char* b = bundle.c_str();
    BIO* bio = BIO_new_file(b, "r");
    if (!bio) throw AwsError(TLS_ERROR, std::string("AWS_CA_BUNDLE file ") + b + " cannot be read");
    X509* first = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ERR_clear_error();  // the end of the file leaves an error that curl would report later
    if (!first)
        throw AwsError(TLS_ERROR,
                       std::string("AWS_CA_BUNDLE file ") + b + " holds no PEM certificate");
    X509_free(first);
    return bundle;
}

}  // namespace

std::string Answer::header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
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

AwsError redacted(const AwsError& e, const std::vector<std::string>& secrets) {
    AwsError out(e.code(), redact(e.message(), secrets), e.http_status(), e.request_id(),
                 redact(e.details(), secrets));
    out.set_origin(e.operation(), redact(e.service_message(), secrets));
    out.set_unanswered_since(e.unanswered_since());
    return out;
}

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

std::string status_line(long status) {
    // Appended piece by piece: GCC 12's -O3 misreads "text" + std::string as an overlapping copy.
    std::string s = "HTTP ";
    s += std::to_string(status);
    if (const std::string reason = status_reason(status); !reason.empty()) {
        s += ' ';
        s += reason;
    }
    return s;
}

struct Transport::Curl {
    Exchange exchange;
    Trust trust;
    char error[CURL_ERROR_SIZE] = {};
    CurlHandle handle;
};

struct Transport::Attempt {
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::string curl_error;
};

Transport::Transport(std::string service, std::string title, std::string region, Endpoint endpoint,
                     ClientConfig config)
    : service_(std::move(service)),
      title_(std::move(title)),
      region_(std::move(region)),
      endpoint_(std::move(endpoint)),
      config_(std::move(config)),
      rng_(std::random_device{}()) {
    auto curl = std::make_unique<Curl>();
    curl->trust = {config_.system_ca_file, checked_ca_bundle(), {}};
    curl->handle = new_https_handle(curl->exchange, curl->trust, curl->error);
    if (!curl->handle) throw AwsError(NETWORK_ERROR, "curl cannot create a handle");
    CURL* h = curl->handle.get();
    if (config_.kept_connections) config_.kept_connections->attach(h, curl->trust, service_);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_ = std::move(curl);
}

Transport::~Transport() = default;

void Transport::set_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
    sleep_ = std::move(sleep);
}

std::string Transport::where() const {
    return (title_.empty() ? service_ : title_) + (region_.empty() ? "" : " (" + region_ + ")");
}

Transport::Attempt Transport::perform(const Operation& op, int sends_left,
                                      std::chrono::milliseconds time_left,
                                      std::chrono::system_clock::time_point& signed_at) {
    HttpRequest request;
    request.method = op.method;
    request.path = op.path.empty() ? endpoint_.path : op.path;
    request.query = op.query;
    request.headers = {{"Host", endpoint_.host}};
    request.headers.insert(request.headers.end(), op.headers.begin(), op.headers.end());
    request.body = op.body;
    signed_at = std::chrono::system_clock::now();
    if (op.credentials) {
        SigningParams params;
        params.region = region_;
        params.service = service_;
        params.time = signing_time(signed_at);
        SigningResult signed_request = sign_request(request, op.credentials(), params);
        last_signature_ = signed_request.signature;
        last_authorization_ = signed_request.authorization;
    }
    std::string url = endpoint_.url;
    if (!op.path.empty()) {
        while (!url.empty() && url.back() == '/') url.pop_back();
        url += op.path;
    }
    if (!op.query.empty()) url += "?" + op.query;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers)
        list = curl_slist_append(list, (name + ": " + value).c_str());
    list = curl_slist_append(list, "Expect:");
    for (const std::string& line : op.unsigned_headers)
        list = curl_slist_append(list, line.c_str());

    CURL* h = curl_->handle.get();
    curl_->exchange.clear();
    curl_->exchange.max_sends = sends_left;
    curl_->error[0] = '\0';
    curl_->trust.error.clear();
    const auto attempt = std::min(config_.attempt_timeout, time_left);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (op.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, op.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(op.body.size()));
    }
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(config_.connect_timeout, attempt).count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, attempt.count())));

    const bool own = config_.own_connection && !opened_own_;
    if (own) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    Attempt a;
    a.rc = curl_easy_perform(h);
    if (own) {
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 0L);
        opened_own_ = true;
    }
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

void Transport::learn_service_clock(const std::string& date_header) {
    auto date = parse_http_date(date_header);
    if (!date) return;
    // The header drops the fraction of a second: half a second is the expected error.
    service_offset_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        *date + std::chrono::milliseconds(500) - wall_now());
}

CallStats Transport::call(const Operation& op, std::optional<Deadline> deadline) {
    Deadline own = own_time_now() + config_.call_timeout;
    try {
        call_within(op, deadline ? std::min(*deadline, own) : own);
        return last_call_;
    } catch (const AwsError& e) {
        std::vector<std::string> s;
        s.push_back(last_authorization_);  // first: it holds the signature
        s.insert(s.end(), op.secrets.begin(), op.secrets.end());
        s.push_back(last_signature_);
        throw redacted(e, s).set_unanswered_since(last_call_.unanswered_since);
    }
}

void Transport::call_within(const Operation& op, Deadline deadline) {
    const auto started = Clock::now();
    last_call_ = CallStats{};
    if (op.credentials) op.credentials();  // fail before sending anything

    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - own_time_now());
    };
    const int max_sends = std::max(1, config_.max_attempts);
    int retry_cost = 0;
    // After a clock-skew refusal the request is signed again once: no retry of the standard
    // mode (no backoff, no quota), but a request on the wire like any other.
    bool resigned = false;
    int sent = 0;
    while (true) {
        const auto attempt_started = Clock::now();
        std::chrono::system_clock::time_point signed_at;
        Attempt a = perform(op, max_sends - sent, left(), signed_at);
        sent += std::max(1, curl_->exchange.sends);
        last_call_.attempts = sent;
        if (!last_call_.unanswered_since &&
            (a.rc == CURLE_OPERATION_TIMEDOUT || a.rc == CURLE_RECV_ERROR ||
             a.rc == CURLE_GOT_NOTHING || a.rc == CURLE_PARTIAL_FILE))
            last_call_.unanswered_since = attempt_started;
        last_call_.total =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        const Exchange& x = curl_->exchange;
        const Answer answer{a.status, x.headers, x.body};
        if (a.status) learn_service_clock(answer.header("date"));
        // What only a developer needs; the console shows it below the failure's text.
        std::string details = op.name + " to " + endpoint_.url;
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
            error.emplace(code, what, 0, std::string(), details).set_origin(op.name, "");
        } else if (a.status < 200 || a.status >= 300) {
            AwsError e = op.read_error(answer);
            if (op.credentials && !resigned && sent < max_sends &&
                learn_clock_offset(e, answer.header("date"), signed_at)) {
                resigned = true;
                continue;
            }
            if (!e.details().empty()) details += "\n" + e.details();
            error.emplace(e.code(), e.message(), a.status, e.request_id(), details)
                .set_origin(op.name, e.service_message());
        } else {
            try {
                op.read(answer, details);
            } catch (AwsError& e) {
                if (e.operation().empty()) e.set_origin(op.name, e.service_message());
                throw;
            }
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
                           error->request_id(), error->details())
                .set_origin(error->operation(), error->service_message());
        }
        retry_cost = quota_.last_cost();
        if (sleep_)
            sleep_(delay);
        else
            sleep_unless_cancelled(delay);
    }
}

}  // namespace zolt::aws
