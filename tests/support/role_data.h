// Test data: the role that the tests' profiles assume, the credentials that the STS stand-in is
// told to issue for it, and the role's MFA device with the code the stand-in accepts.
#pragma once

namespace zolt::test {

inline constexpr const char* ROLE_ARN = "arn:aws:iam::111122223333:role/vpn-admin";
inline constexpr const char* ROLE_KEY = "ASIAROLEKEY0000001";
inline constexpr const char* ROLE_SECRET = "roleSECRET0123456789abcdefghijklmnopqrstu";
inline constexpr const char* ROLE_TOKEN = "roleTOKEN9876543210zyxwvutsrqponmlkjihgfedcba";
inline constexpr const char* MFA_SERIAL = "arn:aws:iam::111122223333:mfa/ana";
inline constexpr const char* MFA_CODE = "246810";

}  // namespace zolt::test
