// Benchmarks against the local peers over HTTPS; prints Markdown table rows (bench/run adds the
// heading).
//   zolt_bench startup ZOLT_BINARY   exec to the shown window, peak and idle RSS
//   zolt_bench actions               add, connect, revoke, delete, and the AWS CLI doing the same
//   zolt_bench refresh N             the All VPN Users refresh with N records in the table
//   zolt_bench startup-large BINARY  the window shown with 100 000 records in the register
//   zolt_bench stalls                the event loop's longest stall during each action, with the
//                                    stand-ins holding every call, and with one service hanging
//   zolt_bench handover              what handing an action to the worker thread costs
//   zolt_bench ownership             growth of an allow-list, Revoke after moves, and the cost of
//                                    a Connect that replaces against one that only adds
//   zolt_bench delayed REPS          start-up, Add, Connect, Connect again, Connect after a pause
//                                    and Revoke, REPS times, as raw lines (bench/delayed runs it
//                                    over a delayed link)
//   zolt_bench delayed-table RTT FAST SLOW   the table of two such runs, at no delay and at RTT ms
//
// "Own share" is the wall time minus the time spent inside libcurl's transfer calls (this binary
// is linked with --wrap for curl_easy_perform, curl_multi_perform and curl_multi_poll). That
// waiting includes the peers' handling, loopback and the client's own TLS work inside libcurl,
// so the share is what our code does around the transfers: signing, JSON, files, widgets.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/action_runner.h"
#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "aws/lightsail.h"
#include "firewall/audit_view.h"
#include "firewall/revoke.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "instances/registrations.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/dialogs.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

extern char** environ;

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Time spent inside libcurl's transfer calls, in nanoseconds (on the actions' thread).
static std::atomic<long long> curl_ns = 0;

extern "C" {
CURLcode __real_curl_easy_perform(CURL* h);
CURLMcode __real_curl_multi_perform(CURLM* m, int* running);
CURLMcode __real_curl_multi_poll(CURLM* m, curl_waitfd* fds, unsigned n, int ms, int* ret);

CURLcode __wrap_curl_easy_perform(CURL* h) {
    auto t = Clock::now();
    CURLcode rc = __real_curl_easy_perform(h);
    curl_ns += (Clock::now() - t).count();
    return rc;
}
CURLMcode __wrap_curl_multi_perform(CURLM* m, int* running) {
    auto t = Clock::now();
    CURLMcode rc = __real_curl_multi_perform(m, running);
    curl_ns += (Clock::now() - t).count();
    return rc;
}
CURLMcode __wrap_curl_multi_poll(CURLM* m, curl_waitfd* fds, unsigned n, int ms, int* ret) {
    auto t = Clock::now();
    CURLMcode rc = __real_curl_multi_poll(m, fds, n, ms, ret);
    curl_ns += (Clock::now() - t).count();
    return rc;
}
}

namespace {

using namespace zolt;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string fmt(double v, int digits = 1) {
    char b[64];
    std::snprintf(b, sizeof b, "%.*f", digits, v);
    return b;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long peak_rss_kb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The CPU time of this process so far, every thread, user and system.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(ru.ru_utime) + ms(ru.ru_stime);
}

long long epoch_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Child {
    int status = -1;
    long max_rss_kb = 0;  // only when asked for
    std::string out;
    double wall_ms = 0;
};

long vm_hwm_kb(pid_t pid) {
    std::ifstream st("/proc/" + std::to_string(pid) + "/status");
    std::string l;
    while (std::getline(st, l))
        if (l.rfind("VmHWM:", 0) == 0) return std::atol(l.c_str() + 6);
    return 0;
}

// Runs argv in cwd with extra NAME=value pairs on top of our environment; stdout is kept
// (or dropped), stderr goes to /dev/null. With peak, the child's own peak RSS is read from
// /proc/PID/status (VmHWM) while it stops at its exit under ptrace. Not wait4's ru_maxrss: the
// kernel carries over the high-water mark of the memory a process had before its exec, and a
// child of posix_spawn had ours.
Child run_child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                const std::string& cwd, bool keep_stdout = true, bool peak = false) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const auto& x : extra_env)
            if (kv.substr(0, kv.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
        if (!replaced) env.push_back(kv);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : const_cast<std::vector<std::string>&>(argv)) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (keep_stdout)
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    // The start time goes last so that building the environment is not counted.
    std::string t0 = "ZOLT_EXEC_T0_NS=" + std::to_string(epoch_ns());
    cenv.push_back(t0.data());
    cenv.push_back(nullptr);
    Child c;
    auto started = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) != 0)
        throw std::runtime_error("cannot run " + argv[0]);
    // Attached right after the exec; the programs measured run for tens of milliseconds at least.
    if (peak && ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0)
        throw std::runtime_error("cannot trace " + argv[0]);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // The child stops at its exit with its output still open, so the pipe is read alongside.
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) c.out.append(buf, static_cast<size_t>(n));
    });
    int st = 0;
    while (waitpid(pid, &st, 0) == pid && WIFSTOPPED(st)) {
        long signal = 0;
        if (st >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
            c.max_rss_kb = vm_hwm_kb(pid);
        else
            signal = WSTOPSIG(st);  // not ours: deliver it
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(signal));
    }
    c.status = st;
    reader.join();
    close(out[0]);
    c.wall_ms = ms_since(started);
    return c;
}

