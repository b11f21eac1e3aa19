// A stand-in credential_process for the tests, the same program on Linux and Windows:
//   creds KEY SECRET TOKEN   prints Version 1 credentials with that session token
//   fail                     complains on stderr and exits with status 3
//   garbage                  prints something that is not JSON
//   hang                     sleeps for a minute
//   flood BYTES              prints BYTES bytes and exits
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "creds" && argc == 5) {
        std::string token;
        for (const char* c = argv[4]; *c; ++c) {
            if (*c == '"' || *c == '\\') token += '\\';
            token += *c;
        }
        std::printf(
            "{\"Version\": 1, \"AccessKeyId\": \"%s\", \"SecretAccessKey\": \"%s\", "
            "\"SessionToken\": \"%s\", \"Expiration\": \"2099-01-02T03:04:05Z\"}\n",
            argv[2], argv[3], token.c_str());
        return 0;
    }
    if (mode == "fail") {
        std::fprintf(stderr, "token expired, log in again\n");
        return 3;
    }
    if (mode == "garbage") {
        std::printf("SecretAccessKey=leakedsecret not json\n");
        return 0;
    }
    if (mode == "hang") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (mode == "flood" && argc == 3) {
        std::string block(65536, 'x');
        for (long left = std::atol(argv[2]); left > 0; left -= static_cast<long>(block.size()))
            std::fwrite(block.data(), 1, std::min<size_t>(block.size(), static_cast<size_t>(left)),
                        stdout);
        return 0;
    }
    std::fprintf(
        stderr,
        "usage: fake_process creds KEY SECRET TOKEN | fail | garbage | hang | flood BYTES\n");
    return 2;
}
