// Two copies of the program pressing Connect on one instance, the second press `offset` ms after
// the first, against a Lightsail stand-in that takes about 300 ms per call. The instance already
// holds a third person's range; a round counts when all three ranges end on the list.
//
//   zolt_two_copies [ROUNDS]      prints one line per (Open reading, offset, algorithm)
//
// "previous" is the update as it was before the lease and the read-back: read, close, open with
// the list read plus the address. "now" is connect_address with the register as coordinator.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "register/records.h"
#include "support/services.h"

using namespace zolt;
using Cidrs = std::vector<std::string>;

namespace {

const std::string THIRD = "198.51.100.4/32";

void previous_connect(aws::LightsailClient& client, const std::string& ip) {
    Cidrs before = get_current_cidrs(client, "vpn-a");
    Cidrs updated = cidrs_with(before, ip + "/32");
    PortRule rule{true, updated, {}, {}};
    client.close_instance_public_ports("vpn-a", port_info());
    client.open_instance_public_ports("vpn-a", port_info(&rule));
}

// In a child process: waits until `start`, then connects `ip`.
[[noreturn]] void copy(bool now, const std::string& ip,
                       std::chrono::system_clock::time_point start) {
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    std::this_thread::sleep_until(start);
    int rc = 0;
    try {
        aws::LightsailClient client(test::settings().client_config());
        if (now) {
            aws::DynamoDbClient dynamo(test::settings().client_config());
            RecordTable table(dynamo, TABLE_NAME);
            UpdateOptions options;
            options.table = &table;
            connect_address(client, "vpn-a", ip, options);
        } else {
            previous_connect(client, ip);
        }
    } catch (...) {
        rc = 1;
    }
    std::fflush(stdout);  // not every stream: the peers' reader threads hold their pipes' locks
    _exit(rc);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    test::Services peers;
    std::printf(
        "| Open reading | offset | previous: all three kept | now: all three kept | now: "
        "both presses succeeded |\n|---|---|---|---|---|\n");
    for (const char* open : {"merge", "replace"}) {
        peers.set_readings(open, "clears");
        peers.lightsail().control("POST", "/_control/readings", {{"delay", 0.3}});
        for (int offset : {0, 150, 300, 450, 600, 900}) {
            int kept[2] = {0, 0}, both_ok = 0;
            for (int algorithm = 0; algorithm < 2; ++algorithm) {
                for (int r = 0; r < rounds; ++r) {
                    peers.set_instance("vpn-a", Cidrs{THIRD});
                    const auto start =
                        std::chrono::system_clock::now() + std::chrono::milliseconds(200);
                    std::fflush(stdout);
                    pid_t a = fork();
                    if (a == 0) copy(algorithm == 1, "203.0.113.1", start);
                    pid_t b = fork();
                    if (b == 0)
                        copy(algorithm == 1, "203.0.113.2",
                             start + std::chrono::milliseconds(offset));
                    int sa = 0, sb = 0;
                    waitpid(a, &sa, 0);
                    waitpid(b, &sb, 0);
                    auto list = peers.allow_list("vpn-a").value_or(Cidrs{});
                    auto has = [&](const std::string& c) {
                        return std::find(list.begin(), list.end(), c) != list.end();
                    };
                    kept[algorithm] += has(THIRD) && has("203.0.113.1/32") && has("203.0.113.2/32");
                    if (algorithm == 1)
                        both_ok += WIFEXITED(sa) && WEXITSTATUS(sa) == 0 && WIFEXITED(sb) &&
                                   WEXITSTATUS(sb) == 0;
                }
            }
            std::printf("| %s | %d ms | %d of %d | %d of %d | %d of %d |\n", open, offset, kept[0],
                        rounds, kept[1], rounds, both_ok, rounds);
            std::fflush(stdout);
        }
    }
    return 0;
}
