// Pure parts of the protocol layer as tables: endpoints, error parsing, retry decisions, backoff,
// the retry quota, the DynamoDB attribute codecs, the query protocol's form and XML, clock skew.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "aws/clock_skew.h"
#include "aws/dynamodb.h"
#include "aws/endpoint.h"
#include "aws/error.h"
#include "aws/json_rpc.h"
#include "aws/query_protocol.h"
#include "aws/retry.h"
#include "support/peer.h"

using namespace zolt::aws;
using testing::HasSubstr;
using zolt::test::ScopedEnv;

namespace {

// One row of the endpoint table. A row either fills url, host and path or fills error_code, and
// the loop reads only the side that applies. The two env fields are the values in force while the
// row is resolved, with nullptr for a variable that plays no part in it.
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
         INVALID_ENDPOINT},
        {"lightsail", "eu-west-1", "ftp://host", nullptr, nullptr, nullptr, nullptr,
         INVALID_ENDPOINT},
        {"lightsail", "eu-west-1", "host:8080", nullptr, nullptr, nullptr, nullptr,
         INVALID_ENDPOINT},
        {"lightsail", "eu-west-1", "https://user:pw@host", nullptr, nullptr, nullptr, nullptr,
         INVALID_ENDPOINT},
        {"lightsail", "eu-west-1", "https://host/?q=1", nullptr, nullptr, nullptr, nullptr,
         INVALID_ENDPOINT},
        {"lightsail", "", nullptr, nullptr, nullptr, nullptr, nullptr, NO_REGION},
        {"lightsail", "eu-west-1.evil.com/x", nullptr, nullptr, nullptr, nullptr, nullptr,
         NO_REGION},
    };
    for (const auto& c : cases) {
        std::string upper = c.service;
        for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
        ScopedEnv mine(("AWS_ENDPOINT_URL_" + upper).c_str(), c.service_env);
        // Points the other service's variable at a host that no row expects, so a resolver that
        // reads the wrong suffix fails visibly. The choice between two names is enough because the
        // table uses only lightsail and dynamodb; a row for a third service needs another look
        // here.
        ScopedEnv other(
            upper == "LIGHTSAIL" ? "AWS_ENDPOINT_URL_DYNAMODB" : "AWS_ENDPOINT_URL_LIGHTSAIL",
            "http://wrong-service.example");
        ScopedEnv global("AWS_ENDPOINT_URL", c.global_env);
        // A null pointer cannot be turned into a std::string, so an absent value is traced as a
        // dash. An empty value prints as nothing and can still be told apart from it.
        SCOPED_TRACE(std::string(c.service) + " " + c.region + " " +
                     (c.service_env ? c.service_env : "-") + " " +
                     (c.global_env ? c.global_env : "-"));
        if (c.error_code) {
            try {
                resolve_endpoint(c.service, c.region);
                // Reached only when resolve_endpoint returned normally, which is the failure for a
                // row that expects an error.
                ADD_FAILURE() << "no error";
            } catch (const AwsError& e) {
                EXPECT_EQ(e.code(), c.error_code);
            }
            // The expected url, host and path are null in an error row, so the comparisons below
            // must not run for it.
            continue;
        }
        Endpoint e = resolve_endpoint(c.service, c.region);
        EXPECT_EQ(e.url, c.url);
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.path, c.path);
    }
}

// One error answer and what must be read from it. The header is the error type sent outside the
// body, and message is the expected text without the code in front, since what() adds that part
// separately.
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
    // Each occurrence of a listed secret is replaced, not just the first one.
    EXPECT_EQ(redact("key abcdSECRET and abcdSECRET, token tok123", {"abcdSECRET", "tok123", ""}),
              "key *** and ***, token ***");
    // A two-character entry is left in the text, as replacing it would blot out ordinary words.
    // The six characters of tok123 above are enough to be redacted, so the minimum length lies
    // between these two.
    EXPECT_EQ(redact("short ab", {"ab"}), "short ab");
}

// Input and expected class of one retry decision. Status 0 stands for a failure that has no HTTP
// answer behind it.
struct RetryCase {
    long status;
    const char* code;
    RetryClass expected;
};

// The code is judged before the status: SlowDown with 503 is throttling although a 503 is
// otherwise transient, and a 400 can be either class or none. The HttpError rows show what the
// status decides alone, with 502 and 504 retried but 429 and 501 not. A timeout has a class of its
// own because it costs more of the retry quota than a failed connection does.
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
        {0, CONNECTION_ERROR, RetryClass::Transient},
        {0, TIMEOUT_ERROR, RetryClass::Timeout},
        {0, TLS_ERROR, RetryClass::None},
        {0, NETWORK_ERROR, RetryClass::None},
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

