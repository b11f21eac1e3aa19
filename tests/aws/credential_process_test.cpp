// The credential_process runner with the same stand-in program on Linux and on Windows, and the
// Windows rules for splitting a command line.
#include "aws/credential_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "aws/error.h"
#include "platform/platform.h"
#include "support/peer.h"

using namespace zolt::aws;
using testing::HasSubstr;
using testing::Not;
namespace platform = zolt::platform;

namespace {

// The quotes keep a path with spaces together as one word when the command line is split. A double
// quote inside the path itself is not escaped.
std::string quoted(const std::string& path) { return "\"" + path + "\""; }

// error_part picks the branch of the test: with nullptr the printed credentials are compared,
// otherwise the text must occur in the AwsError.
struct RunCase {
    const char* name;
    const char* arguments;   // after the program
    const char* error_part;  // nullptr: it succeeds
};

TEST(CredentialProcessRun, outcomes) {
    const RunCase cases[] = {
        {"credentials", "creds AKIDPROC procsecret \"tok en\"", nullptr},
        {"non_zero_exit", "fail", "exited with status 3: token expired, log in again"},
        {"not_json", "garbage", "did not print a JSON object"},
        // Ten megabytes are read to the end without a deadlock, and kept only in part.
        {"ten_megabytes", "flood 10000000", "did not print a JSON object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = quoted(zolt::test::fake_process()) + " " + c.arguments;
        // The expected values are fixed, so another succeeding row has to print the same three.
        // The token has a space, so it comes out right only if the quotes group its two words and
        // are then removed.
        if (!c.error_part) {
            ResolvedCredentials r = run_credential_process(line);
            EXPECT_EQ(r.credentials.access_key_id, "AKIDPROC");
            EXPECT_EQ(r.credentials.secret_access_key, "procsecret");
            EXPECT_EQ(r.credentials.session_token, "tok en");
            ASSERT_TRUE(r.expiration);
            continue;
        }
        try {
            run_credential_process(line);
            // ADD_FAILURE lets the loop go on to the next row, where FAIL would leave the test.
            ADD_FAILURE() << "no error";
        } catch (const AwsError& e) {
            EXPECT_EQ(e.code(), CREDENTIALS_ERROR);
            EXPECT_THAT(e.what(), HasSubstr(c.error_part));
            EXPECT_THAT(e.what(), Not(HasSubstr("leakedsecret")));
        }
    }
}

TEST(CredentialProcessRun, missing_program_cannot_be_started) {
    zolt::test::TempDir dir;
    // The folder comes from TempDir and only the last part of the path is absent, so the start
    // itself fails and no exit status is involved.
    const std::string program = dir.path() + "/no-such-program";
    try {
        run_credential_process(quoted(program) + " --flag");
        FAIL() << "no error";
    } catch (const AwsError& e) {
        EXPECT_EQ(e.code(), CREDENTIALS_ERROR);
        EXPECT_THAT(e.what(), HasSubstr("cannot be started"));
        EXPECT_THAT(e.what(), HasSubstr("no-such-program"));
    }
}

// A program in a folder with a space and letters outside ASCII, as user folders have.
TEST(CredentialProcessRun, program_in_a_folder_with_a_space_and_accents) {
    namespace fs = std::filesystem;
    zolt::test::TempDir dir;
    const fs::path source = platform::path_from_text(zolt::test::fake_process());
    // The escapes are the UTF-8 bytes of two accented letters, so the name does not depend on the
    // encoding of the source file.
    const fs::path folder = platform::path_from_text(dir.path() + "/bin dir \xC3\xA9\xC3\xBC");
    fs::create_directories(folder);
    const fs::path copy = folder / source.filename();
    fs::copy_file(source, copy);
    // perm_options::add keeps the permissions the copy already has; the default option would
    // replace them all.
    fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
    ResolvedCredentials r =
        run_credential_process(quoted(platform::path_text(copy)) + " creds K S T");
    EXPECT_EQ(r.credentials.access_key_id, "K");
    EXPECT_EQ(r.credentials.session_token, "T");
}

#ifdef _WIN32
// Windows runs a .cmd file through cmd.exe, without a shell being asked for.
TEST(CredentialProcessRun, command_file) {
    zolt::test::TempDir dir;
    const std::string script = dir.path() + "\\creds.cmd";
    // The temporary stream is closed at the end of the statement, so the script is complete before
    // it runs. Binary mode keeps \r\n from becoming \r\r\n.
    std::ofstream(platform::path_from_text(script), std::ios::binary)
        << "@echo {\"Version\": 1, \"AccessKeyId\": \"KCMD\", \"SecretAccessKey\": \"S\"}\r\n";
    ResolvedCredentials r = run_credential_process(quoted(script) + " --profile x");
    EXPECT_EQ(r.credentials.access_key_id, "KCMD");
}
#endif

struct SplitCase {
    const char* line;
    std::vector<std::string> words;
};

TEST(WindowsCommandLine, splits_like_windows_programs) {
    // Backslashes count only before a double quote: a\\b keeps both, but in "a\\" the two become
    // one and the quote still closes. A doubled quote inside quotes gives one quote, single quotes
    // are plain characters, and an unclosed quote runs to the end.
    const SplitCase cases[] = {
        {"C:\\tools\\creds.exe --profile x", {"C:\\tools\\creds.exe", "--profile", "x"}},
        {"\"C:\\Program Files\\creds.exe\" a", {"C:\\Program Files\\creds.exe", "a"}},
        {"C:\\dir\\ a", {"C:\\dir\\", "a"}},
        {"p a\\\\b \"c d\" e\\\"f", {"p", "a\\\\b", "c d", "e\"f"}},
        {"p \"a\\\\\" b", {"p", "a\\", "b"}},
        {"p \"a\"\"b\" c", {"p", "a\"b", "c"}},
        {"p \"\" 'x y'", {"p", "", "'x", "y'"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p \"unclosed tail", {"p", "unclosed tail"}},
        {"  \t ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::split_windows_command_line(c.line), c.words) << c.line;
}

TEST(WindowsCommandLine, joined_words_split_back_unchanged) {
    // These words break under simple joining: an empty word vanishes unless quoted, and a final
    // backslash in a quoted word would escape the closing quote unless doubled.
    const std::vector<std::vector<std::string>> argvs = {
        {"C:\\Program Files\\tool.exe", "plain", "two words", ""},
        {"tool", "ends in a slash\\", "C:\\dir\\", "quote \" inside", "\\\"", "tab\there"},
        {"tool", "back\\\\slashes\\\\\"", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& argv : argvs) {
        std::string line = platform::join_windows_command_line(argv);
        EXPECT_EQ(platform::split_windows_command_line(line), argv) << line;
    }
}

}  // namespace