json record_item(int i, int pairs) {
    char ip[32];
    std::snprintf(ip, sizeof ip, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
    VpnUserRecord r{"rec-" + std::to_string(i),
                    "vpn-" + std::to_string(i % pairs),
                    "Company " + std::to_string(i % pairs),
                    "Staff Member " + std::to_string(i),
                    "staff" + std::to_string(i) + "@example.com",
                    ip,
                    "Singapore",
                    1700000000 + (i * 7919) % 100000};
    return item_from_record(r);
}

// A --seed file of n records over `pairs` (server, company) pairs.
std::string write_seed(const std::string& dir, int n, int pairs) {
    std::string path = dir + "/seed.json";
    std::ofstream f(path);
    f << "[";
    for (int i = 0; i < n; ++i) f << (i ? ",\n" : "") << record_item(i, pairs).dump();
    f << "]";
    return path;
}

// The first `keys` pairs of write_seed's as local instance keys.
void write_local_keys(const std::filesystem::path& file, int keys) {
    std::vector<std::string> data;
    for (int i = 0; i < keys; ++i)
        data.push_back("vpn-" + std::to_string(i) + "||Company " + std::to_string(i));
    save_instances(file, data);
}

// A table row on standard output (std::cout is taken off it: the program's console lines).
void emit_row(const std::vector<std::string>& cells) {
    std::string s = "|";
    for (const auto& c : cells) s += " " + c + " |";
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

struct PeerCounts {
    int requests = 0;
    int connections = 0;
    std::string detail;
};

// Requests and connections since the last reset, summed over the peers (each stats call is a
// connection of its own and is not counted).
PeerCounts counts(test::Services& s) {
    PeerCounts c;
    const char* names[] = {"Lightsail", "DynamoDB", "echo"};
    test::Peer* peers[] = {&s.lightsail(), &s.dynamo(), &s.echo()};
    for (int i = 0; i < 3; ++i) {
        json st = peers[i]->control("GET", "/_control/stats");
        int req = st["requests"], conn = int(st["connections"]) - 1;
        c.requests += req;
        c.connections += conn;
        if (req || conn) {
            if (!c.detail.empty()) c.detail += ", ";
            c.detail +=
                std::string(names[i]) + " " + std::to_string(req) + "/" + std::to_string(conn);
        }
    }
    return c;
}

void start_window() {
    test::renew_program();
    test::open_window(test::program());
    test::ui().root->show();
    test::action_runner()->wait_until_idle();
    QApplication::processEvents();
}

void stop_window() {
    test::destroy_main_window();
    test::drop_program();
}

// ---- a. start-up ----

// What the start-up measures with a register read: the peers with `records` records in it, a
// data folder whose list holds 1 000 instances, and the peers' keys in the environment.
struct SeededStart {
    explicit SeededStart(int records)
        : peers(true, {"--seed", write_seed(seed_dir.path(), records, 2000)}) {
        std::filesystem::create_directories(data.path() + "/ZOLT");
        write_local_keys(data.path() + "/ZOLT/instances.json", 1000);
        setenv("AWS_ACCESS_KEY_ID", test::PEER_KEY_ID, 1);
        setenv("AWS_SECRET_ACCESS_KEY", test::PEER_SECRET, 1);
        setenv("AWS_DEFAULT_REGION", test::PEER_REGION, 1);
    }
    test::TempDir seed_dir;
    test::Services peers;
    test::TempDir data;
};

int bench_startup(const std::string& binary) {
    const int runs = 21;
    auto measure = [&](const std::string& label, const std::string& appdata,
                       const std::function<std::string()>& note) {
        std::vector<double> shown;
        long rss = 0;
        for (int i = 0; i < runs; ++i) {
            Child c = run_child(
                {binary},
                {"APPDATA=" + appdata, "QT_QPA_PLATFORM=offscreen", "ZOLT_QUIT_AFTER_SHOWN=1"},
                appdata, true, true);
            auto at = c.out.find("window shown after ");
            if (c.status != 0 || at == std::string::npos || c.max_rss_kb == 0)
                throw std::runtime_error("start-up run failed (status " + std::to_string(c.status) +
                                         ", peak " + std::to_string(c.max_rss_kb) +
                                         " kB): " + c.out);
            shown.push_back(std::atof(c.out.c_str() + at + 19) / 1000.0);
            rss = std::max(rss, c.max_rss_kb);
        }
        emit_row({label,
                  fmt(median(shown)) + " ms (min " +
                      fmt(*std::min_element(shown.begin(), shown.end())) + ")",
                  "", note(), fmt(rss / 1024.0) + " MB", "", ""});
    };

    test::TempDir empty;
    // Nothing to read: any attempt at the network would fail at once on port 9.
    setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
    measure("a. window shown, empty list (median of 21)", empty.path(),
            [] { return std::string("none (no network)"); });

    // Idle: the resident size a second after the window is shown.
    {
        std::string t0 = std::to_string(epoch_ns());
        int out[2];
        if (pipe(out) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&fa, empty.path().c_str());
        setenv("APPDATA", empty.path().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("ZOLT_EXEC_T0_NS", t0.c_str(), 1);
        std::string b = binary;
        char* argv[] = {b.data(), nullptr};
        pid_t pid;
        posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        while (fgets(line, sizeof line, f) && !strstr(line, "window shown after")) {
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::ifstream st("/proc/" + std::to_string(pid) + "/status");
        std::string l, rss = "?";
        while (std::getline(st, l))
            if (l.rfind("VmRSS:", 0) == 0) rss = fmt(std::atol(l.c_str() + 6) / 1024.0) + " MB";
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        fclose(f);
        unsetenv("ZOLT_EXEC_T0_NS");
        emit_row({"a. idle RSS, empty list (1 s after shown)", "", "", "", rss, "", ""});
    }
    unsetenv("AWS_ENDPOINT_URL");

    SeededStart seeded(10000);
    test::Services& peers = seeded.peers;
    const test::TempDir& data = seeded.data;
    peers.reset();
    measure("a. window shown, 1 000 keys, 10 000 records (median of 21)", data.path(), [&] {
        PeerCounts c = counts(peers);
        return "DynamoDB " + std::to_string(c.requests / runs) + "/" +
               std::to_string(c.connections / runs) + " per run";
    });

    // The window does not wait for the register: DynamoDB that never answers.
    test::Peer silent("aws_fault_peer.py");
    silent.control("POST", "/_control/fault",
                   {{"operation", "*"}, {"stall", 600}, {"count", 100000}});
    setenv("AWS_ENDPOINT_URL_DYNAMODB", silent.url().c_str(), 1);
    measure("a. window shown, 1 000 keys, DynamoDB hanging (median of 21)", data.path(),
            [] { return std::string("DynamoDB never answers"); });
    unsetenv("AWS_ENDPOINT_URL_DYNAMODB");
    return 0;
}

// The window shown with 100 000 records in the register (seeding takes minutes).
int bench_startup_large(const std::string& binary) {
    const int runs = 5;
    SeededStart seeded(100000);
    const test::TempDir& data = seeded.data;
    std::vector<double> shown;
    for (int i = 0; i < runs; ++i) {
        Child c = run_child(
            {binary},
            {"APPDATA=" + data.path(), "QT_QPA_PLATFORM=offscreen", "ZOLT_QUIT_AFTER_SHOWN=1"},
            data.path(), true, false);
        auto at = c.out.find("window shown after ");
        if (c.status != 0 || at == std::string::npos)
            throw std::runtime_error("start-up run failed: " + c.out);
        shown.push_back(std::atof(c.out.c_str() + at + 19) / 1000.0);
    }
    emit_row({"a. window shown, 1 000 keys, 100 000 records (median of 5)",
              fmt(median(shown)) + " ms (min " +
                  fmt(*std::min_element(shown.begin(), shown.end())) + ")",
              "", "", "", "", ""});
    return 0;
}

// ---- b. actions, d. the AWS CLI ----

struct Stat {
    std::vector<double> wall, own;
    PeerCounts last;
};

template <class F>
void measure_into(test::Services& peers, Stat& s, F action) {
    peers.reset();
    curl_ns = 0;
    auto t = Clock::now();
    action();
    test::action_runner()->wait_until_idle();
    double wall = ms_since(t);
    s.wall.push_back(wall);
    s.own.push_back(wall - curl_ns / 1e6);
    s.last = counts(peers);
}

std::vector<std::string> aws_cli(test::Services& peers, bool lightsail) {
    return {"/usr/bin/aws", "--endpoint-url",
            lightsail ? peers.lightsail().url() : peers.dynamo().url(), "--output", "json"};
}

double run_road(const std::vector<std::vector<std::string>>& commands, const std::string& home) {
    auto t = Clock::now();
    for (const auto& argv : commands) {
        Child c = run_child(argv,
                            {"HOME=" + home, "AWS_ACCESS_KEY_ID=" + std::string(test::PEER_KEY_ID),
                             "AWS_SECRET_ACCESS_KEY=" + std::string(test::PEER_SECRET),
                             "AWS_DEFAULT_REGION=" + std::string(test::PEER_REGION),
                             "AWS_PAGER=", "AWS_MAX_ATTEMPTS=1", "AWS_EC2_METADATA_DISABLED=true"},
                            home, false);
        if (c.status != 0) {
            std::string all;
            for (const auto& a : argv) all += a + " ";
            throw std::runtime_error("failed: " + all);
        }
    }
    return ms_since(t);
}

int bench_actions() {
    test::Services peers(true);
    peers.set_instance("vpn-a", std::vector<std::string>{"0.0.0.0/0"});
    start_window();
    const int reps = 20;
    Stat add, connect, revoke, del;
    for (int i = 0; i < reps; ++i) {
        test::ui().instance_entry->setText("vpn-a");
        test::ui().company_entry->setText("Acme");
        test::ui().staff_entry->setText("Ann");
        test::ui().email_entry->setText("ann@acme.example");
        test::ui().country_entry->setText("Singapore");
        measure_into(peers, add, [] { QTest::mouseClick(test::ui().add_button, Qt::LeftButton); });
        measure_into(peers, connect,
                     [] { QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton); });

        // Revoke: timed from the moment "Yes" is pressed.
        peers.reset();
        Clock::time_point yes_at;
        test::DialogAnswerer yes(QMessageBox::Yes, [&] {
            yes_at = Clock::now();
            curl_ns = 0;
        });
        auto* t = test::ui().all_users_table;
        if (test::ui().all_users_model->rowCount() != 1)
            throw std::runtime_error("expected one record");
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {},
                          t->visualRect(t->model()->index(0, 6)).center());
        test::action_runner()->wait_until_idle();
        double wall = ms_since(yes_at);
        revoke.wall.push_back(wall);
        revoke.own.push_back(wall - curl_ns / 1e6);
        revoke.last = counts(peers);
        if (test::ui().all_users_model->rowCount() != 0) throw std::runtime_error("revoke failed");

        auto* lt = test::ui().local_table;
        measure_into(peers, del, [lt] {
            QTest::mouseClick(lt->viewport(), Qt::LeftButton, {},
                              lt->visualRect(lt->model()->index(0, 2)).center());
        });
        if (test::ui().local_model->rowCount() != 0) throw std::runtime_error("delete failed");
    }
    stop_window();

    // The same work with the AWS CLI, one process per call, and curl for the address.
    test::TempDir home;
    const std::string T = TABLE_NAME;
    const std::string item = record_item(424242, 1).dump();
    const std::string port443 = "fromPort=443,toPort=443,protocol=tcp";
    const std::string open_with =
        R"({"fromPort":443,"toPort":443,"protocol":"tcp","cidrs":["192.168.1.1/32","203.0.113.7/32"]})";
    const std::string open_without =
        R"({"fromPort":443,"toPort":443,"protocol":"tcp","cidrs":["192.168.1.1/32"]})";
    auto L = [&](std::vector<std::string> args) {
        auto a = aws_cli(peers, true);
        a.insert(a.end(), args.begin(), args.end());
        return a;
    };
    auto D = [&](std::vector<std::string> args) {
        auto a = aws_cli(peers, false);
        a.insert(a.end(), args.begin(), args.end());
        return a;
    };
    std::vector<std::string> lookup = {"/usr/bin/curl", "-sf", "--cacert", peers.echo().ca_file(),
                                       peers.echo().url() + "/?format=json"};
    std::vector<std::vector<std::string>> cli_add = {
        lookup, D({"dynamodb", "put-item", "--table-name", T, "--item", item}),
        D({"dynamodb", "scan", "--table-name", T})};
    std::vector<std::vector<std::string>> cli_connect = {
        lookup, L({"lightsail", "get-instance-port-states", "--instance-name", "vpn-a"}),
        L({"lightsail", "close-instance-public-ports", "--instance-name", "vpn-a", "--port-info",
           port443}),
        L({"lightsail", "open-instance-public-ports", "--instance-name", "vpn-a", "--port-info",
           open_with})};
    std::vector<std::vector<std::string>> cli_revoke = {
        L({"lightsail", "get-instance-port-states", "--instance-name", "vpn-a"}),
        L({"lightsail", "close-instance-public-ports", "--instance-name", "vpn-a", "--port-info",
           port443}),
        L({"lightsail", "open-instance-public-ports", "--instance-name", "vpn-a", "--port-info",
           open_without}),
        D({"dynamodb", "delete-item", "--table-name", T, "--key", R"({"id":{"S":"rec-424242"}})"}),
        D({"dynamodb", "scan", "--table-name", T})};
    std::vector<double> c_add, c_connect, c_revoke;
    PeerCounts n_add, n_connect, n_revoke;
    for (int i = 0; i < 3; ++i) {
        peers.reset();
        c_add.push_back(run_road(cli_add, home.path()));
        n_add = counts(peers);
        peers.reset();
        c_connect.push_back(run_road(cli_connect, home.path()));
        n_connect = counts(peers);
        peers.reset();
        c_revoke.push_back(run_road(cli_revoke, home.path()));
        n_revoke = counts(peers);
    }

    auto print = [&](const std::string& name, const Stat& s, const std::vector<double>& cli,
                     const PeerCounts& cli_counts) {
        std::string cli_text = cli.empty() ? "n/a (local file only)"
                                           : fmt(median(cli)) + " ms (" + cli_counts.detail + ")";
        std::string ratio = cli.empty() ? "" : fmt(median(cli) / median(s.wall), 0) + "×";
        emit_row({"b. " + name + " (median of " + std::to_string(reps) + ")",
                  fmt(median(s.wall), 2) + " ms", fmt(median(s.own), 2) + " ms",
                  s.last.detail.empty() ? "none" : s.last.detail, "", cli_text, ratio});
    };
    print("add", add, c_add, n_add);
    print("connect", connect, c_connect, n_connect);
    print("revoke", revoke, c_revoke, n_revoke);
    print("delete", del, {}, {});
    return 0;
}

// ---- c. refresh ----

int bench_refresh(int n) {
    test::TempDir seed_dir;
    const int pairs = 2000;
    auto seeding = Clock::now();
    test::Services peers(true, {"--seed", write_seed(seed_dir.path(), n, pairs)});
    std::cerr << "seeded " << n << " records in " << fmt(ms_since(seeding) / 1000) << " s\n";
    std::filesystem::remove(test::settings().INSTANCE_FILE);
    start_window();  // empty list: nothing read yet
    write_local_keys(test::settings().INSTANCE_FILE, 1000);
    const long rss_before = peak_rss_kb();
    const int reps = n >= 100000 ? 3 : 5;
    Stat s;
    std::vector<double> cpu;
    for (int i = 0; i < reps; ++i) {
        const double before = cpu_ms();
        measure_into(peers, s, [] {
            update_all_users_table(test::window());
            QApplication::processEvents();  // the view's layout and paint of the new rows
        });
        cpu.push_back(cpu_ms() - before);
    }
    std::cerr << "process CPU of a refresh of " << n
              << " records (every thread, TLS included): " << fmt(median(cpu)) << " ms, median of "
              << reps << "\n";
    const int shown = test::ui().all_users_model->rowCount();
    const long rss_after = peak_rss_kb();
    {
        // Where the own share goes, along the refresh's own road: reading the pages (minus the
        // waiting) while keeping the local pairs' records, then sorting them.
        const auto pairs = local_pairs(load_instances(test::settings().INSTANCE_FILE));
        curl_ns = 0;
        auto t = Clock::now();
        auto records = test::program().table.read_all_records(&pairs);
        double read = ms_since(t) - curl_ns / 1e6;
        t = Clock::now();
        auto sorted = sort_records(std::move(records));
        double sort = ms_since(t);
        std::cerr << "own share: reading and filtering pages " << fmt(read) << " ms, sort "
                  << fmt(sort) << " ms, the rest (rows, model, view) "
                  << fmt(median(s.own) - read - sort) << " ms\n";
    }
    stop_window();

    test::TempDir home;
    std::vector<double> cli;
    PeerCounts cli_counts;
    for (int i = 0; i < (n >= 100000 ? 1 : 3); ++i) {
        peers.reset();
        auto a = aws_cli(peers, false);
        for (const char* x : {"dynamodb", "scan", "--table-name", TABLE_NAME}) a.push_back(x);
        cli.push_back(run_road({a}, home.path()));
        cli_counts = counts(peers);
    }
    emit_row({"c. refresh, " + std::to_string(n) + " records, " + std::to_string(shown) +
                  " shown (median of " + std::to_string(reps) + ")",
              fmt(median(s.wall)) + " ms", fmt(median(s.own)) + " ms", s.last.detail,
              fmt(rss_after / 1024.0) + " MB (" + fmt(rss_before / 1024.0) + " before)",
              fmt(median(cli)) + " ms (" + cli_counts.detail + ")",
              fmt(median(cli) / median(s.wall), 1) + "×"});
    return 0;
}

// ---- e. the event loop while actions run ----

// Fires every 10 ms on the event thread; the longest gap between two firings is the longest the
// window could not paint or answer.
class StallProbe {
public:
    StallProbe() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    }
    void start() {
        longest_ = 0;
        last_ = Clock::now();
        timer_.start();
    }
    double stop() {
        tick();
        timer_.stop();
        return longest_;
    }

private:
    void tick() {
        const auto now = Clock::now();
        longest_ =
            std::max(longest_, std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }
    QTimer timer_;
    Clock::time_point last_;
    double longest_ = 0;
};

struct Stall {
    double wall_ms = 0;
    double longest_ms = 0;
};

// The window opened and shown as start-up does it; its refresh runs on.
void open_window() {
    test::open_window(test::program());
    test::ui().root->show();
}

// Runs one action through the window under the probe, until the runner is idle again.
template <class F>
Stall probe_action(F press) {
    StallProbe probe;
    probe.start();
    const auto t = Clock::now();
    press();
    test::action_runner()->wait_until_idle();
    Stall s{ms_since(t), 0};
    QApplication::processEvents();
    s.longest_ms = probe.stop();
    return s;
}

void emit_stall(const std::string& action, const std::string& condition, const Stall& s) {
    emit_row({action, condition, fmt(s.wall_ms) + " ms", fmt(s.longest_ms) + " ms",
              fmt(s.wall_ms) + " ms"});
}

void fill_add_entries() {
    test::ui().instance_entry->setText("vpn-a");
    test::ui().company_entry->setText("Acme");
    test::ui().staff_entry->setText("Ann");
    test::ui().email_entry->setText("ann@acme.example");
    test::ui().country_entry->setText("Singapore");
}

void press_revoke() {
    auto* t = test::ui().all_users_table;
    if (test::ui().all_users_model->rowCount() < 1) throw std::runtime_error("no record to revoke");
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {},
                      t->visualRect(t->model()->index(0, 6)).center());
}

void press_audit_remove() {
    if (!test::audit_ui().dialog) throw std::runtime_error("no audit dialog");
    auto* t = test::audit_ui().table;
    for (int r = 0; r < test::audit_ui().model->rowCount(); ++r)
        if (test::audit_ui().model->cells(r).value(column_headings(AUDIT_COLUMNS).size() - 1) ==
            "Remove") {
            QTest::mouseClick(
                t->viewport(), Qt::LeftButton, {},
                t->visualRect(t->model()->index(r, column_headings(AUDIT_COLUMNS).size() - 1))
                    .center());
            return;
        }
    throw std::runtime_error("no range to remove");
}

// Every action with each call held 300 ms by the stand-ins, then with one service hanging.
int bench_stalls() {
    test::Services peers(true);
    save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
    const json held = {{"operation", "*"}, {"stall", 0.3}, {"count", 100000}};
    auto hold_all = [&] {
        peers.lightsail().control("POST", "/_control/fault", held);
        peers.dynamo().control("POST", "/_control/fault", held);
        peers.echo().control("POST", "/_control/fault",
                             {{"operation", "GET"}, {"stall", 0.3}, {"count", 100000}});
    };
    const std::string h = "every call held 300 ms";
    test::DialogAnswerer yes(QMessageBox::Yes);

    peers.set_instance("vpn-a", std::vector<std::string>{"198.51.100.4/32", "198.51.100.77/32"});
    test::renew_program();
    peers.reset();
    hold_all();
    emit_stall("start-up (window built, register read)", h, probe_action(open_window));
    test::ui().instance_menu->setCurrentText("vpn-a||Acme");
    fill_add_entries();
    emit_stall("add", h,
               probe_action([] { QTest::mouseClick(test::ui().add_button, Qt::LeftButton); }));
    emit_stall("connect", h,
               probe_action([] { QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton); }));
    emit_stall("users refresh", h, probe_action([] { update_all_users_table(test::window()); }));
    emit_stall("audit", h,
               probe_action([] { QTest::mouseClick(test::ui().audit_btn, Qt::LeftButton); }));
    emit_stall("audit: Remove", h, probe_action(press_audit_remove));
    emit_stall("revoke", h, probe_action(press_revoke));
    stop_window();

    // One service that never answers (it holds each call ten minutes).
    test::Peer silent("aws_fault_peer.py");
    silent.control("POST", "/_control/fault",
                   {{"operation", "*"}, {"stall", 600}, {"count", 100000}});
    struct Hang {
        const char* what;
        const char* variable;  // the endpoint pointed at the silent stand-in; null: the echo
    };
    for (const Hang& hang : {Hang{"Lightsail hanging", "AWS_ENDPOINT_URL_LIGHTSAIL"},
                             Hang{"DynamoDB hanging", "AWS_ENDPOINT_URL_DYNAMODB"},
                             Hang{"address service hanging", nullptr}}) {
        peers.reset();
        peers.set_instance("vpn-a", std::vector<std::string>{"198.51.100.4/32"});
        std::unique_ptr<test::ScopedEnv> env;
        if (hang.variable)
            env = std::make_unique<test::ScopedEnv>(hang.variable, silent.url().c_str());
        else
            peers.echo().control("POST", "/_control/fault",
                                 {{"operation", "GET"}, {"stall", 600}, {"count", 100000}});
        test::renew_program();
        emit_stall("start-up", hang.what, probe_action(open_window));
        test::ui().instance_menu->setCurrentText("vpn-a||Acme");
        emit_stall("connect", hang.what,
                   probe_action([] { QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton); }));
        fill_add_entries();
        emit_stall("add", hang.what,
                   probe_action([] { QTest::mouseClick(test::ui().add_button, Qt::LeftButton); }));
        stop_window();
    }
    return 0;
}