// The second argument is the random share of the cap, and the cap doubles from 1000 ms with each
// attempt made until it meets 20000 ms. Attempt 5 gives 16000, and attempt 6 would give 32000 but
// stays at 20000. The row with 40 guards the doubling itself: 1000 times 2 to the 39th does not
// fit in 32 bits and must still end at the cap.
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
        // Leaves room for rounding down to whole milliseconds: 0.9999 of 1000 is 999.9, which may
        // come out as 999.
        EXPECT_GE(backoff_delay(r.attempts_made, 0.9999).count(), r.cap_ms * 999 / 1000);
        EXPECT_LE(backoff_delay(r.attempts_made, 7.0).count(), r.cap_ms);  // clamped
    }
    // The optional third argument lowers the ceiling: attempt 3 with the full share would wait
    // 4000 ms and is held to 50.
    EXPECT_EQ(backoff_delay(3, 1.0, std::chrono::milliseconds(50)).count(), 50);
    EXPECT_EQ(MAX_ATTEMPTS, 3);
}

// Follows the balance through one sequence, so each step depends on the ones before it. A
// throttling retry costs 5 and a timeout 10, which takes 500 to 495 and then to 485.
TEST(Retry, quota) {
    RetryQuota q;
    EXPECT_EQ(q.available(), 500);
    EXPECT_TRUE(q.acquire(RetryClass::Throttling));
    EXPECT_EQ(q.available(), 495);
    EXPECT_TRUE(q.acquire(RetryClass::Timeout));
    EXPECT_EQ(q.available(), 485);
    // last_cost() still holds the 10 of the timeout, the latest acquire, so a retry that succeeds
    // gives back exactly what it took.
    q.release(q.last_cost());
    EXPECT_EQ(q.available(), 495);
    // Releasing a cost of 0 still earns one unit, so calls that needed no retry slowly refill the
    // quota.
    q.release(0);
    EXPECT_EQ(q.available(), 496);
    // 496 plus 200 would pass the starting balance; the refill stops at 500.
    for (int i = 0; i < 200; ++i) q.release(0);
    EXPECT_EQ(q.available(), 500);
    // The loop ends only because acquire refuses once the balance is too low. At 5 for each
    // transient retry, 500 units grant exactly 100 of them, and the refused call leaves the
    // balance at 0 instead of taking it below.
    int granted = 0;
    while (q.acquire(RetryClass::Transient)) ++granted;
    EXPECT_EQ(granted, 100);
    EXPECT_EQ(q.available(), 0);
}

// DynamoDB carries numbers as decimal text inside the N attribute. Both ends of the 64-bit range
// must survive the round trip exactly, which a detour through a double would break.
TEST(DynamoDbCodec, encode_and_decode) {
    EXPECT_EQ(attr_string("a b"), nlohmann::json({{"S", "a b"}}));
    EXPECT_EQ(attr_number(-42), nlohmann::json({{"N", "-42"}}));
    EXPECT_EQ(decode_string(attr_string("x")), "x");
    EXPECT_EQ(decode_integer(attr_number(INT64_MIN)), INT64_MIN);
    EXPECT_EQ(decode_integer(attr_number(INT64_MAX)), INT64_MAX);
    // A single leading plus sign is accepted on decoding, although attr_number writes none for
    // positive values in the usual form.
    EXPECT_EQ(decode_integer(nlohmann::json({{"N", "+7"}})), 7);

    // Values that must decode to nothing instead of throwing or yielding a partial number. They
    // cover JSON of the wrong shape, a bare JSON number where N needs text, fractions and
    // exponents, lone or doubled signs, leading space, and twenty nines, which exceed the 64-bit
    // range.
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
        // No row holds a text S at present, so decode_string is checked for all of them; the guard
        // lets a later row carry a valid string that is bad only as an integer. The order of the
        // tests matters, because indexing a const json object with a key it lacks is not allowed.
        if (!(v.is_object() && v.contains("S") && v["S"].is_string())) {
            EXPECT_EQ(decode_string(v), std::nullopt) << v.dump();
        }
    }
    // A well-formed attribute of the other type is refused as well: the text "1" is not taken for
    // a number, nor the number for text.
    EXPECT_EQ(decode_string({{"N", "1"}}), std::nullopt);
    EXPECT_EQ(decode_integer({{"S", "1"}}), std::nullopt);
}

// Reserved characters in a value are percent-encoded with upper-case digits, so the = and + in the
// session name cannot be read as form syntax. A space becomes %20 and not a plus, and the tilde
// stays as it is.
TEST(QueryProtocol, form_encoding) {
    EXPECT_EQ(form_encode({{"Action", "AssumeRole"},
                           {"RoleArn", "arn:aws:iam::1:role/a b"},
                           {"RoleSessionName", "ana@x+y=z,~"}}),
              "Action=AssumeRole&RoleArn=arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fa%20b&"
              "RoleSessionName=ana%40x%2By%3Dz%2C~");
}

