// The real bound on a wait for data, without the tests' shorter one.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "app/settings.h"
#include "firewall/public_ip.h"
#include "support/peer.h"
#include "support/time_scale.h"

namespace {

using zolt::test::Peer;
using zolt::test::ScopedEnv;

TEST(FetchPublicIpWait, GivesUpAfterTenSeconds) {
    Peer peer("echo_peer.py", {}, true);
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    ScopedEnv url("ZOLT_PUBLIC_IP_URL", peer.url().c_str());
    ScopedEnv ca("ZOLT_EXTRA_CA_FILE", peer.ca_file().c_str());
    // Unsets the variable even if the surrounding environment has it, so that the built-in bound
    // applies.
    ScopedEnv wait("ZOLT_PUBLIC_IP_WAIT_MS", nullptr);
    // The stall of 60 seconds outlasts the bound by far, so an end near 10 seconds can come only
    // from the lookup's own limit.
    peer.control("POST", "/_control/answer", {{"stall", 60}});

    const auto start = std::chrono::steady_clock::now();
    std::string failure;
    try {
        zolt::fetch_public_ip(zolt::Settings().lookup_config());
    } catch (const std::runtime_error& e) {
        failure = e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(failure.find("no answer within 10 seconds"), std::string::npos) << failure;
    // Ending earlier would mean that a shorter bound was in force. The upper limit adds a scaled
    // margin of two seconds, too little for a second full wait unless slack() stretches it.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(10) + zolt::test::slack(std::chrono::seconds(2)));
}

}  // namespace
