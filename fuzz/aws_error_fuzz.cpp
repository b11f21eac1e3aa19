// The AWS error parser and the redaction of secrets from failure texts.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "aws/json_rpc.h"
#include "check.h"

// Input: two bytes of HTTP status, the x-amzn-ErrorType header up to the first newline, the body;
// the body's first line also serves as a secret to redact.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const long status = 100 + (data[0] << 8 | data[1]) % 500;
    const std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
    const size_t cut = rest.find('\n');
    const std::string header = rest.substr(0, cut);
    const std::string body = cut == std::string::npos ? std::string() : rest.substr(cut + 1);

    const zolt::aws::AwsError e = zolt::aws::parse_error_response(status, header, body);
    FUZZ_CHECK(!e.code().empty());
    FUZZ_CHECK(e.code().find(':') == std::string::npos && e.code().find('#') == std::string::npos);
    FUZZ_CHECK(e.http_status() == status);
    const std::string text =
        zolt::aws::is_own_code(e.code()) ? e.message() : e.code() + ": " + e.message();
    FUZZ_CHECK(std::string(e.what()) == text.c_str());
    if (header.empty() && nlohmann::json::parse(body, nullptr, false).is_discarded()) {
        FUZZ_CHECK(e.code() == "HttpError");
        FUZZ_CHECK(e.message().find("HTTP " + std::to_string(status)) != std::string::npos);
    }

    const std::string secret = body.substr(0, body.find('\n'));
    const std::string redacted = zolt::aws::redact(rest + e.what(), {secret, header});
    // A text holding the mark "***" itself can be rebuilt from a mark and what follows it; real
    // secrets never hold "*", so such inputs say nothing about leaks.
    for (const std::string& s : {secret, header})
        if (s.size() >= 4 && s.find('*') == std::string::npos)
            FUZZ_CHECK(redacted.find(s) == std::string::npos);
    return 0;
}