// What the hand-over itself costs: an action that does nothing, from the press to idle, and
// one text shown from the worker.
int bench_handover() {
    test::Services peers(true);
    test::renew_program();
    test::build_main_window();
    test::ui().root->show();
    QApplication::processEvents();
    const int reps = 200;
    std::vector<double> empty, hop, text;
    for (int i = 0; i < reps; ++i) {
        auto t = Clock::now();
        test::window().run([](ActionContext&) {});
        test::action_runner()->wait_until_idle();
        empty.push_back(ms_since(t) * 1000);
        double hop_us = 0, text_us = 0;
        test::window().run([&](ActionContext& context) {
            on_event_thread([] {});  // after the start's own repaint of the controls
            auto h = Clock::now();
            on_event_thread([] {});
            hop_us = ms_since(h) * 1000;
            h = Clock::now();
            context.progress("Getting your public IP...");
            text_us = ms_since(h) * 1000;
        });
        test::action_runner()->wait_until_idle();
        hop.push_back(hop_us);
        text.push_back(text_us);
    }
    stop_window();
    emit_row({"b. hand-over: an empty action, press to idle (median of 200)",
              fmt(median(empty)) + " µs", "", "", "", "", ""});
    emit_row({"b. hand-over: one call on the event thread from the worker (median of 200)",
              fmt(median(hop)) + " µs", "", "", "", "", ""});
    emit_row({"b. hand-over: one status text from the worker, painted (median of 200)",
              fmt(median(text)) + " µs", "", "", "", "", ""});
    return 0;
}

}  // namespace

