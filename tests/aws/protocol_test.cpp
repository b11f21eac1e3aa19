// Pure parts of the protocol layer as tables: endpoints, error parsing, retry decisions, backoff,
// the retry quota, the DynamoDB attribute codecs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/dynamodb.h"
#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/json_rpc.h"
#include "aws/retry.h"
#include "support/peer.h"

using namespace zolt::aws;
using testing::HasSubstr;
using zolt::test::ScopedEnv;

namespace {

struct EndpointCase {
    const char* service;
    const char* region;
    const char* service_env;  // AWS_ENDPOINT_URL_<SERVICE>
    const char* global_env;   // AWS_ENDPOINT_URL
    const char* url;          // expected, or nullptr for an error
    const char* host;
    const char* path;
    const char* error_code;
};

TEST(Endpoints, table) {
    const EndpointCase cases[] = {
        {"lightsail", "eu-central-1", nullptr, nullptr,
         "https://lightsail.eu-central-1.amazonaws.com/", "lightsail.eu-central-1.amazonaws.com",
         "/", nullptr},
        {"dynamodb", "us-east-1", nullptr, nullptr, "https://dynamodb.us-east-1.amazonaws.com/",
         "dynamodb.us-east-1.amazonaws.com", "/", nullptr},
        {"lightsail", "eu-west-1", "http://127.0.0.1:8080", "https://global.example",
         "http://127.0.0.1:8080/", "127.0.0.1:8080", "/", nullptr},
        {"dynamodb", "eu-west-1", nullptr, "https://Global.Example:443/base/",
         "https://global.example/base/", "global.example", "/base/", nullptr},
        {"dynamodb", "eu-west-1", "", "http://localhost:80", "http://localhost/", "localhost", "/",
         nullptr},
        {"lightsail", "eu-west-1", "https://[::1]:8443", nullptr, "https://[::1]:8443/",
         "[::1]:8443", "/", nullptr},
        {"lightsail", "eu-west-1", "https://host:443x", nullptr, nullptr, nullptr, nullptr,
         kInvalidEndpoint},
        {"lightsail", "eu-west-1", "ftp://host", nullptr, nullptr, nullptr, nullptr,
         kInvalidEndpoint},
        {"lightsail", "eu-west-1", "host:8080", nullptr, nullptr, nullptr, nullptr,
         kInvalidEndpoint},
        {"lightsail", "eu-west-1", "https://user:pw@host", nullptr, nullptr, nullptr, nullptr,
         kInvalidEndpoint},
        {"lightsail", "eu-west-1", "https://host/?q=1", nullptr, nullptr, nullptr, nullptr,
         kInvalidEndpoint},
        {"lightsail", "", nullptr, nullptr, nullptr, nullptr, nullptr, kNoRegion},
        {"lightsail", "eu-west-1.evil.com/x", nullptr, nullptr, nullptr, nullptr, nullptr,
         kNoRegion},
    };
    for (const auto& c : cases) {
        std::string upper = c.service;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
        ScopedEnv mine(("AWS_ENDPOINT_URL_" + upper).c_str(), c.service_env);
        ScopedEnv other(
            upper == "LIGHTSAIL" ? "AWS_ENDPOINT_URL_DYNAMODB" : "AWS_ENDPOINT_URL_LIGHTSAIL",
            "http://wrong-service.example");
        ScopedEnv global("AWS_ENDPOINT_URL", c.global_env);
        SCOPED_TRACE(std::string(c.service) + " " + c.region + " " +
                     (c.service_env ? c.service_env : "-") + " " +
                     (c.global_env ? c.global_env : "-"));
        if (c.error_code) {
            try {
                resolve_endpoint(c.service, c.region);
                ADD_FAILURE() << "no error";
            } catch (const AwsError& e) {
                EXPECT_EQ(e.code(), c.error_code);
            }
            continue;
        }
        Endpoint e = resolve_endpoint(c.service, c.region);
        EXPECT_EQ(e.url, c.url);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.path, c.path);
    }
}

struct ErrorCase {
    long status;
    const char* header;
    const char* body;
    const char* code;
    const char* message;
};

