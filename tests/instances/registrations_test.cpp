#include "instances/registrations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "instances/instance_list.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/peer.h"

namespace fs = std::filesystem;
using zolt::Registrations;
using zolt::test::read_text;
using zolt::test::write_text;

TEST(Registrations, LiveBesideTheInstanceListAndKeepTheNewestLast) {
    zolt::test::TempDir dir;
    const fs::path instances = fs::path(dir.path()) / "instances.json";
    const fs::path file = zolt::registrations_file(instances);
    EXPECT_EQ(file, fs::path(dir.path()) / "registrations.json");
    zolt::save_instances(instances, {"vpn-a||Acme"});
    const std::string list_bytes = read_text(instances);

    EXPECT_TRUE(zolt::load_registrations(file).ids.empty());  // missing: none, no problem
    EXPECT_EQ(zolt::load_registrations(file).problem, "");
    zolt::remember_registration(file, "vpn-a||Acme", "id-1");
    zolt::remember_registration(file, "vpn-a||Acme", "id-2");
    zolt::remember_registration(file, "vpn-b||", "id-3");
    auto read = zolt::load_registrations(file);
    EXPECT_EQ(read.problem, "");
    EXPECT_EQ(read.ids, (Registrations{{"vpn-a||Acme", {"id-1", "id-2"}}, {"vpn-b||", {"id-3"}}}));
    EXPECT_EQ(nlohmann::json::parse(read_text(file)),
              nlohmann::json({{"vpn-a||Acme", {"id-1", "id-2"}}, {"vpn-b||", {"id-3"}}}));

    zolt::forget_registration(file, "vpn-a||Acme", "id-2");
    zolt::forget_registration(file, "vpn-b||", "id-3");  // an empty list goes
    EXPECT_EQ(zolt::load_registrations(file).ids, (Registrations{{"vpn-a||Acme", {"id-1"}}}));
    EXPECT_EQ(read_text(file).find("vpn-b"), std::string::npos);
    // The instance list is another file and keeps its bytes.
    EXPECT_EQ(read_text(instances), list_bytes);
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "registrations.json.bad"));
}

TEST(Registrations, UnreadableContentIsKeptAsBad) {
    struct Case {
        const char* name;
        std::string content;
        std::string problem;
    };
    const Case cases[] = {
        {"garbage", "not json at all", "it is not JSON"},
        {"an array", R"(["id-1"])", "it is not a JSON object"},
        {"a value that is not a list", R"({"vpn-a||Acme": "id-1"})",
         "the entry of 'vpn-a||Acme' is not a list"},
        {"an id that is not text", R"({"vpn-a||Acme": ["id-1", 7]})",
         "the entry of 'vpn-a||Acme' holds something that is not a text"},
    };
    for (const auto& c : cases) {
        zolt::test::TempDir dir;
        const fs::path file = fs::path(dir.path()) / "registrations.json";
        const fs::path bad = fs::path(dir.path()) / "registrations.json.bad";
        write_text(file, c.content);
        auto read = zolt::load_registrations(file);
        EXPECT_EQ(read.problem, c.problem) << c.name;
        EXPECT_TRUE(read.ids.empty()) << c.name;
        EXPECT_EQ(read_text(file), c.content) << c.name;  // reading never changes it
        // The next save keeps what it replaces.
        zolt::remember_registration(file, "vpn-a||Acme", "id-9");
        EXPECT_EQ(read_text(bad), c.content) << c.name;
        EXPECT_EQ(zolt::load_registrations(file).ids, (Registrations{{"vpn-a||Acme", {"id-9"}}}))
            << c.name;
        // Moving a bad file aside copies it and removes it.
        write_text(file, c.content);
        fs::remove(bad);
        EXPECT_EQ(zolt::set_aside_registrations(file), "kept as " + bad.string()) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_EQ(read_text(bad), c.content) << c.name;
    }
}

TEST(Registrations, AFolderInItsPlaceIsMovedAside) {
    zolt::test::TempDir dir;
    const fs::path file = fs::path(dir.path()) / "registrations.json";
    const fs::path bad = fs::path(dir.path()) / "registrations.json.bad";
    fs::create_directories(file / "inside");
    EXPECT_EQ(zolt::load_registrations(file).problem, "it is a folder");
    EXPECT_EQ(zolt::set_aside_registrations(file), "moved to " + bad.string());
    EXPECT_TRUE(fs::is_directory(bad / "inside"));
    EXPECT_FALSE(fs::exists(file));

    // Saving over a folder moves it too, unless its place is taken.
    fs::create_directories(file);
    const std::string refused = zolt::set_aside_registrations(file);
    EXPECT_EQ(refused, "cannot be kept as " + bad.string() + ": that exists");
    EXPECT_THROW(zolt::remember_registration(file, "vpn-a||Acme", "id-1"), std::runtime_error);
    fs::remove_all(bad);
    zolt::remember_registration(file, "vpn-a||Acme", "id-1");
    EXPECT_TRUE(fs::is_directory(bad));
    EXPECT_EQ(zolt::load_registrations(file).ids, (Registrations{{"vpn-a||Acme", {"id-1"}}}));
}

// Two copies on one data folder (two windows, or the window and the command line) change the
// file at once: every id one adds stays, and an id one drops goes, also with a large file whose
// every save takes a while.
TEST(Registrations, TwoProcessesAtOnceLoseNoId) {
    const char* key = "vpn-a||Acme";
    for (int preloaded : {0, 20000}) {
        zolt::test::TempDir dir;
        const fs::path file = fs::path(dir.path()) / "registrations.json";
        std::vector<std::string> old;
        for (int i = 0; i < preloaded; ++i)
            old.push_back("0000-old-registration-" + std::to_string(i));
        for (int i = 0; i < 10; ++i) old.push_back("dead-" + std::to_string(i));
        zolt::save_registrations(file, {{key, old}});
        const int count = preloaded ? 10 : 60;
        auto run = [&](const std::string& mode, const std::string& prefix, int n) {
            return zolt::platform::run_process(
                {REGISTRATIONS_WRITER, file.string(), mode, key, prefix, std::to_string(n)},
                std::chrono::seconds(100), 4096);
        };
        zolt::platform::ProcessResult first, second, third;
        std::thread a([&] { first = run("add", "a-", count); });
        std::thread b([&] { second = run("add", "b-", count); });
        std::thread c([&] { third = run("forget", "dead-", 10); });
        a.join();
        b.join();
        c.join();
        for (const auto* r : {&first, &second, &third})
            ASSERT_TRUE(r->exited && r->exit_status == 0) << preloaded << ": " << r->err;
        const auto ids = zolt::load_registrations(file).ids.at(key);
        EXPECT_EQ(ids.size(), preloaded + 2 * static_cast<size_t>(count)) << preloaded;
        for (int i = 0; i < count; ++i)
            for (const std::string prefix : {"a-", "b-"})
                EXPECT_NE(std::find(ids.begin(), ids.end(), prefix + std::to_string(i)), ids.end())
                    << preloaded << ": " << prefix << i << " lost";
        EXPECT_EQ(std::find(ids.begin(), ids.end(), "dead-0"), ids.end()) << preloaded;
    }
}