// ---- e. ownership ----
//
// "Before" is Connect without a registration of this machine, which adds only: exactly what
// Connect did before records learnt their addresses; its Revoke took the record's ip alone.

namespace own {

const std::string KEY = "vpn-o||Acme";

void set_echo(test::Services& peers, const std::string& ip) {
    peers.echo().control("POST", "/_control/answer",
                         {{"status", 200}, {"body", json({{"ip", ip}}).dump()}});
}

std::string address(int person, int n) {
    return "10." + std::to_string(person) + "." + std::to_string(n / 250) + "." +
           std::to_string(n % 250 + 1);
}

// Seeds `people` records of vpn-o and opens the window on it.
void begin(test::Services& peers, int people, const std::vector<std::string>& rule) {
    peers.set_instance("vpn-o", rule);
    {
        aws::DynamoDbClient d(test::settings().client_config());
        RecordTable t(d, TABLE_NAME);
        for (const auto& item : peers.items()) t.delete_record(item["id"]["S"]);
    }
    json items = json::array();
    for (int p = 0; p < people; ++p)
        items.push_back(item_from_record({"p" + std::to_string(p), "vpn-o", "Acme",
                                          "Person " + std::to_string(p), "p@acme.example",
                                          address(p, 0), "SG", 1700000000}));
    peers.dynamo().control("POST", "/_control/items", {{"table", TABLE_NAME}, {"items", items}});
    save_instances(test::settings().INSTANCE_FILE, {KEY});
    std::filesystem::remove(registrations_file(test::settings().INSTANCE_FILE));
    start_window();
}

// Connect through the window as `person` of this machine (owned) or with no registration.
void connect_as(test::Services& peers, int person, const std::string& ip, bool owned) {
    const auto file = registrations_file(test::settings().INSTANCE_FILE);
    if (owned)
        save_registrations(file, {{KEY, {"p" + std::to_string(person)}}});
    else
        std::filesystem::remove(file);
    set_echo(peers, ip);
    QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton);
    test::action_runner()->wait_until_idle();
}