TEST(ErrorParsing, table) {
    const ErrorCase cases[] = {
        {400, "", R"({"__type":"com.amazonaws.dynamodb.v20120810#ResourceNotFoundException",
                       "message":"Requested resource not found"})",
         "ResourceNotFoundException", "Requested resource not found"},
        {400, "", R"({"__type":"NotFoundException","message":"The Instance does not exist"})",
         "NotFoundException", "The Instance does not exist"},
        {400, "", R"({"__type":"ThrottlingException","Message":"Rate exceeded"})",
         "ThrottlingException", "Rate exceeded"},
        {400, "InvalidInputException:http://internal.amazon.com/coral/",
         R"({"__type":"Other","message":"bad input"})", "InvalidInputException", "bad input"},
        {400, "", R"({"__type":"aws.protocoltests#FooError:http://internal/","message":"x"})",
         "FooError", "x"},
        {400, "", R"({"code":"AccessDeniedException","errorMessage":"no"})",
         "AccessDeniedException", "no"},
        {403, "", R"({"__type":"UnrecognizedClientException"})", "UnrecognizedClientException",
         "no message (HTTP 403 Forbidden)"},
        {503, "", "", "HttpError",
         "the service answered HTTP 503 Service Unavailable without an error code"},
        {502, "", "<html>\n<body>Bad   Gateway</body></html>", "HttpError",
         "the service answered HTTP 502 Bad Gateway without an error code: "
         "<html> <body>Bad Gateway</body></html>"},
        {418, "", R"({"message":"I'm a teapot"})", "HttpError",
         "the service answered HTTP 418 without an error code: I'm a teapot"},
        {400, "", R"(["not", "an", "object"])", "HttpError",
         "the service answered HTTP 400 Bad Request without an error code: "
         "[\"not\", \"an\", \"object\"]"},
        {400, "", R"({"__type": 12, "message": {"nested": true}})", "HttpError",
         "the service answered HTTP 400 Bad Request without an error code"},
    };
    for (const auto& c : cases) {
        AwsError e = parse_error_response(c.status, c.header, c.body);
        EXPECT_EQ(e.code(), c.code) << c.body;
        EXPECT_EQ(e.message(), c.message) << c.body;
        EXPECT_EQ(e.http_status(), c.status);
        // A code of the transport's own (HttpError) means nothing to a user and is left out.
        EXPECT_EQ(std::string(e.what()),
                  is_own_code(c.code) ? c.message : std::string(c.code) + ": " + c.message);
    }
}

TEST(ErrorParsing, redaction) {
    EXPECT_EQ(redact("key abcdSECRET and abcdSECRET, token tok123", {"abcdSECRET", "tok123", ""}),
              "key *** and ***, token ***");
    EXPECT_EQ(redact("short ab", {"ab"}), "short ab");
}

struct RetryCase {
    long status;
    const char* code;
    RetryClass expected;
};

