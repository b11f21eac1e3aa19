/*
 * Checks how the set of followed instances is kept on disk, in follow.json beside the instance
 * list. The tests write it with save_followed or by hand and read it back with load_followed,
 * which gives the keys together with a text saying what was wrong, empty when nothing was. Reading
 * leaves a bad file alone; the next save puts its old content aside as follow.json.bad. Each case
 * works in a temporary directory of its own.
 */
#include "instances/followed.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "support/files.h"
#include "support/peer.h"

namespace fs = std::filesystem;
using Keys = std::set<std::string>;
using zolt::test::read_text;
using zolt::test::write_text;

TEST(Followed, RememberedPerKeyBesideTheInstanceList) {
    zolt::test::TempDir dir;
    const fs::path instances = fs::path(dir.path()) / "instances.json";
    const fs::path file = zolt::followed_file(instances);
    EXPECT_EQ(file, fs::path(dir.path()) / "follow.json");
    zolt::save_instances(instances, {"vpn-a||Acme", "vpn-a||Beta", "vpn-b||"});
    zolt::save_registrations(zolt::registrations_file(instances), {{"vpn-a||Acme", {"id-1"}}});
    // Both neighbours are written first and their bytes kept, to be compared once the saves are
    // done.
    const std::string list_bytes = read_text(instances);
    const std::string registrations_bytes = read_text(zolt::registrations_file(instances));

    EXPECT_EQ(zolt::load_followed(file).keys, Keys{});  // missing: nothing followed, no problem
    EXPECT_EQ(zolt::load_followed(file).problem, "");
    // Two instances on one server are two keys: following one does not follow the other.
    zolt::save_followed(file, {"vpn-a||Acme", "vpn-b||"});
    EXPECT_EQ(nlohmann::json::parse(read_text(file)),
              nlohmann::json({{"vpn-a||Acme", true}, {"vpn-b||", true}}));
    EXPECT_EQ(zolt::load_followed(file).keys, (Keys{"vpn-a||Acme", "vpn-b||"}));
    zolt::save_followed(file, {"vpn-b||"});
    // A save replaces the whole set: vpn-a||Acme, left out this time, is gone.
    EXPECT_EQ(zolt::load_followed(file).keys, Keys{"vpn-b||"});
    // An entry turned off by hand is not followed.
    write_text(file, R"({"vpn-a||Acme": false, "vpn-b||": true})");
    EXPECT_EQ(zolt::load_followed(file).keys, Keys{"vpn-b||"});

    // The other data files keep their bytes.
    EXPECT_EQ(read_text(instances), list_bytes);
    EXPECT_EQ(read_text(zolt::registrations_file(instances)), registrations_bytes);
    // Every content so far was valid, the false entry included, so no save had anything to put
    // aside.
    EXPECT_FALSE(fs::exists(fs::path(dir.path()) / "follow.json.bad"));
}

TEST(Followed, UnreadableContentFollowsNothingAndIsKeptAsBad) {
    struct Case {
        const char* name;
        const char* content;
        const char* problem;
    };
    // In the last row vpn-b|| has a proper true, but the 1 after it spoils the whole file: no key
    // is taken from a file that is only partly readable.
    const Case cases[] = {
        {"not JSON", "{\"vpn-a||Acme\": tru", "it is not JSON"},
        {"a list", "[\"vpn-a||Acme\"]", "it is not a JSON object"},
        {"not a flag", "{\"vpn-b||\": true, \"vpn-a||Acme\": 1}",
         "the entry of 'vpn-a||Acme' is not true or false"},
    };
    for (const Case& c : cases) {
        // A new directory for each row, so a .bad file from the row before cannot satisfy the
        // check below.
        zolt::test::TempDir dir;
        const fs::path file = fs::path(dir.path()) / "follow.json";
        write_text(file, c.content);
        const zolt::FollowedRead read = zolt::load_followed(file);
        EXPECT_EQ(read.keys, Keys{}) << c.name;
        EXPECT_EQ(read.problem, c.problem) << c.name;
        EXPECT_EQ(read_text(file), c.content) << c.name;  // reading changes nothing
        zolt::save_followed(file, {"vpn-a||Acme"});
        // The bad content is compared byte for byte, so what someone wrote by hand can still be
        // recovered after the save.
        EXPECT_EQ(read_text(fs::path(dir.path()) / "follow.json.bad"), c.content) << c.name;
        EXPECT_EQ(zolt::load_followed(file).keys, Keys{"vpn-a||Acme"}) << c.name;
    }
}