struct Growth {
    size_t ranges = 0;
    int refusals = 0;
};

// Everyone moves `moves` times, in rounds, onto an instance holding 5 other ranges.
Growth grow(test::Services& peers, int people, int moves, bool owned) {
    begin(peers, people,
          {"192.0.2.1/32", "192.0.2.2/32", "192.0.2.3/32", "192.0.2.4/32", "192.0.2.5/32"});
    Growth g;
    for (int n = 0; n < moves; ++n)
        for (int p = 0; p < people; ++p) {
            connect_as(peers, p, address(p, n), owned);
            const QString text = test::ui().message_label->text();
            if (text.contains("is full"))
                ++g.refusals;
            else if (!text.startsWith("✅"))
                throw std::runtime_error(text.toStdString());
        }
    g.ranges = peers.allow_list("vpn-o").value_or(std::vector<std::string>{}).size();
    stop_window();
    return g;
}

// One person connects from three addresses in turn, then is revoked: how many stay.
int left_after_revoke(test::Services& peers, bool owned) {
    begin(peers, 1, {"192.0.2.1/32"});
    for (int n = 0; n < 3; ++n) connect_as(peers, 0, address(0, n), owned);
    if (owned) {
        test::DialogAnswerer yes(QMessageBox::Yes);
        auto* t = test::ui().all_users_table;
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {},
                          t->visualRect(t->model()->index(0, 6)).center());
        test::action_runner()->wait_until_idle();
    } else {
        // The Revoke of before: the record's registration address, then the record.
        aws::LightsailClient client(test::settings().client_config());
        revoke_ip(client, &test::program().table, "vpn-o", address(0, 0));
        test::program().table.delete_record("p0");
    }
    const auto rule = peers.allow_list("vpn-o").value_or(std::vector<std::string>{});
    stop_window();
    int left = 0;
    for (int n = 0; n < 3; ++n) left += std::count(rule.begin(), rule.end(), address(0, n) + "/32");
    return left;
}

}  // namespace own