TEST(Retry, decision_table) {
    const RetryCase cases[] = {
        // Throttling, decided by the code whatever the status (Lightsail answers 400).
        {400, "ThrottlingException", RetryClass::Throttling},
        {400, "Throttling", RetryClass::Throttling},
        {400, "ThrottledException", RetryClass::Throttling},
        {400, "RequestThrottledException", RetryClass::Throttling},
        {429, "TooManyRequestsException", RetryClass::Throttling},
        {400, "ProvisionedThroughputExceededException", RetryClass::Throttling},
        {400, "TransactionInProgressException", RetryClass::Throttling},
        {503, "RequestLimitExceeded", RetryClass::Throttling},
        {400, "BandwidthLimitExceeded", RetryClass::Throttling},
        {400, "LimitExceededException", RetryClass::Throttling},
        {400, "RequestThrottled", RetryClass::Throttling},
        {503, "SlowDown", RetryClass::Throttling},
        {400, "PriorRequestNotComplete", RetryClass::Throttling},
        {400, "EC2ThrottledException", RetryClass::Throttling},
        // Transient codes and statuses.
        {400, "RequestTimeout", RetryClass::Transient},
        {400, "RequestTimeoutException", RetryClass::Transient},
        {500, "InternalError", RetryClass::Transient},
        {500, "InternalFailure", RetryClass::Transient},
        {500, "InternalServerError", RetryClass::Transient},
        {502, "HttpError", RetryClass::Transient},
        {503, "ServiceUnavailable", RetryClass::Transient},
        {504, "HttpError", RetryClass::Transient},
        // Transport failures of our own.
        {0, kConnectionError, RetryClass::Transient},
        {0, kTimeoutError, RetryClass::Timeout},
        {0, kTlsError, RetryClass::None},
        {0, kNetworkError, RetryClass::None},
        // Everything else.
        {400, "ValidationException", RetryClass::None},
        {400, "NotFoundException", RetryClass::None},
        {400, "InvalidSignatureException", RetryClass::None},
        {400, "ConditionalCheckFailedException", RetryClass::None},
        {403, "AccessDeniedException", RetryClass::None},
        {429, "HttpError", RetryClass::None},
        {501, "HttpError", RetryClass::None},
        {400, "throttlingexception", RetryClass::None},  // codes are case-sensitive
        {0, "NoCredentials", RetryClass::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(retry_class(c.status, c.code), c.expected) << c.status << " " << c.code;
}

TEST(Retry, backoff_bounds_table) {
    struct Row {
        int attempts_made;
        long cap_ms;
    };
    const Row rows[] = {{1, 1000},  {2, 2000},  {3, 4000},  {4, 8000},
                        {5, 16000}, {6, 20000}, {7, 20000}, {40, 20000}};
    for (const auto& r : rows) {
        EXPECT_EQ(backoff_delay(r.attempts_made, 0.0).count(), 0);
        EXPECT_EQ(backoff_delay(r.attempts_made, 0.5).count(), r.cap_ms / 2);
        EXPECT_LE(backoff_delay(r.attempts_made, 0.9999).count(), r.cap_ms);
        EXPECT_GE(backoff_delay(r.attempts_made, 0.9999).count(), r.cap_ms * 999 / 1000);
        EXPECT_LE(backoff_delay(r.attempts_made, 7.0).count(), r.cap_ms);  // clamped
    }
    EXPECT_EQ(backoff_delay(3, 1.0, std::chrono::milliseconds(50)).count(), 50);
    EXPECT_EQ(kMaxAttempts, 3);
}

TEST(Retry, quota) {
    RetryQuota q;
    EXPECT_EQ(q.available(), 500);
    EXPECT_TRUE(q.acquire(RetryClass::Throttling));
    EXPECT_EQ(q.available(), 495);
    EXPECT_TRUE(q.acquire(RetryClass::Timeout));
    EXPECT_EQ(q.available(), 485);
    q.release(q.last_cost());
    EXPECT_EQ(q.available(), 495);
    q.release(0);
    EXPECT_EQ(q.available(), 496);
    for (int i = 0; i < 200; ++i) q.release(0);
    EXPECT_EQ(q.available(), 500);
    int granted = 0;
    while (q.acquire(RetryClass::Transient)) ++granted;
    EXPECT_EQ(granted, 100);
    EXPECT_EQ(q.available(), 0);
}

TEST(DynamoDbCodec, encode_and_decode) {
    EXPECT_EQ(attr_string("a b"), nlohmann::json({{"S", "a b"}}));
    EXPECT_EQ(attr_number(-42), nlohmann::json({{"N", "-42"}}));
    EXPECT_EQ(decode_string(attr_string("x")), "x");
    EXPECT_EQ(decode_integer(attr_number(INT64_MIN)), INT64_MIN);
    EXPECT_EQ(decode_integer(attr_number(INT64_MAX)), INT64_MAX);
    EXPECT_EQ(decode_integer(nlohmann::json({{"N", "+7"}})), 7);

    const nlohmann::json bad[] = {
        nullptr,
        5,
        "S",
        nlohmann::json::array({"S", "x"}),
        nlohmann::json::object(),
        {{"S", 5}},
        {{"N", 5}},
        {{"N", "1.5"}},
        {{"N", "1e3"}},
        {{"N", ""}},
        {{"N", "-"}},
        {{"N", "+-1"}},
        {{"N", " 1"}},
        {{"N", "99999999999999999999"}},
        {{"S", nullptr}},
        {{"B", "AAAA"}},
        {{"NULL", true}},
    };
    for (const auto& v : bad) {
        EXPECT_EQ(decode_integer(v), std::nullopt) << v.dump();
        if (!(v.is_object() && v.contains("S") && v["S"].is_string())) {
            EXPECT_EQ(decode_string(v), std::nullopt) << v.dump();
        }
    }
    EXPECT_EQ(decode_string({{"N", "1"}}), std::nullopt);
    EXPECT_EQ(decode_integer({{"S", "1"}}), std::nullopt);
}

}  // namespace
