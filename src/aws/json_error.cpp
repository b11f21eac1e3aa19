#include "aws/json_error.h"

#include <nlohmann/json.hpp>

#include "aws/text.h"
#include "aws/transport.h"

namespace zolt::aws {

namespace {

std::string sanitize_code(std::string code) {
    size_t colon = code.find(':');
    if (colon != std::string::npos) code = code.substr(0, colon);
    size_t hash = code.rfind('#');  // "ns#Code": a namespace may hold "#" itself
    if (hash != std::string::npos) code = code.substr(hash + 1);
    return std::string(trim(code));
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

    const std::string status = status_line(http_status);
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
    const std::string sent = message;
    if (message.empty()) message = "no message (" + status + ")";
    return AwsError(code, message, http_status, request_id).set_origin("", sent);
}

}  // namespace zolt::aws