int bench_ownership() {
    test::Services peers(true);
    const own::Growth one_before = own::grow(peers, 1, 70, false);
    const own::Growth one_after = own::grow(peers, 1, 70, true);
    const own::Growth team_before = own::grow(peers, 20, 10, false);
    const own::Growth team_after = own::grow(peers, 20, 10, true);
    auto growth = [](const own::Growth& g) {
        return std::to_string(g.ranges) + " ranges, " + std::to_string(g.refusals) + " refused";
    };
    emit_row({"f. 1 person from 70 addresses, 5 other ranges: before", growth(one_before), "", "",
              "", "", ""});
    emit_row({"f. 1 person from 70 addresses, 5 other ranges: after", growth(one_after), "", "", "",
              "", ""});
    emit_row({"f. 20 people from 10 addresses each, 5 other ranges: before", growth(team_before),
              "", "", "", "", ""});
    emit_row({"f. 20 people from 10 addresses each, 5 other ranges: after", growth(team_after), "",
              "", "", "", ""});
    emit_row({"f. Revoke after 3 addresses: before",
              std::to_string(own::left_after_revoke(peers, false)) + " of 3 stay", "", "", "", "",
              ""});
    emit_row({"f. Revoke after 3 addresses: after",
              std::to_string(own::left_after_revoke(peers, true)) + " of 3 stay", "", "", "", "",
              ""});

    // Cost: a Connect that adds only against one that replaces the previous address.
    const int reps = 20;
    Stat plain, replacing;
    own::begin(peers, 1, {"192.0.2.1/32"});
    // The list grows by one range each time (21 at the end): no change behind the program's
    // back, which the next update would first read again.
    for (int i = 0; i < reps; ++i) {
        measure_into(peers, plain, [&] { own::connect_as(peers, 0, own::address(0, i), false); });
        if (!test::ui().message_label->text().startsWith("✅"))
            throw std::runtime_error("plain failed");
    }
    own::connect_as(peers, 0, own::address(0, 99), true);  // the record now holds an address
    for (int i = 0; i < reps; ++i) {
        measure_into(peers, replacing,
                     [&] { own::connect_as(peers, 0, own::address(0, 100 + i), true); });
        if (!test::ui().message_label->text().contains("; replaced "))
            throw std::runtime_error("replacing failed: " +
                                     test::ui().message_label->text().toStdString());
    }
    stop_window();
    for (auto [name, s] : {std::pair{"plain (adds only)", &plain}, {"replacing", &replacing}})
        emit_row({std::string("f. connect, ") + name + " (median of " + std::to_string(reps) + ")",
                  fmt(median(s->wall), 2) + " ms", fmt(median(s->own), 2) + " ms", s->last.detail,
                  "", "", ""});
    return 0;
}

