/*
 * Checks how an answer body from the address service becomes an address or an error text, without
 * any network. The body has to be one JSON object whose "ip" member is text holding a plain IPv4
 * address; anything else throws a runtime_error that says what was wrong. The bodies that fail are
 * kept in a table next to the words their error must contain.
 */
#include "firewall/public_ip.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using zolt::parse_public_ip_answer;

TEST(ParsePublicIpAnswer, ReturnsTheIpMemberUnchanged) {
    EXPECT_EQ(parse_public_ip_answer(R"({"ip": "203.0.113.7"})"), "203.0.113.7");
    EXPECT_EQ(parse_public_ip_answer(" \n{\"country\": \"SG\", \"ip\":\"0.0.0.0\"}\r\n"),
              "0.0.0.0");
}

TEST(ParsePublicIpAnswer, RefusesAnythingElseWithAClearText) {
    // The rows go from the outside in: no body, no valid JSON, the wrong JSON type, no "ip" with
    // exactly that spelling, an "ip" of another type, and last a text that is not four plain
    // numbers from 0 to 255.
    const struct {
        const char* body;
        const char* says;
    } cases[] = {
        {"", "with nothing"},
        {"203.0.113.7", "other than JSON"},
        {"<html><body>502 Bad Gateway</body></html>", "other than JSON"},
        {R"({"ip": "203.0.113.7")", "other than JSON"},
        {R"({"ip": "203.0.113.7"} {})", "other than JSON"},
        {R"(["203.0.113.7"])", "array, not an object"},
        {"42", "number, not an object"},
        {R"("203.0.113.7")", "string, not an object"},
        {"null", "null, not an object"},
        {"{}", "without an \"ip\""},
        {R"({"IP": "203.0.113.7"})", "without an \"ip\""},
        {R"({"ip": 3405803783})", "number, not text"},
        {R"({"ip": null})", "null, not text"},
        {R"({"ip": ["203.0.113.7"]})", "array, not text"},
        {R"({"ip": "2001:db8::1"})", "\"2001:db8::1\", which is not an IPv4"},
        {R"({"ip": "010.1.1.1"})", "not an IPv4"},
        {R"({"ip": "1.2.3.256"})", "not an IPv4"},
        {R"({"ip": "1.2.3"})", "not an IPv4"},
        {R"({"ip": " 203.0.113.7"})", "not an IPv4"},
        {R"({"ip": "203.0.113.7/32"})", "not an IPv4"},
    };
    for (const auto& c : cases) {
        try {
            parse_public_ip_answer(c.body);
            ADD_FAILURE() << "accepted " << c.body;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            // rfind() with position 0 can match only at the start, so this checks the prefix.
            EXPECT_EQ(text.rfind("the address service answered ", 0), 0u) << text;
            EXPECT_NE(text.find(c.says), std::string::npos) << c.body << " -> " << text;
        }
    }
}

TEST(ParsePublicIpAnswer, KeepsEchoedJunkShortAndPrintable) {
    // Over 5000 characters with a control byte and a newline go in. The error may quote them only
    // cut down, under 200 characters in all, and with each character in the printable ASCII range
    // 0x20 to 0x7e.
    const std::string page = "<html>\x01\n" + std::string(5000, 'x') + "</html>";
    try {
        parse_public_ip_answer(page);
        FAIL() << "accepted an HTML page";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_LT(text.size(), 200u);
        for (unsigned char ch : text) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << text;
    }
}

}  // namespace
