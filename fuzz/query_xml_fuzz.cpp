// The XML reader of the query protocol, and the STS error and answer readers on top of it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "aws/query_protocol.h"
#include "check.h"

namespace {

size_t depth(const zolt::aws::XmlElement& e) {
    size_t d = 0;
    for (const auto& c : e.children) d = std::max(d, depth(c));
    return d + 1;
}

}  // namespace

// Input: two bytes of HTTP status, then the body.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const long status = 100 + (data[0] << 8 | data[1]) % 500;
    const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

    if (auto doc = zolt::aws::parse_xml(body)) {
        FUZZ_CHECK(!doc->name.empty());
        FUZZ_CHECK(depth(*doc) <= 64);
        FUZZ_CHECK(doc->name.find(':') == std::string::npos);
        (void)doc->text_at({"AssumeRoleResult", "Credentials", "SessionToken"});
        // A reader that took the document takes it inside another element too (declarations
        // and processing instructions belong only outside the root).
        if (depth(*doc) < 64 && body.find("<?") == std::string::npos)
            FUZZ_CHECK(zolt::aws::parse_xml("<w>" + body + "</w>"));
    }
    const zolt::aws::AwsError e = zolt::aws::parse_query_error(status, body, "");
    FUZZ_CHECK(!e.code().empty());
    FUZZ_CHECK(e.http_status() == status);
    // The transport's own codes (HttpError here) are left out of the text for people.
    const std::string text =
        zolt::aws::is_own_code(e.code()) ? e.message() : e.code() + ": " + e.message();
    FUZZ_CHECK(std::string(e.what()) == text.c_str());
    return 0;
}
