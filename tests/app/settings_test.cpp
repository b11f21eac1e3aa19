/*
 * Checks how the program's settings are put together from a .env file, the environment and
 * built-in defaults, and which values are refused. Most tests set or clear variables with
 * ScopedEnv, some write a .env into a temporary folder, and then load_dotenv, read_settings and
 * client_config run in that order. read_settings takes no argument, so the file's values reach it
 * through process-wide state; variables must therefore be pinned before the file is loaded. The
 * numeric settings and the region are tested with tables that include the values on both sides of
 * each limit.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.h"
#include "support/console.h"
#include "support/peer.h"

using zolt::parse_dotenv;
using zolt::test::ScopedEnv;
using zolt::test::TempDir;

// The result is a list of pairs, so the comparison covers the order of the entries as well as
// their values.
TEST(Dotenv, ParsesTheAcceptedSyntax) {
    struct Case {
        const char* text;
        std::vector<std::pair<std::string, std::string>> want;
    };
    // A line splits at its first equals sign, so A=x=y gives A the value x=y. Quotes go only as a
    // matching pair, a # starts a comment only at the start of a line (after blanks), and a line
    // with no equals sign or no name is skipped without ending the parse.
    const Case cases[] = {
        {"A=1\nB=two", {{"A", "1"}, {"B", "two"}}},
        {"\n# comment\n  \nA=1\n", {{"A", "1"}}},
        {"A=\"quoted value\"\nB='single'", {{"A", "quoted value"}, {"B", "single"}}},
        {"A=\"unbalanced'", {{"A", "\"unbalanced'"}}},
        {"A=\"\"", {{"A", ""}}},
        {"A=", {{"A", ""}}},
        {"export A=1", {{"A", "1"}}},
        {"no equals sign\nA=1", {{"A", "1"}}},
        {"=value", {}},
        {"A = spaced \r\nB=x\r\n", {{"A", "spaced"}, {"B", "x"}}},
        {"A=x=y", {{"A", "x=y"}}},
        {"A=#not a comment", {{"A", "#not a comment"}}},
        {"  # indented comment", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.want) << c.text;
}

// The order of precedence is environment, then file, then default.
TEST(Settings, EnvironmentAndFileCombine) {
    struct Case {
        const char* name;
        const char* env_region;  // nullptr: absent
        const char* file;
        // Null leaves APPDATA absent, and the data folder then falls back to ./ZOLT under the
        // working directory.
        const char* appdata;
        std::string want_region;
        std::string want_folder;
    };
    // In the empty-value case the variable is set to "", which counts as present: us-east-2 from
    // the file does not replace it, nor does the default. The last case ends in a separator and
    // must not get a second one before ZOLT.
    const Case cases[] = {
        {"environment wins over the file", "eu-west-1", "AWS_DEFAULT_REGION=us-east-2\n", "/data",
         "eu-west-1", "/data/ZOLT"},
        {"file fills what is absent", nullptr, "AWS_DEFAULT_REGION=us-east-2\n", "/data",
         "us-east-2", "/data/ZOLT"},
        {"default region", nullptr, "", nullptr, "ap-southeast-1", "./ZOLT"},
        {"empty value stays empty", "", "AWS_DEFAULT_REGION=us-east-2\n", "/x", "", "/x/ZOLT"},
        {"folder with spaces, accents and a trailing separator", nullptr, "",
         zolt::platform::WINDOWS ? "C:\\Users\\J\xC3\xB6rg M\\AppData\\Roaming\\"
                                 : "/home/J\xC3\xB6rg M/data/",
         "ap-southeast-1",
         zolt::platform::WINDOWS ? "C:\\Users\\J\xC3\xB6rg M\\AppData\\Roaming\\ZOLT"
                                 : "/home/J\xC3\xB6rg M/data/ZOLT"},
    };
    // Each case has its own folder and overrides, so nothing loaded for one case reaches the next.
    for (const auto& c : cases) {
        TempDir dir;
        ScopedEnv region("AWS_DEFAULT_REGION", c.env_region);
        ScopedEnv appdata("APPDATA", c.appdata);
        // Cleared so that keys in the environment of whoever runs the tests cannot fail the
        // has_value check below.
        ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr);
        ScopedEnv secret("AWS_SECRET_ACCESS_KEY", nullptr);
        std::ofstream(dir.path() + "/.env") << c.file;
        zolt::load_dotenv(dir.path() + "/.env");
        zolt::Settings s = zolt::read_settings();
        EXPECT_EQ(s.aws_region, c.want_region) << c.name;
        // The wanted folder is UTF-8 text and goes through path_from_text, so that the accented
        // name is compared as a path of the platform.
        EXPECT_EQ(s.APP_FOLDER, zolt::platform::path_from_text(c.want_folder)) << c.name;
        EXPECT_EQ(s.INSTANCE_FILE, s.APP_FOLDER / "instances.json") << c.name;
        EXPECT_FALSE(s.aws_access_key_id.has_value()) << c.name;
        EXPECT_EQ(s.client_config().region, c.want_region) << c.name;
    }
}

TEST(Settings, CredentialsFromTheFileReachTheClients) {
    TempDir dir;
    ScopedEnv key("AWS_ACCESS_KEY_ID", nullptr);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", nullptr);
    // Covers the export prefix and the quotes on the way to the clients: 's3cr3t' must arrive as
    // s3cr3t.
    std::ofstream(dir.path() + "/.env") << "AWS_ACCESS_KEY_ID=AKIDFILE\n"
                                           "export AWS_SECRET_ACCESS_KEY='s3cr3t'\n";
    zolt::load_dotenv(dir.path() + "/.env");
    auto config = zolt::read_settings().client_config();
    EXPECT_EQ(config.access_key_id, "AKIDFILE");
    EXPECT_EQ(config.secret_access_key, "s3cr3t");
}

TEST(Settings, MissingFileSetsNothing) {
    TempDir dir;
    ScopedEnv region("AWS_DEFAULT_REGION", nullptr);
    // No .env was written to this folder. The call must return without throwing, and the region is
    // then the default.
    zolt::load_dotenv(dir.path() + "/.env");
    EXPECT_EQ(zolt::read_settings().aws_region, "ap-southeast-1");
}

TEST(Settings, ResourcePathIsAbsoluteUnderTheWorkingDirectory) {
    TempDir dir;
    char old[4096];
    // The working directory belongs to the whole process. It is saved here and put back before the
    // checks, so that neither a failed check nor a later test runs inside the temporary folder.
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto p = zolt::resource_path(".env");
    ASSERT_EQ(chdir(old), 0);
    EXPECT_TRUE(p.is_absolute());
    // canonical resolves symbolic links, as a temporary folder may be reached through one while
    // the working directory is reported in resolved form.
    EXPECT_EQ(p, std::filesystem::canonical(dir.path()) / ".env");
}

TEST(Settings, DataFolderIsCreatedOrRefused) {
    TempDir dir;
    zolt::Settings s;
    // None of the three levels a, b and ZOLT exists yet, so the parents must be created too.
    s.APP_FOLDER = dir.path() + "/a/b/ZOLT";
    zolt::create_app_folder(s);
    EXPECT_TRUE(std::filesystem::is_directory(s.APP_FOLDER));
    zolt::create_app_folder(s);  // an existing folder is fine

    std::ofstream(dir.path() + "/file") << "x";
    // The parent is a regular file here, so no folder can be made below it and the error has to
    // reach the caller.
    s.APP_FOLDER = dir.path() + "/file/ZOLT";
    EXPECT_THROW(zolt::create_app_folder(s), std::filesystem::filesystem_error);
}

// The waits and the lookup's address come from the test variables only in test builds; a default
// build gives every client the program's own values whatever the environment holds.
TEST(Settings, TestVariablesReachTheConfigurationsOnlyInTestBuilds) {
    ScopedEnv attempt("ZOLT_AWS_REQUEST_TIMEOUT_MS", "300");
    ScopedEnv call("ZOLT_AWS_CALL_TIMEOUT_MS", "900");
    ScopedEnv backoff("ZOLT_AWS_MAX_BACKOFF_MS", "0");
    ScopedEnv url("ZOLT_PUBLIC_IP_URL", "https://127.0.0.1:1/");
    ScopedEnv wait("ZOLT_PUBLIC_IP_WAIT_MS", "250");
    ScopedEnv ca("ZOLT_EXTRA_CA_FILE", "/tmp/extra.pem");
    // read_settings is not called: the test variables have to take effect through a plain Settings
    // object and its two configuration methods.
    const zolt::Settings s;
    const zolt::aws::ClientConfig aws = s.client_config();
    const zolt::LookupConfig lookup = s.lookup_config();
    const zolt::aws::ClientConfig aws_default;
    const zolt::LookupConfig lookup_default;
#ifdef ZOLT_TEST_HOOKS
    EXPECT_EQ(aws.attempt_timeout.count(), 300);
    EXPECT_EQ(aws.call_timeout.count(), 900);
    EXPECT_EQ(aws.max_backoff.count(), 0);
    EXPECT_EQ(lookup.url, "https://127.0.0.1:1/");
    EXPECT_EQ(lookup.data_wait.count(), 250);
    EXPECT_EQ(lookup.extra_ca_file, "/tmp/extra.pem");
#else
    EXPECT_EQ(aws.attempt_timeout, aws_default.attempt_timeout);
    EXPECT_EQ(aws.call_timeout, aws_default.call_timeout);
    EXPECT_EQ(aws.max_backoff, aws_default.max_backoff);
    EXPECT_EQ(lookup.url, lookup_default.url);
    EXPECT_EQ(lookup.data_wait, lookup_default.data_wait);
    EXPECT_EQ(lookup.extra_ca_file, "");
#endif
    // None of the variables above concerns these three values, so they equal the defaults in both
    // kinds of build.
    EXPECT_EQ(aws.connect_timeout, aws_default.connect_timeout);
    EXPECT_EQ(aws.max_attempts, aws_default.max_attempts);
    EXPECT_EQ(lookup.connect_timeout, lookup_default.connect_timeout);
}

// Whole numbers from 0 to 36500 are taken, with blanks around them ignored. Anything else gives 30
// and a complaint on standard error: 36500 is kept, 36501 becomes 30. An unset variable gives 30
// silently, but an empty one complains.
TEST(Settings, StaleAgeIsADaysSetting) {
    const struct {
        const char* value;  // nullptr: not set
        int days;
        bool complains;
    } cases[] = {
        {nullptr, 30, false},    {"45", 45, false},   {" 7 ", 7, false}, {"0", 0, false},
        {"", 30, true},          {"-1", 30, true},    {"3.5", 30, true}, {"ten", 30, true},
        {"36500", 36500, false}, {"36501", 30, true},
    };
    for (const auto& c : cases) {
        ScopedEnv stale("ZOLT_STALE_DAYS", c.value);
        // Must be in place before read_settings runs, since the complaint is printed during that
        // call.
        zolt::test::CaptureConsole console;
        EXPECT_EQ(zolt::read_settings().stale_days, c.days) << (c.value ? c.value : "unset");
        // Compares two booleans, so a complaint about a good value fails the test just as a
        // missing one does.
        EXPECT_EQ(console.err().find("ZOLT_STALE_DAYS") != std::string::npos, c.complains)
            << (c.value ? c.value : "unset");
    }
}

// The range is 1 to 86400, and the fallback is 300. Unlike the stale age, 0 is refused here; a
// unit suffix as in 5m is refused too, not read as 5.
TEST(Settings, FollowIntervalIsASecondsSetting) {
    const struct {
        const char* value;  // nullptr: not set
        int seconds;
        bool complains;
    } cases[] = {
        {nullptr, 300, false},   {"60", 60, false},    {" 1 ", 1, false},  {"0", 300, true},
        {"", 300, true},         {"-5", 300, true},    {"2.5", 300, true}, {"5m", 300, true},
        {"86400", 86400, false}, {"86401", 300, true},
    };
    for (const auto& c : cases) {
        ScopedEnv follow("ZOLT_FOLLOW_SECONDS", c.value);
        zolt::test::CaptureConsole console;
        EXPECT_EQ(zolt::read_settings().follow_seconds, c.seconds) << (c.value ? c.value : "unset");
        EXPECT_EQ(console.err().find("ZOLT_FOLLOW_SECONDS") != std::string::npos, c.complains)
            << (c.value ? c.value : "unset");
    }
}

// The form of AWS region names: area, direction, number.
TEST(Settings, RegionMustHaveTheFormOfAnAwsRegionName) {
    // The whole string must match, since AWS host names contain the region: eu-west-1.evil.com
    // starts well and is still refused, as are a trailing blank or line break. us-middle-1 fails
    // on its direction, eu-west-01 on the leading zero, and us-gov-1 because the direction is
    // absent.
    const struct {
        const char* region;
        bool good;
    } cases[] = {
        {"ap-southeast-1", true},
        {"us-east-1", true},
        {"eu-central-2", true},
        {"us-gov-west-1", true},
        {"cn-northwest-1", true},
        {"il-central-1", true},
        {"mx-central-1", true},
        {"af-south-1", true},
        {"ap-northeast-3", true},
        {"xx-nowhere-9", false},
        {"", false},
        {"us-east", false},
        {"us-east-1 ", false},
        {"US-EAST-1", false},
        {"us-middle-1", false},
        {"eu-west-01", false},
        {"eu-west-1a", false},
        {"gov-west-1", false},
        {"us-gov-1", false},
        {"eu--west-1", false},
        {"eu-west-1.evil.com", false},
        {"east-1", false},
        {"us-east-1-1", false},
        {"ap-southeast-1\n", false},
    };
    for (const auto& c : cases) {
        zolt::Settings s;
        s.aws_region = c.region;
        const auto problem = zolt::region_problem(s);
        // region_problem returns no value for a good region, hence the negation.
        EXPECT_EQ(!problem, c.good) << "'" << c.region << "'";
        // Whatever the reason for refusal, the text must name the variable to correct and say that
        // nothing was sent.
        if (problem) {
            EXPECT_NE(problem->find("AWS_DEFAULT_REGION"), std::string::npos) << *problem;
            EXPECT_NE(problem->find("nothing was sent"), std::string::npos) << *problem;
        }
    }
    // Pins the full wording once, including the refused value in quotes, where the loop checks
    // only two fragments.
    zolt::Settings s;
    s.aws_region = "xx-nowhere-9";
    EXPECT_EQ(*zolt::region_problem(s),
              "the setting AWS_DEFAULT_REGION is \"xx-nowhere-9\", which is not an AWS region name "
              "(such as eu-west-1 or ap-southeast-1); nothing was sent");
}
