// The kept corpora of bad input (tests/corpora) through the program's real readers: nothing
// crashes, and nothing the user had is lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "firewall/address.h"
#include "firewall/public_ip.h"
#include "instances/instance_list.h"
#include "register/records.h"
#include "support/peer.h"
#include "support/services.h"

namespace fs = std::filesystem;
using nlohmann::json;
using zolt::test::ScopedEnv;

namespace {

const fs::path CORPORA = fs::path(ZOLT_SOURCE_DIR) / "tests" / "corpora";

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<fs::path> files(const char* corpus) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(CORPORA / corpus)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    EXPECT_FALSE(out.empty()) << corpus;
    return out;
}

}  // namespace

TEST(BadInput, InstanceFilesKeepEveryKeyAndTheirBytes) {
    for (const fs::path& f : files("instances")) {
        zolt::test::TempDir dir;
        const fs::path list = fs::path(dir.path()) / "instances.json";
        const std::string bytes = read(f);
        fs::copy_file(f, list);
        const auto keys = zolt::load_instances(list);
        auto wanted = keys;
        wanted.push_back("vpn-new||Acme");  // what Add does next
        zolt::save_instances(list, wanted);
        auto loaded = zolt::load_instances(list);
        for (const auto& k : wanted)
            EXPECT_NE(std::find(loaded.begin(), loaded.end(), k), loaded.end())
                << f.filename() << ": lost " << k;
        const json j = json::parse(bytes, nullptr, false);
        const bool plain = j.is_array() && std::all_of(j.begin(), j.end(),
                                                       [](const json& v) { return v.is_string(); });
        const fs::path bad = list.string() + ".bad";
        if (plain) {
            EXPECT_FALSE(fs::exists(bad)) << f.filename();
        } else {
            ASSERT_TRUE(fs::exists(bad)) << f.filename() << ": its content would be lost";
            EXPECT_EQ(read(bad), bytes) << f.filename();
        }
    }
}

TEST(BadInput, EchoAnswersGiveAnAddressOrAnError) {
    zolt::test::Peer echo("echo_peer.py", {}, true);
    ScopedEnv url("ZOLT_PUBLIC_IP_URL", (echo.url() + "/").c_str());
    ScopedEnv ca("ZOLT_EXTRA_CA_FILE", echo.ca_file().c_str());
    ScopedEnv no_proxy("no_proxy", "127.0.0.1,localhost");
    for (const fs::path& f : files("echo")) {
        const std::string body = read(f);
        const bool good = f.filename().string().starts_with("good_");
        std::string direct;
        try {
            direct = zolt::parse_public_ip_answer(body);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(!direct.empty(), good) << f.filename();
        EXPECT_TRUE(direct.empty() || zolt::is_valid_ipv4(direct)) << f.filename();

        // The same answer over the wire, when the control interface can carry its bytes.
        try {
            (void)json(body).dump();
        } catch (const json::exception&) {
            continue;
        }
        echo.control("POST", "/_control/answer", {{"body", body}});
        std::string fetched;
        try {
            fetched = zolt::fetch_public_ip(zolt::test::settings().lookup_config());
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(fetched, direct) << f.filename();
    }
}

bool valid_utf8(const std::string& s) {
    try {
        (void)nlohmann::json(s).dump();
        return true;
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

TEST(BadInput, DotenvFilesSetWhatTheyHoldAndNoMore) {
    for (const fs::path& f : files("dotenv")) {
        const auto pairs = zolt::parse_dotenv(read(f));
        std::vector<std::unique_ptr<ScopedEnv>> clean;
        for (const char* n :
             {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION", "APPDATA"})
            clean.push_back(std::make_unique<ScopedEnv>(n, nullptr));
        for (const auto& [name, value] : pairs)
            clean.push_back(std::make_unique<ScopedEnv>(name.c_str(), nullptr));
        zolt::load_dotenv(f);
        std::set<std::string> seen;
        for (const auto& [name, value] : pairs) {
            if (name.find('\0') != std::string::npos || !seen.insert(name).second) continue;
            const auto got = zolt::platform::get_env(name);
            ASSERT_TRUE(got) << f.filename() << ": " << name;
            // Windows keeps the environment as UTF-16 text: bytes that are no UTF-8 cannot pass.
            if (zolt::platform::WINDOWS && !valid_utf8(value)) continue;
            EXPECT_EQ(*got, value.substr(0, value.find('\0'))) << f.filename();
        }
        const zolt::Settings s = zolt::read_settings();
        EXPECT_EQ(s.INSTANCE_FILE.filename(), "instances.json") << f.filename();
        const auto region = zolt::platform::get_env("AWS_DEFAULT_REGION");
        EXPECT_EQ(s.aws_region, region.value_or(zolt::DEFAULT_REGION)) << f.filename();
        if (f.filename() == "bom.env") {  // as Notepad saves it
            EXPECT_EQ(s.aws_region, "eu-central-1");
        }
    }
}

TEST(BadInput, RecordsWithOddAttributesAreAllRead) {
    zolt::test::Services peers;
    zolt::aws::DynamoDbClient dynamo(zolt::test::settings().client_config());
    zolt::RecordTable table(dynamo, zolt::TABLE_NAME);
    for (const fs::path& f : files("records")) {
        const json items = json::parse(read(f));
        for (const auto& i : peers.items()) table.delete_record(i["id"]["S"]);
        peers.dynamo().control("POST", "/_control/items",
                               {{"table", zolt::TABLE_NAME}, {"items", items}});
        const auto records = table.read_all_records();
        std::multiset<std::string> want, got;
        for (const auto& i : items) want.insert(i["id"]["S"].get<std::string>());
        for (const auto& r : records) got.insert(r.id);
        EXPECT_EQ(got, want) << f.filename();
        // The read that keeps only local pairs keeps exactly those of the full read.
        const auto pairs = zolt::local_pairs({"vpn-a||Acme"});
        std::vector<std::string> local, kept;
        for (const auto& r : records)
            if (r.server == "vpn-a" && r.company == "Acme") local.push_back(r.id);
        for (const auto& r : table.read_all_records(&pairs)) kept.push_back(r.id);
        EXPECT_EQ(kept, local) << f.filename();
    }
}
