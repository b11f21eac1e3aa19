// The platform layer on each system: environment, folders, time and the trust roots.
#include "platform/platform.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "support/peer.h"

namespace platform = zolt::platform;
using zolt::test::ScopedEnv;

namespace {

TEST(Environment, EmptyStaysSetAndOverwriteIsOptional) {
    ScopedEnv clean("ZOLT_PLATFORM_TEST", nullptr);
    EXPECT_EQ(platform::get_env("ZOLT_PLATFORM_TEST"), std::nullopt);
    platform::set_env("ZOLT_PLATFORM_TEST", "");
    EXPECT_EQ(platform::get_env("ZOLT_PLATFORM_TEST"), std::optional<std::string>(""));
    platform::set_env("ZOLT_PLATFORM_TEST", "kept", false);  // set, even if empty: kept
    EXPECT_EQ(platform::get_env("ZOLT_PLATFORM_TEST"), std::optional<std::string>(""));
    platform::set_env("ZOLT_PLATFORM_TEST", "J\xC3\xB6rg \xE2\x9C\x85");
    EXPECT_EQ(platform::get_env("ZOLT_PLATFORM_TEST"), "J\xC3\xB6rg \xE2\x9C\x85");
    platform::unset_env("ZOLT_PLATFORM_TEST");
    EXPECT_EQ(platform::get_env("ZOLT_PLATFORM_TEST"), std::nullopt);
}

TEST(Folders, FollowTheirVariables) {
    const std::string home = platform::WINDOWS ? "C:\\Users\\J\xC3\xB6rg" : "/home/j\xC3\xB6rg";
    ScopedEnv home_env(zolt::test::HOME_VARIABLE, home.c_str());
    EXPECT_EQ(platform::path_text(platform::home_folder()), home);
    const std::string appdata =
        platform::WINDOWS ? "C:\\Users\\J\xC3\xB6rg\\AppData\\Roaming\\" : "/data dir/";
    ScopedEnv appdata_env("APPDATA", appdata.c_str());
    EXPECT_EQ(platform::data_root(), platform::path_from_text(appdata));
    ScopedEnv no_appdata("APPDATA", nullptr);
    EXPECT_EQ(platform::data_root(), std::filesystem::path("."));
}

TEST(Time, UtcCalendarRoundTrips) {
    for (std::time_t t : {std::time_t(0), std::time_t(951782400), std::time_t(4102444800)}) {
        std::tm tm{};
        ASSERT_TRUE(platform::utc_calendar(t, tm)) << t;
        EXPECT_EQ(platform::utc_seconds(tm), t) << t;
    }
    std::tm leap{};
    ASSERT_TRUE(platform::utc_calendar(951782400, leap));  // 2000-02-29T00:00:00Z
    EXPECT_EQ(leap.tm_year, 100);
    EXPECT_EQ(leap.tm_mon, 1);
    EXPECT_EQ(leap.tm_mday, 29);
}

TEST(TrustRoots, SystemStoreOnWindowsCaFilesElsewhere) {
    auto roots = platform::system_root_certificates();
    if (!platform::WINDOWS) {
        EXPECT_EQ(roots, std::nullopt);
        return;
    }
    ASSERT_TRUE(roots);
    ASSERT_FALSE(roots->empty());
    for (const std::string& der : *roots) {
        auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(cert, nullptr);
        X509_free(cert);
    }
}

}  // namespace
