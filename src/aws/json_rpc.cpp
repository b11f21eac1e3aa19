#include "aws/json_rpc.h"

#include <string_view>

#include "aws/json_error.h"
#include "aws/text.h"

namespace zolt::aws {

namespace {

// Codes by which a service says that the caller's key may not do what it asked.
bool is_denied(const std::string& code) {
    return code == "AccessDeniedException" || code == "AccessDenied" ||
           code == "UnauthorizedOperation" || code == "NotAuthorized";
}

}  // namespace

JsonRpcClient::JsonRpcClient(ServiceSpec spec, ClientConfig config)
    : spec_(std::move(spec)), config_(std::move(config)) {}

JsonRpcClient::~JsonRpcClient() = default;

void JsonRpcClient::set_sleep(std::function<void(std::chrono::milliseconds)> sleep) {
    sleep_ = sleep;
    if (transport_) transport_->set_sleep(std::move(sleep));
}

const CallStats& JsonRpcClient::last_call() const {
    static const CallStats none;
    return transport_ ? transport_->last_call() : none;
}

std::optional<std::chrono::milliseconds> JsonRpcClient::service_clock_offset() const {
    return transport_ ? transport_->service_clock_offset() : std::nullopt;
}

const RetryQuota& JsonRpcClient::retry_quota() const {
    static const RetryQuota full;
    return transport_ ? transport_->retry_quota() : full;
}

std::vector<std::string> JsonRpcClient::secrets() const {
    std::vector<std::string> s;
    if (config_.secret_access_key) s.push_back(*config_.secret_access_key);
    if (credentials_) {
        s.push_back(credentials_->credentials.secret_access_key);
        s.push_back(credentials_->credentials.session_token);
    }
    if (auto token = env("AWS_SESSION_TOKEN")) s.push_back(*token);
    return s;
}

void JsonRpcClient::prepare() {
    if (transport_) return;
    std::string region = config_.region;
    if (region.empty()) {
        region = env("AWS_REGION").value_or("");
        if (region.empty()) region = env("AWS_DEFAULT_REGION").value_or("");
    }
    if (region.empty())
        throw AwsError(NO_REGION, "no AWS region is configured for " + spec_.service);
    // Checked before every request, not only at start-up: a request signed for a region that
    // cannot exist is refused by the service after it has gone out.
    if (!is_region_name(region))
        throw AwsError(NO_REGION, "the region \"" + region +
                                      "\" is not an AWS region name (such as eu-west-1 or "
                                      "ap-southeast-1); nothing was sent");
    Endpoint endpoint = resolve_endpoint(spec_.service, region);
    transport_ = std::make_unique<Transport>(spec_.service, spec_.title, region,
                                             std::move(endpoint), config_);
    if (sleep_) transport_->set_sleep(sleep_);
}

const Credentials& JsonRpcClient::credentials() {
    const WallTime now = wall_now();
    if (!credentials_ || renewal_due(*credentials_, now)) {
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

std::function<bool(const std::string& body)> read_json_into(nlohmann::json& answer) {
    return [&answer](const std::string& body) {
        answer = nlohmann::json::parse(body, nullptr, false);
        return !answer.is_discarded();
    };
}

nlohmann::json JsonRpcClient::call(const std::string& operation, const nlohmann::json& input,
                                   std::optional<Deadline> deadline) {
    nlohmann::json answer;
    call_with(operation, input, read_json_into(answer), deadline);
    return answer;
}

CallStats JsonRpcClient::call_with(const std::string& operation, const nlohmann::json& input,
                                   const std::function<bool(const std::string& body)>& read,
                                   std::optional<Deadline> deadline) {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        prepare();
        transport_->reset_last_call();
        credentials();  // fail before sending anything
    } catch (const AwsError& e) {
        throw redacted(e, secrets());
    }

    Operation op;
    op.name = operation;
    try {
        op.body = (input.is_null() ? nlohmann::json::object() : input).dump();
    } catch (const nlohmann::json::exception&) {
        throw AwsError("SerializationError",
                       "the " + operation + " request holds text that is not UTF-8");
    }
    op.headers = {
        {"Content-Type", "application/x-amz-json-" + spec_.json_version},
        {"X-Amz-Target", spec_.target_prefix + "." + operation},
    };
    op.unsigned_headers = {"Accept: application/json"};
    op.credentials = [this]() -> const Credentials& { return credentials(); };
    const std::string where = transport_->where();
    op.read_error = [&](const Answer& a) {
        AwsError e = parse_error_response(a.status, a.header("x-amzn-errortype"), a.body,
                                          a.header("x-amzn-requestid"));
        if (e.code() == HTTP_ERROR) {
            const bool page = nlohmann::json::parse(a.body, nullptr, false).is_discarded();
            const std::string status = status_line(a.status);
            return AwsError(e.code(),
                            where + (page ? " sent an error page (" + status + ")"
                                          : " answered " + status + " without an error code"),
                            a.status, e.request_id());
        }
        if (is_denied(e.code()))
            return AwsError(e.code(), "access denied: the key may not call " + operation, a.status,
                            e.request_id(), "message: " + e.message())
                .set_origin("", e.service_message());
        return e;
    };
    op.read = [&](const Answer& a, const std::string& details) {
        if (trim(a.body).empty()) {
            if (!read("{}")) throw std::logic_error("an empty answer must read as {}");
            return;
        }
        if (!read(a.body))
            throw AwsError(INVALID_RESPONSE,
                           where + " answered " + operation + " with something that is not JSON",
                           a.status, a.header("x-amzn-requestid"), details);
    };
    op.secrets = secrets();
    try {
        return transport_->call(op, deadline);
    } catch (const AwsError& e) {
        // Credentials renewed during the call are secrets too.
        throw redacted(e, secrets());
    }
}

}  // namespace zolt::aws
