#include "aws/sts.h"

#include <random>
#include <thread>

#include "aws/cancel.h"
#include "aws/clock_skew.h"
#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/http_call.h"
#include "aws/json_rpc.h"
#include "aws/query_protocol.h"
#include "aws/retry.h"

namespace zolt::aws {

namespace {

std::string header(const HttpAnswer& a, const char* name) {
    auto it = a.headers.find(name);
    return it == a.headers.end() ? "" : it->second;
}

}  // namespace

ResolvedCredentials assume_role(const Credentials& source, const AssumeRoleInput& input,
                                const std::string& region, const ClientConfig& config) {
    const std::string signing_region = region.empty() ? "us-east-1" : region;
    const char* global_override = std::getenv("AWS_ENDPOINT_URL_STS");
    const char* any_override = std::getenv("AWS_ENDPOINT_URL");
    Endpoint endpoint =
        region.empty() && !(global_override && *global_override) && !(any_override && *any_override)
            ? parse_endpoint("https://sts.amazonaws.com")
            : resolve_endpoint("sts", region);

    std::vector<std::pair<std::string, std::string>> fields = {
        {"Action", "AssumeRole"},
        {"Version", "2011-06-15"},
        {"RoleArn", input.role_arn},
        {"RoleSessionName", input.role_session_name},
    };
    if (input.duration_seconds)
        fields.emplace_back("DurationSeconds", std::to_string(*input.duration_seconds));
    if (!input.external_id.empty()) fields.emplace_back("ExternalId", input.external_id);
    if (!input.serial_number.empty()) {
        fields.emplace_back("SerialNumber", input.serial_number);
        fields.emplace_back("TokenCode", input.token_code);
    }
    const std::string body = form_encode(fields);
    const std::vector<std::string> secrets = {source.secret_access_key, source.session_token,
                                              input.token_code};
    std::mt19937_64 rng(std::random_device{}());
    bool resigned = false;

    for (int attempt = 1;; ++attempt) {
        HttpRequest request;
        request.method = "POST";
        request.path = endpoint.path;
        request.headers = {
            {"Host", endpoint.host},
            {"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
        };
        request.body = body;
        SigningParams params;
        params.region = signing_region;
        params.service = "sts";
        const auto local = std::chrono::system_clock::now();
        params.time = signing_time(local);
        sign_request(request, source, params);

        std::optional<AwsError> error;
        HttpAnswer answer;
        try {
            answer = http_exchange(endpoint, request, config.attempt_timeout);
        } catch (const AwsError& e) {
            error = e;
        }
        if (!error && answer.status >= 200 && answer.status < 300) {
            std::optional<XmlElement> doc = parse_xml(answer.body);
            auto text = [&](const char* member) -> std::string {
                if (!doc || doc->name != "AssumeRoleResponse") return "";
                return doc->text_at({"AssumeRoleResult", "Credentials", member}).value_or("");
            };
            ResolvedCredentials r;
            r.credentials = {text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken")};
            r.expiration = parse_iso8601(text("Expiration"));
            if (r.credentials.access_key_id.empty() || r.credentials.secret_access_key.empty() ||
                r.credentials.session_token.empty() || !r.expiration)
                throw AwsError("InvalidResponse",
                               std::string("the AssumeRole answer of ") + endpoint.url +
                                   (doc ? " lacks the credentials or their expiration"
                                        : " is cut off or not XML"),
                               answer.status, header(answer, "x-amzn-requestid"));
            r.source = "role " + input.role_arn;
            return r;
        }
        if (!error)
            error =
                parse_query_error(answer.status, answer.body, header(answer, "x-amzn-requestid"));
        error = AwsError(error->code(), redact(error->message(), secrets), error->http_status(),
                         error->request_id());
        if (!resigned && learn_clock_offset(*error, header(answer, "date"), local)) {
            resigned = true;
            --attempt;
            continue;
        }
        RetryClass cls = retry_class(error->http_status(), error->code());
        if (cls == RetryClass::None || attempt >= config.max_attempts) throw *error;
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        sleep_unless_cancelled(std::min(backoff_delay(attempt, uniform(rng)), config.max_backoff));
    }
}

}  // namespace zolt::aws
