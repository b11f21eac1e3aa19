// The AWS SigV4 header-signing suite (one test per case folder) and the signer's building blocks.
#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "aws/iso8601.h"

namespace fs = std::filesystem;
using namespace zolt::aws;

namespace {

// ZOLT_SIGV4_CASES, else the copy of the suite in the source tree.
fs::path cases_dir() {
    // A variable that is set but empty counts as unset: *d is then the terminating zero and the
    // source tree copy is used.
    if (const char* d = std::getenv("ZOLT_SIGV4_CASES"); d && *d) return d;
    return fs::path(ZOLT_SOURCE_DIR) / "tests/aws/sigv4_cases";
}

std::vector<std::string> case_names() {
    std::vector<std::string> names;
    // With an error code, a missing directory gives an empty range instead of an exception. That
    // matters because the names are collected while the tests are registered, outside a test body
    // that could report it.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(cases_dir(), ec))
        if (entry.is_directory() && fs::exists(entry.path() / "request.txt"))
            names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting keeps the order of the generated tests the same
    // on every machine.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read(const fs::path& p) {
    // Binary mode keeps the bytes as they are, which the comparisons need. A file that cannot be
    // opened reads as an empty string, without an error here.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// request.txt: "METHOD target HTTP/1.1", header lines (indented ones continue the previous
// header), a blank line, the body.
HttpRequest parse_request(const std::string& text) {
    HttpRequest r;
    // Without a blank line the position is npos: substr then takes the whole text as the head, and
    // the body stays empty.
    size_t head_end = text.find("\n\n");
    std::string head = text.substr(0, head_end);
    if (head_end != std::string::npos) r.body = text.substr(head_end + 2);
    std::istringstream in(head);
    std::string line;
    std::getline(in, line);
    // Takes the first and the last space because the target may hold spaces itself. For "GET /a b
    // HTTP/1.1" they are at 3 and 8, so the target is the 4 characters from 4 on, "/a b".
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    r.method = line.substr(0, first);
    std::string target = line.substr(first + 1, last - first - 1);
    size_t q = target.find('?');
    // The path is kept as written, neither decoded nor normalized, since that work belongs to the
    // signer under test. The question mark goes into neither part.
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    while (std::getline(in, line)) {
        // A continuation keeps its newline and indentation, so the signer gets the folded value
        // raw and has to tidy it. The check for an empty list guards back(), which is undefined on
        // an empty vector.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !r.headers.empty()) {
            r.headers.back().second += "\n" + line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Repeated names become separate entries in file order, and spaces after the colon stay in
        // the value.
        r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return r;
}

// Returns the text after the colon of the first line that starts with the name; rfind with
// position 0 is a prefix test. The match is case-sensitive, and an absent header gives an empty
// string.
std::string header_line(const std::string& signed_request, const std::string& name) {
    std::istringstream in(signed_request);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    return "";
}

// Gives an empty string for an absent header, as header_line does, so a case without a session
// token compares equal on both sides.
std::string value_of(const HttpRequest& r, const std::string& name) {
    for (const auto& [n, v] : r.headers)
        if (n == name) return v;
    return "";
}

// The expected signature is read from a file that may end in a line break, while the signer
// returns bare text.
std::string strip_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The parameter is the name of a case folder, which the test joins to cases_dir().
class Sigv4Case : public testing::TestWithParam<std::string> {};

TEST_P(Sigv4Case, matches) {
    const fs::path dir = cases_dir() / GetParam();
    nlohmann::json context = nlohmann::json::parse(read(dir / "context.json"));
    HttpRequest request = parse_request(read(dir / "request.txt"));

    // The order is key id, secret, token. A context without a token gives an empty one, while a
    // missing key id or secret throws and fails the case.
    Credentials creds{context["credentials"]["access_key_id"],
                      context["credentials"]["secret_access_key"],
                      context["credentials"].value("token", "")};
    SigningParams params;
    params.region = context["region"];
    params.service = context["service"];
    auto when = parse_iso8601(context["timestamp"]);
    // Has to stop the test here, because the next line dereferences the optional.
    ASSERT_TRUE(when);
    params.time = *when;
    // The three flags are optional in the context file: paths are normalized unless it says
    // otherwise, and the other two are off.
    params.normalize_path = context.value("normalize", true);
    params.sign_body = context.value("sign_body", false);
    params.omit_session_token = context.value("omit_session_token", false);

    // Signing also writes its headers into request, which the value_of checks below rely on. The
    // results are compared in the order they are derived, so the first mismatch shows the step
    // that went wrong.
    SigningResult r = sign_request(request, creds, params);
    EXPECT_EQ(r.canonical_request, read(dir / "header-canonical-request.txt"));
    EXPECT_EQ(r.string_to_sign, read(dir / "header-string-to-sign.txt"));
    EXPECT_EQ(r.signature, strip_newline(read(dir / "header-signature.txt")));
    const std::string signed_request = read(dir / "header-signed-request.txt");
    EXPECT_EQ(r.authorization, header_line(signed_request, "Authorization"));
    EXPECT_EQ(value_of(request, "Authorization"), r.authorization);
    EXPECT_EQ(value_of(request, "X-Amz-Date"), header_line(signed_request, "X-Amz-Date"));
    EXPECT_EQ(value_of(request, "X-Amz-Security-Token"),
              header_line(signed_request, "X-Amz-Security-Token"));
}

// GoogleTest takes only letters, digits and underscores in a parameter name, so "a-b" becomes
// "a_b". Two folders that differ just in punctuation would clash. The cast is needed because
// isalnum is undefined for negative char values.
std::string param_name(const testing::TestParamInfo<std::string>& info) {
    std::string n = info.param;
    std::replace_if(
        n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
        '_');
    return n;
}

INSTANTIATE_TEST_SUITE_P(sigv4, Sigv4Case, testing::ValuesIn(case_names()), param_name);

// An empty or missing case directory would leave the parameterized suite without a single case to
// fail, so the number found is checked on its own.
TEST(sigv4_suite, cases_are_found) {
    EXPECT_GE(case_names().size(), 30u) << "no SigV4 cases in " << cases_dir();
}

TEST(sigv4_parts, uri_encoding) {
    // The flag decides about the slash: with true it stays, as in a path, and with false it
    // becomes %2F.
    EXPECT_EQ(uri_encode("a b/c~d-_.", true), "a%20b/c~d-_.");
    EXPECT_EQ(uri_encode("a b/c", false), "a%20b%2Fc");
    // Encoding works byte by byte, so one three-byte UTF-8 character gives three escapes, in
    // upper-case hex.
    EXPECT_EQ(uri_encode("\xe1\x88\xb4", true), "%E1%88%B4");
    EXPECT_EQ(uri_encode("%41+", true), "%2541%2B");  // an encoded path is encoded once more
    // Decoding takes lower-case hex too, and leaves the malformed %zz and the cut-off %4 as they
    // are.
    EXPECT_EQ(percent_decode("%E1%88%b4x%zz%4"), "\xe1\x88\xb4x%zz%4");
}

TEST(sigv4_parts, path_normalization) {
    EXPECT_EQ(normalize_path(""), "/");
    EXPECT_EQ(normalize_path("/"), "/");
    // Runs of slashes shrink to one, but the trailing slash survives.
    EXPECT_EQ(normalize_path("//example//"), "/example/");
    // The ".." drops b and the "." drops nothing, which leaves a, c and d.
    EXPECT_EQ(normalize_path("/a/b/../c/./d"), "/a/c/d");
    // A ".." at the root has nothing to remove, so the result does not climb above "/".
    EXPECT_EQ(normalize_path("/../.."), "/");
}

TEST(sigv4_parts, date_and_digests) {
    auto t = parse_iso8601("2015-08-30T12:36:00Z");
    ASSERT_TRUE(t);
    EXPECT_EQ(amz_date(*t), "20150830T123600Z");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231 test case 2.
    EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(sigv4_parts, signing_again_replaces_the_old_signature) {
    HttpRequest r;
    r.method = "POST";
    r.headers = {{"Host", "example.amazonaws.com"}};
    Credentials c{"AKID", "secret", "token"};
    SigningParams p{"us-east-1", "service", *parse_iso8601("2015-08-30T12:36:00Z")};
    SigningResult first = sign_request(r, c, p);
    // The request now carries the headers of the first signing. One second more must change the
    // date header and with it the signature.
    p.time += std::chrono::seconds(1);
    SigningResult second = sign_request(r, c, p);
    EXPECT_NE(first.signature, second.signature);
    // A second Authorization header would show that the old one was kept and the new one appended.
    EXPECT_EQ(std::count_if(r.headers.begin(), r.headers.end(),
                            [](const auto& h) { return h.first == "Authorization"; }),
              1);
    EXPECT_EQ(value_of(r, "Authorization"), second.authorization);
    EXPECT_EQ(value_of(r, "X-Amz-Date"), "20150830T123601Z");
}

}  // namespace
