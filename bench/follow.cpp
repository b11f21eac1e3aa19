// What `zolt follow` costs while the address stays the same, and how soon a changed address is
// on the list, against the stand-ins (bench/run --follow).
//
//   zolt_follow_bench PROGRAM [SECONDS]
//
// Idle: the follow runs at a 1 s interval for SECONDS (default 60) after its first check; its
// CPU time (utime + stime from /proc) and the requests the stand-ins received in that time give
// the cost of one check, extrapolated to an hour at the default interval. The same at a one-hour
// interval shows what it costs between checks. Change: the echo's address is changed at random
// moments; the time until the stand-in's rule holds the new address and not the old one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "platform/posix_spawn.h"
#include "register/records.h"
#include "support/peer.h"
#include "support/services.h"

using namespace zolt;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Set once from argv[1] in main, before the first Follow is built, because Follow's constructor
// spawns it.
std::string program;

// Reads through to end of stream instead of asking for a size, since files under /proc report a
// size of 0. A file that can't be opened gives an empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
    // The command name, field 2, stands in parentheses and may itself hold spaces or a ')'.
    // Cutting two characters past the last ')' makes the first word read field 3, whatever the
    // program is called.
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string f;
    long long utime = 0, stime = 0;
    // i is the field's number as proc(5) counts them, so it starts at 3; utime is field 14 and
    // stime field 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoll(f);
        if (i == 15) stime = std::stoll(f);
    }
    // Both values are in clock ticks. At 100 ticks a second, 25 + 5 ticks give 0.30 s, and nothing
    // finer than 10 ms shows.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Resident memory in KiB. stol skips the blanks after "VmRSS:" and stops at the unit; without such
// a line the result is 0.
long rss_kib(pid_t pid) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return 0;
}

