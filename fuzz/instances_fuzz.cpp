// The local instance list: any file content loads without a crash, a save keeps every key that
// loaded, and content that did not load in full is kept byte for byte in instances.json.bad.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/diagnostics.h"
#include "check.h"
#include "instances/instance_list.h"

namespace fs = std::filesystem;

namespace {

fs::path folder;

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> unique(std::vector<std::string> keys) {
    std::vector<std::string> out;
    for (auto& k : keys)
        if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
    return out;
}

// True when the bytes are a JSON array holding only strings: the one content a save may replace
// without keeping a copy.
bool plain_list(const std::string& bytes) {
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    return j.is_array() &&
           std::all_of(j.begin(), j.end(), [](const auto& v) { return v.is_string(); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    folder = base / ("zolt-fuzz-instances-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    // load_instances reports every malformed file.
    zolt::set_console_sink({[](std::string_view) {}, [](std::string_view) {}});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (folder.empty()) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const fs::path file = folder / "instances.json";
    const fs::path bad = folder / "instances.json.bad";
    fs::remove(bad);
    write(file, bytes);

    const std::vector<std::string> keys = zolt::load_instances(file);
    FUZZ_CHECK(read(file) == bytes);  // loading never changes the file

    // What Add does: the loaded list plus one key, saved over the file.
    std::vector<std::string> wanted = keys;
    wanted.push_back("vpn-new||Acme");
    zolt::save_instances(file, wanted);
    FUZZ_CHECK(zolt::load_instances(file) == unique(wanted));
    if (fs::exists(bad)) {
        FUZZ_CHECK(read(bad) == bytes);
    } else {
        FUZZ_CHECK(plain_list(bytes));
    }

    // A second save of what loaded is stable.
    zolt::save_instances(file, zolt::load_instances(file));
    FUZZ_CHECK(zolt::load_instances(file) == unique(wanted));
    return 0;
}