// Element names lose their namespace prefix, so sts:Top is found as Top. Text is trimmed at both
// ends and its references are decoded to UTF-8: 233 becomes the bytes c3 a9 and hex 263a becomes
// e2 98 ba. CDATA is taken literally, which is why its &amp; is still there in the result.
TEST(QueryProtocol, xml_reader) {
    auto doc = parse_xml(
        "<?xml version=\"1.0\"?>\n<!-- before -->\n<sts:Top xmlns:sts=\"urn:x\" a='1' b=\"2\">"
        "<A>  x &amp; y &lt;&gt;&quot;&apos; &#233;&#x263a; </A><B/><B><C><![CDATA[<raw>&amp;]]>"
        "</C></B><!-- inside --></sts:Top>\n");
    // Must be the fatal form, since the lines below dereference doc.
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->name, "Top");
    EXPECT_EQ(doc->text_at({"A"}), "x & y <>\"' \xc3\xa9\xe2\x98\xba");
    // A and the two B elements; the comment inside Top is no child.
    EXPECT_EQ(doc->children.size(), 3u);
    EXPECT_EQ(doc->text_at({"B"}), "");  // the first B
    // A path follows the first match at each step and does not go back. The first B is empty, so C
    // is not found even though the second B has one. A missing element gives nullopt, whereas an
    // empty one gives an empty string.
    EXPECT_EQ(doc->text_at({"B", "C"}), std::nullopt);
    EXPECT_EQ(doc->children[2].text_at({"C"}), "<raw>&amp;");
    EXPECT_EQ(doc->text_at({"Missing"}), std::nullopt);

    std::string deep, deeper;
    // Each pass wraps the text in one more element, which leaves 64 levels. That is the deepest
    // nesting the parser accepts, and the 65th level below is refused.
    for (int i = 0; i < 64; ++i) deep = "<a>" + deep + "</a>";
    EXPECT_TRUE(parse_xml(deep));
    EXPECT_FALSE(parse_xml("<a>" + deep + "</a>"));
    // Anything not well-formed gives no document at all, never a partial one. The last entry is
    // why this matters: an AssumeRole answer cut off inside the access key must not be read as
    // credentials. The list also refuses any DOCTYPE, a second root or text after the root,
    // references to NUL, to a surrogate or beyond 10FFFF, and names with an empty part beside the
    // colon.
    for (const char* bad : {"",
                            "text",
                            "<a>",
                            "<a></b>",
                            "<a><b></a></b>",
                            "<a>&bogus;</a>",
                            "<a>&#0;</a>",
                            "<a>&#xD800;</a>",
                            "<a>&#x110000;</a>",
                            "<a></a><b/>",
                            "<a></a>tail",
                            "<!DOCTYPE a><a/>",
                            "<a><!DOCTYPE x></a>",
                            "<a x=1/>",
                            "<a x='1/>",
                            "<1a/>",
                            "<p:/>",
                            "<a></a:>",
                            "<a><![CDATA[open</a>",
                            "<a><!-- open</a>",
                            "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>AS"})
        EXPECT_FALSE(parse_xml(bad)) << bad;
}

// With no id passed as the third argument, the request id comes from the body's RequestId.
TEST(QueryProtocol, error_answers) {
    AwsError e = parse_query_error(
        403,
        "<ErrorResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><Error><Type>Sender"
        "</Type><Code>AccessDenied</Code><Message>User: u is not authorized</Message></Error>"
        "<RequestId>body-id</RequestId></ErrorResponse>",
        "");
    EXPECT_EQ(e.code(), "AccessDenied");
    EXPECT_EQ(e.message(), "User: u is not authorized");
    EXPECT_EQ(e.http_status(), 403);
    EXPECT_EQ(e.request_id(), "body-id");
    // The body has no RequestId here, so the id handed in from the response header is used.
    EXPECT_EQ(parse_query_error(400,
                                "<ErrorResponse><Error><Code>Throttling</Code></Error>"
                                "</ErrorResponse>",
                                "header-id")
                  .request_id(),
              "header-id");
    // Some answers wrap the error in an Errors list; code, message and request id must be found in
    // that layout too.
    AwsError listed = parse_query_error(
        400,
        "<ErrorResponse><Errors><Error><Code>ExpiredToken</Code><Message>gone</Message></Error>"
        "</Errors><RequestId>list-id</RequestId></ErrorResponse>",
        "");
    EXPECT_EQ(listed.code(), "ExpiredToken");
    EXPECT_EQ(listed.message(), "gone");
    EXPECT_EQ(listed.request_id(), "list-id");
    // The html element is left open, so this is not well-formed XML. The parser's refusal must
    // still end in a usable HttpError that names the status.
    AwsError html = parse_query_error(502, "<html><body>Bad\nGateway</body>", "");
    EXPECT_EQ(html.code(), "HttpError");
    EXPECT_THAT(html.message(), HasSubstr("HTTP 502"));
    EXPECT_THAT(html.message(), HasSubstr("Bad Gateway"));
    // Well-formed XML without an error element falls back to the same code.
    EXPECT_EQ(parse_query_error(500, "<Other/>", "").code(), "HttpError");

    // The awsJson errors keep the request id too.
    EXPECT_EQ(parse_error_response(400, "AccessDeniedException", "{}", "id-1").request_id(),
              "id-1");
    EXPECT_EQ(parse_error_response(503, "", "<html>", "id-2").request_id(), "id-2");
}