// Owns one running follow process: started by the constructor, stopped and reaped by the
// destructor, so one per loop pass never overlaps the next.
class Follow {
public:
    Follow(const fs::path& dir, const std::string& seconds) : out_(dir / "follow.out") {
        // Must be in place before the spawn, as the interval reaches the program through its
        // environment.
        test::ScopedEnv interval("ZOLT_FOLLOW_SECONDS", seconds.c_str());
        // Successive runs share this file. Truncating it keeps wait_for from finding the
        // "Connected" line of the run before.
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        platform::spawn_process({program, "follow"}, out, err, true, pid_);
        ::close(out);
        ::close(err);
    }
    ~Follow() {
        ::kill(pid_, SIGTERM);
        // Blocks until the process is gone, so it can't write to the output file or send requests
        // during the next run.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }
    // Rereads the whole output every 10 ms, so text printed before the call counts too. Gives up
    // after 20 s and returns false.
    bool wait_for(const std::string& text) const {
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < until) {
            if (read_text(out_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// True only when the new address is on the list and the old one is off it; adding without removing
// isn't enough. An absent list counts as empty, hence false.
bool holds(test::Services& peers, const std::string& ip, const std::string& old) {
    auto list = peers.allow_list("vpn-a").value_or(std::vector<std::string>{});
    return std::find(list.begin(), list.end(), ip + "/32") != list.end() &&
           std::find(list.begin(), list.end(), old + "/32") == list.end();
}

void set_ip(test::Services& peers, const std::string& ip) {
    peers.echo().control("POST", "/_control/answer",
                         {{"status", 200}, {"body", json({{"ip", ip}}).dump()}});
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zolt_follow_bench PROGRAM [SECONDS]\n");
        return 2;
    }
    program = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    test::AwsHome home;
    test::Services peers;
    test::TempDir data;
    test::ScopedEnv appdata("APPDATA", data.path().c_str());
    test::ScopedEnv key("AWS_ACCESS_KEY_ID", test::PEER_KEY_ID);
    test::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", test::PEER_SECRET);
    test::ScopedEnv region("AWS_DEFAULT_REGION", test::PEER_REGION);
    const fs::path folder = fs::path(data.path()) / "ZOLT";
    fs::create_directories(folder);
    save_instances(folder / "instances.json", {"vpn-a||Acme"});
    const VpnUserRecord me{"55555555-5555-4555-8555-555555555555",
                           "vpn-a",
                           "Acme",
                           "Me",
                           "me@acme.example",
                           "192.0.2.9",
                           "SG",
                           1700000000};
    peers.put_items({item_from_record(me)});
    remember_registration(registrations_file(folder / "instances.json"), "vpn-a||Acme", me.id);
    peers.set_instance("vpn-a", std::vector<std::string>{"198.51.100.4/32", "192.0.2.9/32"});

    std::printf(
        "| Follow | checks | CPU | per check | echo / Lightsail / DynamoDB requests | RSS |\n");
    std::printf("|---|---|---|---|---|---|\n");
    double per_check = 0;
    for (const char* interval : {"1", "3600"}) {
        Follow follow(data.path(), interval);
        if (!follow.wait_for("✅ Connected: vpn-a")) {
            std::fprintf(stderr, "the follow did not connect\n");
            return 1;
        }
        // Lets work that follows the "Connected" line finish before the counters and the CPU
        // baseline are taken, so the first check isn't charged to the idle time.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        peers.reset();
        const double cpu0 = cpu_seconds(follow.pid());
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const double cpu = cpu_seconds(follow.pid()) - cpu0;
        const int echo = peers.echo().requests(), lightsail = peers.lightsail().requests(),
                  dynamo = peers.dynamo().requests();
        // Echo requests stand for checks: 0.30 s over 60 of them is 0.005 s each. The one-hour run
        // leaves this figure alone, and with no requests the division is skipped.
        if (std::string(interval) == "1") per_check = echo ? cpu / echo : 0;
        char each[32] = "-";
        if (echo) std::snprintf(each, sizeof each, "%.1f ms", cpu / echo * 1000);
        std::printf("| idle, every %s s, %d s | %d | %.2f s | %s | %d / %d / %d | %ld KiB |\n",
                    interval, seconds, echo, cpu, each, echo, lightsail, dynamo,
                    rss_kib(follow.pid()));
    }
    // Whole checks only: an interval of 7 s would give 514.
    const int per_hour = 3600 / DEFAULT_FOLLOW_SECONDS;
    // The "one echo request and nothing else" wording is fixed text; only the numbers are
    // computed. Compare it with the request columns above if the follow's checks change.
    std::printf(
        "\nAt the default %d s: %d checks an hour, each one echo request and nothing else;"
        " about %.2f s of CPU an hour (%.1f ms a check).\n",
        DEFAULT_FOLLOW_SECONDS, per_hour, per_check * per_hour, per_check * 1000);

    // Changes at random moments within the interval.
    std::printf("\n| Interval | changes | address change -> new rule: min | median | max |\n");
    std::printf("|---|---|---|---|---|\n");
    // A fixed seed repeats the same sequence of delays from run to run.
    std::mt19937 random(31);
    for (const char* interval : {"1", "5"}) {
        Follow follow(data.path(), interval);
        if (!follow.wait_for("✅ Connected: vpn-a")) return 1;
        std::vector<double> took;
        std::string old = "203.0.113.7";
        const int interval_ms = std::atoi(interval) * 1000;
        for (int i = 0; i < 8; ++i) {
            // Each measurement ends just after a check. Without this random wait the next change
            // would always fall at the start of an interval and the times would cluster near its
            // full length.
            std::this_thread::sleep_for(std::chrono::milliseconds(
                std::uniform_int_distribution<int>(0, interval_ms)(random)));
            // Gives .110 to .117 for the 1 s interval and .150 to .157 for 5 s, so no address
            // comes up twice and the last octet stays in range.
            const std::string ip =
                "198.51.100." + std::to_string(100 + i + 10 * interval_ms / 1000);
            const auto t0 = Clock::now();
            set_ip(peers, ip);
            // Polling adds up to about 5 ms plus the lookup. A change that never arrives isn't
            // dropped: it enters the results as roughly 30 s and shows up in the max.
            while (!holds(peers, ip, old) && Clock::now() - t0 < std::chrono::seconds(30))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            old = ip;
        }
        std::sort(took.begin(), took.end());
        // With eight samples the median is index 4, the upper of the two middle values.
        std::printf("| %s s | %zu | %.2f s | %.2f s | %.2f s |\n", interval, took.size(),
                    took.front(), took[took.size() / 2], took.back());
    }
    return 0;
}
