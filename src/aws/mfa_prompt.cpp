#include "aws/mfa_prompt.h"

#include <mutex>

#include "aws/cancel.h"
#include "aws/error.h"
#include "aws/resolved_credentials.h"
#include "aws/text.h"

namespace zolt::aws {

namespace {

std::mutex prompt_mutex;
MfaPrompt mfa_prompt;

}  // namespace

void set_mfa_prompt(MfaPrompt prompt) {
    std::lock_guard<std::mutex> lock(prompt_mutex);
    mfa_prompt = std::move(prompt);
}

std::string ask_mfa_code(const std::string& profile, const std::string& serial,
                         const std::string& who) {
    auto bad = [&](const std::string& why) { return AwsError(CREDENTIALS_ERROR, who + why); };
    MfaPrompt prompt;
    {
        // Not held while asking: the dialog runs its own event loop.
        std::lock_guard<std::mutex> lock(prompt_mutex);
        prompt = mfa_prompt;
    }
    if (!prompt)
        throw bad("needs an MFA code for " + serial + " (mfa_serial) and nothing can ask for it");
    std::optional<std::string> code;
    {
        const PersonWait waiting;  // not taken from the bounds of the requests that need it
        code = prompt(profile, serial);
    }
    if (!code) throw bad("no MFA code was given for " + serial);
    std::string c(trim(*code));
    if (c.size() != 6 || c.find_first_not_of("0123456789") != std::string::npos)
        throw bad("the MFA code for " + serial + " must be 6 digits");
    return c;
}

}  // namespace zolt::aws