// ---- g. over a delayed link (bench/delayed) ----
//
// bench/delayed runs `delayed` twice with the peers in a network namespace behind a link of
// 0 ms and of RTT ms; what a run at RTT takes longer, divided by RTT, is the number of round
// trips that followed one another.

namespace delayed {

// The status line's texts with the time each was first painted, read every millisecond.
class StatusWatch {
public:
    StatusWatch() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    }
    void start(Clock::time_point from) {
        from_ = from;
        seen_.clear();
        timer_.start();
    }
    void stop() {
        look();
        timer_.stop();
    }
    // When the text it ends with was first shown, and how often it gave way to another after.
    std::pair<double, int> final_text() const {
        if (seen_.empty()) return {0, 0};
        const QString& last = seen_.back().second;
        for (size_t i = 0; i < seen_.size(); ++i)
            if (seen_[i].second == last) return {seen_[i].first, int(seen_.size() - 1 - i) / 2};
        return {0, 0};
    }
    QString last() const { return seen_.empty() ? QString() : seen_.back().second; }

private:
    void look() {
        const QString text =
            test::ui().message_label ? test::ui().message_label->text() : QString();
        if (seen_.empty() || seen_.back().second != text)
            seen_.push_back(
                {std::chrono::duration<double, std::milli>(Clock::now() - from_).count(), text});
    }
    QTimer timer_;
    Clock::time_point from_;
    std::vector<std::pair<double, QString>> seen_;
};

struct Connections {
    int echo = 0, lightsail = 0, dynamo = 0;
};

Connections connections(test::Services& s) {
    auto opened = [](test::Peer& p) {
        return int(p.control("GET", "/_control/stats")["connections"]) - 1;  // less this call
    };
    return {opened(s.echo()), opened(s.lightsail()), opened(s.dynamo())};
}

// One raw line: action, rep, ms to the final text, ms to idle, connections, flicker, the text.
void emit_raw(const std::string& action, int rep, double final_ms, double idle_ms,
              const Connections& c, int flicker, const QString& text) {
    std::printf("%s\t%d\t%.1f\t%.1f\t%d\t%d\t%d\t%d\t%s\n", action.c_str(), rep, final_ms, idle_ms,
                c.echo, c.lightsail, c.dynamo, flicker, text.toStdString().c_str());
    std::fflush(stdout);
}

// Runs press (from `from`, or from when press says) until idle; the start-up has no status text,
// its end is the filled table.
template <class F>
void measure(test::Services& peers, const std::string& action, int rep, F press,
             const Clock::time_point* from = nullptr,
             const std::function<void()>& prepare = nullptr) {
    peers.reset();
    if (prepare) prepare();  // control calls: before the peers' counts are read
    const Connections before = connections(peers);
    StatusWatch watch;
    const auto t = Clock::now();
    watch.start(t);
    press();
    test::action_runner()->wait_until_idle();
    const auto start = from ? *from : t;
    const double idle = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    QApplication::processEvents();
    watch.stop();
    auto [final_ms, flicker] = watch.final_text();
    final_ms -= std::chrono::duration<double, std::milli>(start - t).count();
    if (action == "start-up") {
        final_ms = idle;
        flicker = 0;
    }
    Connections c = connections(peers);
    // Each stats call is a connection of its own.
    c = {c.echo - before.echo - 1, c.lightsail - before.lightsail - 1,
         c.dynamo - before.dynamo - 1};
    emit_raw(action, rep, final_ms, idle, c, flicker, watch.last());
}

