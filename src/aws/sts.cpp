/*
 * Obtains temporary role credentials by posting one signed, form-encoded AssumeRole and reading
 * the XML that comes back. assume_role picks the endpoint and signing region, fills the form, and
 * hands a Transport an Operation whose callbacks supply the source credentials and read both kinds
 * of answer. Those callbacks refer to the arguments and to locals, so the operation must not
 * outlive the call. The result is filled by op.read while Transport::call runs.
 */
#include "aws/sts.h"

#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/iso8601.h"
#include "aws/query_protocol.h"
#include "aws/text.h"
#include "aws/transport.h"

namespace zolt::aws {

namespace {

// A variable set to "" counts as not set, so it does not keep a call without a region from the
// global endpoint.
bool set(const char* name) {
    auto v = env(name);
    return v && !v->empty();
}

}  // namespace

ResolvedCredentials assume_role(const Credentials& source, const AssumeRoleInput& input,
                                const std::string& region, const ClientConfig& config) {
    // A signature needs a region even at the global endpoint, hence the stand-by us-east-1.
    const std::string signing_region = region.empty() ? "us-east-1" : region;
    Endpoint endpoint = region.empty() && !set("AWS_ENDPOINT_URL_STS") && !set("AWS_ENDPOINT_URL")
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
    // The code goes out only together with the device; a token_code without serial_number is
    // dropped.
    if (!input.serial_number.empty()) {
        fields.emplace_back("SerialNumber", input.serial_number);
        fields.emplace_back("TokenCode", input.token_code);
    }

    Operation op;
    op.name = "AssumeRole";
    op.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    op.body = form_encode(fields);
    op.credentials = [&source]() -> const Credentials& { return source; };
    // An unused token or code is an empty string here, which redact skips.
    op.secrets = {source.secret_access_key, source.session_token, input.token_code};
    op.read_error = [](const Answer& a) {
        return parse_query_error(a.status, a.body, a.header("x-amzn-requestid"));
    };
    ResolvedCredentials r;
    op.read = [&](const Answer& a, const std::string&) {
        std::optional<XmlElement> doc = parse_xml(a.body);
        // No XML, another root element and an absent member all give "", so the single check below
        // catches each of them.
        auto text = [&](const char* member) -> std::string {
            if (!doc || doc->name != "AssumeRoleResponse") return "";
            return doc->text_at({"AssumeRoleResult", "Credentials", member}).value_or("");
        };
        r.credentials = {text("AccessKeyId"), text("SecretAccessKey"), text("SessionToken")};
        r.expiration = parse_iso8601(text("Expiration"));
        if (r.credentials.access_key_id.empty() || r.credentials.secret_access_key.empty() ||
            r.credentials.session_token.empty() || !r.expiration)
            throw AwsError(
                "InvalidResponse",
                std::string("the AssumeRole answer of ") + endpoint.url +
                    (doc ? " lacks the credentials or their expiration" : " is cut off or not XML"),
                a.status, a.header("x-amzn-requestid"));
    };
    Transport transport("sts", "STS", signing_region, endpoint, config);
    transport.call(op);
    r.source = "role " + input.role_arn;
    return r;
}

}  // namespace zolt::aws
