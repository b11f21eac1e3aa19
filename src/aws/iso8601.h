// ISO 8601 times, as credential_process, STS and the SSO token cache write them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace zolt::aws {

// "2024-05-01T12:00:00Z" (fractions and +hh:mm offsets allowed).
std::optional<std::chrono::system_clock::time_point> parse_iso8601(const std::string& text);

}  // namespace zolt::aws
