#include "aws/sso.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "aws/credential_cache.h"
#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/iso8601.h"
#include "aws/json_error.h"
#include "aws/sigv4.h"
#include "aws/text.h"
#include "aws/transport.h"
#include "platform/clock.h"
#include "platform/platform.h"

namespace zolt::aws {

namespace {

std::string sha1_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool set(const char* name) {
    auto v = env(name);
    return v && !v->empty();
}

}  // namespace

std::string sso_cache_file(const SsoProfile& p) {
    return expand_home("~/.aws/sso/cache/") +
           sha1_hex(p.session_name.empty() ? p.start_url : p.session_name) + ".json";
}

ResolvedCredentials sso_credentials(const SsoProfile& p, std::chrono::system_clock::time_point now,
                                    const ClientConfig& config) {
    const std::string login = "; run: aws sso login --profile " + p.profile;
    const std::string who = "profile \"" + p.profile + "\": ";
    const std::string file = sso_cache_file(p);
    auto fail = [&](const std::string& why) {
        return AwsError(CREDENTIALS_ERROR, who + why + login);
    };

    std::ifstream in(platform::path_from_text(file), std::ios::binary);
    if (!in) throw fail("no SSO token in " + file);
    std::stringstream ss;
    ss << in.rdbuf();
    nlohmann::json cache = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!cache.is_object()) throw fail("the SSO token file " + file + " is not JSON");
    auto token_it = cache.find("accessToken");
    if (token_it == cache.end() || !token_it->is_string() || token_it->get<std::string>().empty())
        throw fail("the SSO token file " + file + " holds no accessToken");
    const std::string token = token_it->get<std::string>();
    auto expires_it = cache.find("expiresAt");
    std::string expires =
        expires_it != cache.end() && expires_it->is_string() ? expires_it->get<std::string>() : "";
    // Older CLIs wrote "2024-05-01T12:00:00UTC".
    if (expires.size() > 3 && expires.compare(expires.size() - 3, 3, "UTC") == 0)
        expires.replace(expires.size() - 3, 3, "Z");
    auto expires_at = parse_iso8601(expires);
    if (!expires_at) throw fail("the SSO token file " + file + " has no valid expiresAt");
    if (*expires_at <= now) throw fail("the SSO session has expired");

    Endpoint endpoint = resolve_endpoint("sso", p.sso_region);
    if (!set("AWS_ENDPOINT_URL_SSO") && !set("AWS_ENDPOINT_URL"))
        endpoint = parse_endpoint("https://portal.sso." + p.sso_region + ".amazonaws.com");
    Operation op;
    op.name = "GetRoleCredentials";
    op.method = "GET";
    op.path = "/federation/credentials";
    op.query = "account_id=" + uri_encode(p.account_id, false) +
               "&role_name=" + uri_encode(p.role_name, false);
    // The portal takes the token instead of a signature.
    op.headers = {{"x-amz-sso_bearer_token", token}, {"Accept", "application/json"}};
    op.secrets = {token};
    op.read_error = [&](const Answer& a) {
        AwsError e = parse_error_response(a.status, a.header("x-amzn-errortype"), a.body,
                                          a.header("x-amzn-requestid"));
        std::string text = who + "the SSO portal refused GetRoleCredentials for account " +
                           p.account_id + ", role " + p.role_name + ": " +
                           redact(e.message(), {token});
        if (e.code() == "UnauthorizedException") text += login;
        return AwsError(e.code(), text, e.http_status(), e.request_id())
            .set_origin("", redact(e.service_message(), {token}));
    };
    ResolvedCredentials r;
    op.read = [&](const Answer& a, const std::string&) {
        nlohmann::json j = nlohmann::json::parse(a.body, nullptr, false);
        const nlohmann::json* rc = nullptr;
        if (j.is_object())
            if (auto it = j.find("roleCredentials"); it != j.end() && it->is_object()) rc = &*it;
        auto text = [&](const char* key) -> std::string {
            if (!rc) return "";
            auto it = rc->find(key);
            return it != rc->end() && it->is_string() ? it->get<std::string>() : "";
        };
        r.credentials = {text("accessKeyId"), text("secretAccessKey"), text("sessionToken")};
        if (rc)
            if (auto it = rc->find("expiration"); it != rc->end() && it->is_number_integer())
                r.expiration = std::chrono::system_clock::time_point(
                    std::chrono::milliseconds(it->get<long long>()));
        if (r.credentials.access_key_id.empty() || r.credentials.secret_access_key.empty() ||
            !r.expiration)
            throw AwsError("InvalidResponse",
                           who + "the GetRoleCredentials answer of " + endpoint.url +
                               " holds no complete roleCredentials",
                           a.status, a.header("x-amzn-requestid"));
    };
    try {
        Transport transport("sso", "the SSO portal", p.sso_region, endpoint, config);
        transport.call(op);
    } catch (const AwsError& e) {
        // The portal's own refusals and unreadable answers already name the profile.
        if (e.http_status() != 0) throw;
        throw AwsError(e.code(), who + "GetRoleCredentials: " + e.message(), 0, e.request_id(),
                       e.details())
            .set_origin(e.operation(), e.service_message());
    }
    r.source = "SSO account " + p.account_id + " role " + p.role_name;
    return r;
}

ResolvedCredentials sso_profile_credentials(const ProfileFiles& f, const Profile& p,
                                            const ClientConfig& config) {
    const std::string who = quoted(p.name);
    SsoProfile s;
    s.profile = p.name;
    s.session_name = p.value("sso_session");
    s.account_id = p.value("sso_account_id");
    s.role_name = p.value("sso_role_name");
    if (!s.session_name.empty()) {
        const IniSection* session = section(f.conf.ini, "sso-session " + s.session_name);
        if (!session)
            throw AwsError(CREDENTIALS_ERROR, who + ": its sso_session \"" + s.session_name +
                                                  "\" has no [sso-session " + s.session_name +
                                                  "] section in " + f.conf.path);
        s.start_url = value_of(session, "sso_start_url");
        s.sso_region = value_of(session, "sso_region");
        for (const char* key : {"sso_start_url", "sso_region"}) {
            std::string own = p.value(key);
            if (!own.empty() && own != value_of(session, key))
                throw AwsError(CREDENTIALS_ERROR, who + ": its " + key + " differs from the " +
                                                      key + " of [sso-session " + s.session_name +
                                                      "]");
        }
    } else {
        s.start_url = p.value("sso_start_url");
        s.sso_region = p.value("sso_region");
    }
    std::string missing;
    for (auto [key, v] : {std::pair{"sso_start_url", &s.start_url},
                          {"sso_region", &s.sso_region},
                          {"sso_account_id", &s.account_id},
                          {"sso_role_name", &s.role_name}})
        if (v->empty()) missing += std::string(missing.empty() ? "" : ", ") + key;
    if (!missing.empty())
        throw AwsError(CREDENTIALS_ERROR, who + ": SSO settings without " + missing);
    const std::string key = "sso\n" + s.session_name + "\n" + s.start_url + "\n" + s.sso_region +
                            "\n" + s.account_id + "\n" + s.role_name;
    ResolvedCredentials r =
        cached_credentials(key, [&] { return sso_credentials(s, wall_now(), config); });
    r.source = "SSO account " + s.account_id + " role " + s.role_name + " of " + p.conf_where;
    return r;
}

}  // namespace zolt::aws
