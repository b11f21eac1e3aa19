// The MFA prompt: how the core asks the person for the code of a role's MFA device. The window
// sets it at start-up; the core never sees a widget.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zolt::aws {

// Asks the user for the current code of the MFA device serial that profile's role needs;
// nullopt when the user cancels. Without one, a role with mfa_serial fails with a clear error.
using MfaPrompt = std::function<std::optional<std::string>(const std::string& profile,
                                                           const std::string& serial)>;
void set_mfa_prompt(MfaPrompt prompt);

// The six digits the prompt gave for serial. Throws AwsError(CREDENTIALS_ERROR) starting with
// who ("profile \"vpn\": ") when there is no prompt, the user cancels or the code is not six
// digits.
std::string ask_mfa_code(const std::string& profile, const std::string& serial,
                         const std::string& who);

}  // namespace zolt::aws