int run(int reps) {
    test::Services peers(true);
    peers.set_instance("vpn-a", std::vector<std::string>{"198.51.100.9/32"});
    for (int rep = 0; rep < reps; ++rep) {
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        test::renew_program();
        measure(peers, "start-up", rep, [] {
            test::open_window(test::program());
            test::ui().root->show();
        });
        if (test::ui().all_users_model->rowCount() != 0)
            throw std::runtime_error("register not empty");
        fill_add_entries();
        measure(peers, "Add", rep,
                [] { QTest::mouseClick(test::ui().add_button, Qt::LeftButton); });
        if (test::ui().all_users_model->rowCount() != 1) throw std::runtime_error("add failed");
        test::ui().instance_menu->setCurrentText("vpn-a||Acme");
        measure(peers, "Connect & Replace IP", rep,
                [] { QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton); });
        if (!test::ui().message_label->text().startsWith("✅"))
            throw std::runtime_error("connect failed: " +
                                     test::ui().message_label->text().toStdString());
        // Every connection open now; another address, so that the list changes.
        measure(
            peers, "Connect again, from a new address", rep,
            [] { QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton); }, nullptr,
            [&] { own::set_echo(peers, "203.0.113." + std::to_string(20 + rep)); });
        if (!test::ui().message_label->text().contains("; replaced "))
            throw std::runtime_error("second connect failed: " +
                                     test::ui().message_label->text().toStdString());
        // As after a pause long enough for the services to close the idle connections.
        measure(
            peers, "Connect after the services closed the idle connections", rep,
            [] { QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton); }, nullptr,
            [&] {
                own::set_echo(peers, "203.0.113." + std::to_string(120 + rep));
                for (test::Peer* p : {&peers.echo(), &peers.lightsail(), &peers.dynamo()})
                    p->control("POST", "/_control/drop_connections");
            });
        if (!test::ui().message_label->text().contains("; replaced "))
            throw std::runtime_error("connect after the pause failed: " +
                                     test::ui().message_label->text().toStdString());
        {
            Clock::time_point yes_at;
            test::DialogAnswerer yes(QMessageBox::Yes, [&] { yes_at = Clock::now(); });
            measure(
                peers, "Revoke (from \"Yes\")", rep, [] { press_revoke(); }, &yes_at);
            if (test::ui().all_users_model->rowCount() != 0)
                throw std::runtime_error("revoke failed");
        }
        stop_window();

        // A Revoke as the run's first call to Lightsail: a new run, a record added (Add reaches
        // only the echo and the register) whose address the rule holds; no lease item, so the
        // rule is read once, as it is for a list nobody changed.
        const std::string ip = "203.0.113." + std::to_string(200 + rep);
        test::renew_program();
        test::clear_peers_and_register(peers);
        peers.set_instance("vpn-a", std::vector<std::string>{"198.51.100.9/32", ip + "/32"});
        own::set_echo(peers, ip);
        start_window();
        fill_add_entries();
        QTest::mouseClick(test::ui().add_button, Qt::LeftButton);
        test::action_runner()->wait_until_idle();
        if (test::ui().all_users_model->rowCount() != 1) throw std::runtime_error("add failed");
        Clock::time_point first_yes_at;
        test::DialogAnswerer first_yes(QMessageBox::Yes, [&] { first_yes_at = Clock::now(); });
        measure(
            peers, "Revoke (from \"Yes\"), Lightsail's connection not yet open", rep,
            [] { press_revoke(); }, &first_yes_at);
        if (test::ui().all_users_model->rowCount() != 0 ||
            peers.allow_list("vpn-a") != std::vector<std::string>{"198.51.100.9/32"})
            throw std::runtime_error("the first revoke failed: " +
                                     test::ui().message_label->text().toStdString());
        stop_window();
    }
    return 0;
}

struct Raw {
    std::string action;
    int rep = 0;
    double final_ms = 0, idle_ms = 0;
    Connections opened;
    int flicker = 0;
};

std::vector<Raw> read_raw(const std::string& file) {
    std::ifstream in(file);
    std::vector<Raw> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Raw r;
        std::string field;
        std::vector<std::string> v;
        while (std::getline(f, field, '\t')) v.push_back(field);
        if (v.size() < 8) continue;
        r.action = v[0];
        r.rep = std::stoi(v[1]);
        r.final_ms = std::stod(v[2]);
        r.idle_ms = std::stod(v[3]);
        r.opened = {std::stoi(v[4]), std::stoi(v[5]), std::stoi(v[6])};
        r.flicker = std::stoi(v[7]);
        out.push_back(r);
    }
    return out;
}

std::string opened_text(const Connections& c) {
    return std::to_string(c.echo) + "/" + std::to_string(c.lightsail) + "/" +
           std::to_string(c.dynamo);
}

int table(double rtt, const std::string& fast_file, const std::string& slow_file) {
    const auto fast = read_raw(fast_file), slow = read_raw(slow_file);
    std::vector<std::string> actions;
    for (const Raw& r : slow)
        if (std::find(actions.begin(), actions.end(), r.action) == actions.end())
            actions.push_back(r.action);
    for (const std::string& action : actions) {
        std::vector<double> wall, idle, trips, trips_idle;
        std::vector<std::string> opened;
        int flicker = 0;
        for (const Raw& s : slow) {
            if (s.action != action) continue;
            wall.push_back(s.final_ms);
            idle.push_back(s.idle_ms);
            flicker += s.flicker;
            const std::string o = opened_text(s.opened);
            if (std::find(opened.begin(), opened.end(), o) == opened.end()) opened.push_back(o);
            for (const Raw& f : fast)
                if (f.action == action && f.rep == s.rep) {
                    trips.push_back((s.final_ms - f.final_ms) / rtt);
                    trips_idle.push_back((s.idle_ms - f.idle_ms) / rtt);
                }
        }
        std::string o;
        for (const auto& x : opened) o += (o.empty() ? "" : ", ") + x;
        emit_row(
            {action, fmt(median(wall) / 1000.0, 2) + " s", fmt(median(trips)),
             fmt(median(idle) / 1000.0, 2) + " s (" + fmt(median(trips_idle)) + ")", o,
             flicker ? std::to_string(flicker) + " in " + std::to_string(wall.size()) : "none"});
    }
    return 0;
}

}  // namespace delayed

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: zolt_bench startup[-large] BINARY | actions | refresh N | stalls | "
                     "handover | ownership | delayed REPS | delayed-table RTT FAST SLOW\n";
        return 2;
    }
    const std::string what = argv[1];
    std::ostringstream discard;
    // Given back before discard goes: the streams are flushed at exit.
    struct Restore {
        std::streambuf* previous;
        ~Restore() { std::cout.rdbuf(previous); }
    } restore{std::cout.rdbuf(discard.rdbuf())};
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    try {
        if (what == "startup" && argc == 3) return bench_startup(argv[2]);
        if (what == "actions") return bench_actions();
        if (what == "ownership") return bench_ownership();
        if (what == "refresh" && argc == 3) return bench_refresh(std::atoi(argv[2]));
        if (what == "stalls") return bench_stalls();
        if (what == "startup-large" && argc == 3) return bench_startup_large(argv[2]);
        if (what == "handover") return bench_handover();
        if (what == "delayed" && argc == 3) return delayed::run(std::atoi(argv[2]));
        if (what == "delayed-table" && argc == 5)
            return delayed::table(std::atof(argv[2]), argv[3], argv[4]);
    } catch (const std::exception& e) {
        std::cerr << "bench failed: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "unknown benchmark " << what << "\n";
    return 2;
}