// Only the fixed form with a four-digit year and GMT is read.
TEST(ClockSkew, http_dates) {
    EXPECT_EQ(parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"),
              std::chrono::system_clock::from_time_t(784111777));
    // The epoch itself is a valid result and must stay distinct from a failed parse, which yields
    // an empty value.
    EXPECT_EQ(parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"),
              std::chrono::system_clock::from_time_t(0));
    // A missing or different zone, the older form with dashes, an unknown month, hour 25 and
    // trailing text are each refused. A date misread here would end up as a wrong clock offset.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"})
        EXPECT_FALSE(parse_http_date(bad)) << bad;
}

// Three codes mean skew by themselves. The two signature codes also cover a wrong key, so they
// count only when the message says that the signature expired or is not yet current. The same
// words under AccessDeniedException do not count.
TEST(ClockSkew, which_errors_mean_the_clock) {
    // A table of test data: rows of the same shape, one per refusal.
    struct Case {
        const char* code;
        const char* message;
        bool skew;
    };
    const Case cases[] = {
        {"RequestTimeTooSkewed",
         "The difference between the request time and the current time "
         "is too large.",
         true},
        {"RequestExpired", "Request has expired.", true},
        {"RequestInTheFuture", "Request is not yet valid.", true},
        {"InvalidSignatureException",
         "Signature expired: 20130524T000000Z is now earlier than "
         "20130524T000500Z (20130524T001000Z - 5 min.)",
         true},
        {"InvalidSignatureException",
         "Signature not yet current: 20130524T002000Z is still "
         "later than 20130524T001500Z",
         true},
        {"SignatureDoesNotMatch", "Signature expired: 20240101T000000Z is now earlier than ...",
         true},
        {"InvalidSignatureException",
         "The request signature we calculated does not match the "
         "signature you provided.",
         false},
        {"AccessDeniedException", "Signature expired", false},
        {"ThrottlingException", "Rate exceeded", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_clock_skew_error(AwsError(c.code, c.message, 400)), c.skew) << c.message;

    // This is 12 January 1970, 13:46:40 GMT: eleven days are 950400 seconds, and the remaining
    // 49600 are 13 h 46 min 40 s. The server dates below are measured against it.
    const auto local = std::chrono::system_clock::from_time_t(1'000'000);
    // The offset outlives the call that sets it, so the test starts from zero and puts zero back
    // at the end; otherwise later tests would sign with a shifted time.
    set_clock_offset(std::chrono::seconds(0));
    const AwsError skewed("RequestTimeTooSkewed", "too large", 403);
    EXPECT_FALSE(learn_clock_offset(AwsError("AccessDenied", "no", 403),
                                    "Mon, 12 Jan 1970 13:46:40 GMT", local));
    EXPECT_FALSE(learn_clock_offset(skewed, "not a date", local));
    // Ten seconds are too little to explain the refusal, so nothing is learned. This call and the
    // two before it must leave the offset untouched.
    EXPECT_FALSE(learn_clock_offset(skewed, "Mon, 12 Jan 1970 13:46:50 GMT", local));  // +10 s
    EXPECT_EQ(clock_offset(), std::chrono::seconds(0));
    // The server is at 14:06:40, 1200 seconds ahead of local. The result true tells the caller
    // that the offset changed and that signing again makes sense.
    EXPECT_TRUE(learn_clock_offset(skewed, "Mon, 12 Jan 1970 14:06:40 GMT", local));  // +20 min
    EXPECT_EQ(clock_offset(), std::chrono::seconds(1200));
    // The learned offset is added to the local time. The next call therefore compares the server's
    // 14:06:41 with 14:06:40 and finds one second of difference; compared with the bare local time
    // it would look like twenty minutes again and invite another useless retry.
    EXPECT_EQ(signing_time(local), local + std::chrono::seconds(1200));
    // Already covered by the offset: signing again would not help.
    EXPECT_FALSE(learn_clock_offset(skewed, "Mon, 12 Jan 1970 14:06:41 GMT", local));
    set_clock_offset(std::chrono::seconds(0));
}

}  // namespace
