// How soon the window's "Keep me connected" puts a changed address on the list: the echo's
// address is changed at random moments within the interval, and the time is taken until the
// stand-in's rule holds the new address and not the old one, and until the window's status line
// says so; then the same after a network change, with a long interval (bench/run --follow).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/status_line.h"
#include "app/window_follow.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/records.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const char* KEY = "vpn-a||Acme";

void set_ip(test::Services& peers, const std::string& ip) {
    peers.echo().control("POST", "/_control/answer",
                         {{"status", 200}, {"body", json({{"ip", ip}}).dump()}});
}

bool holds(test::Services& peers, const std::string& ip, const std::string& old) {
    const auto list = peers.allow_list("vpn-a").value_or(std::vector<std::string>{});
    return std::find(list.begin(), list.end(), ip + "/32") != list.end() &&
           std::find(list.begin(), list.end(), old + "/32") == list.end();
}

struct Took {
    double rule = 0, line = 0;  // seconds until the stand-in's rule, until the status line
};

// Turns the event loop until the change is on the rule and on the status line.
Took wait_for(test::Services& peers, const std::string& ip, const std::string& old) {
    const auto t0 = Clock::now();
    Took took;
    const QString text = QString::fromStdString("✅ Connected: vpn-a (" + ip + ")");
    while (Clock::now() - t0 < std::chrono::seconds(30) && (!took.rule || !took.line)) {
        QTest::qWait(5);
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!took.rule && holds(peers, ip, old)) took.rule = s;
        if (!took.line && test::ui().message_label->text().startsWith(text)) took.line = s;
    }
    return took;
}

void open_following(test::Services& peers, int seconds) {
    test::settings().follow_seconds = seconds;
    test::renew_program();
    test::show_main_window(test::program());
    test::ui().instance_menu->setCurrentText(KEY);
    set_ip(peers, "203.0.113.7");
    test::ui().follow_box->setChecked(true);
    test::wait_for_actions();
}

void row(const std::string& what, std::vector<Took> took) {
    auto figures = [&](double Took::*field) {
        std::vector<double> v;
        for (const Took& t : took) v.push_back(t.*field);
        std::sort(v.begin(), v.end());
        char out[96];
        std::snprintf(out, sizeof out, "%.2f s | %.2f s | %.2f s", v.front(), v[v.size() / 2],
                      v.back());
        return std::string(out);
    };
    std::printf("| %s | %zu | %s | %s |\n", what.c_str(), took.size(), figures(&Took::rule).c_str(),
                figures(&Took::line).c_str());
}

}  // namespace

int main(int, char** argv) {
    // The console lines are the window's; the table alone goes to standard output.
    std::ostringstream discard;
    std::streambuf* const console = std::cout.rdbuf(discard.rdbuf());
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qt_argc = 1;
    QApplication app(qt_argc, argv);
    auto peers = test::start_peers();
    save_instances(test::settings().INSTANCE_FILE, {KEY});
    peers->set_instance("vpn-a", std::vector<std::string>{"198.51.100.4/32", "192.0.2.9/32"});
    peers->put_items({item_from_record(
        {"me", "vpn-a", "Acme", "Me", "me@acme.example", "192.0.2.9", "SG", 1700000000})});
    save_registrations(registrations_file(test::settings().INSTANCE_FILE), {{KEY, {"me"}}});

    std::printf(
        "| Window follow | changes | change -> new rule: min | median | max | -> status line: "
        "min | median | max |\n|---|---|---|---|---|---|---|---|\n");
    std::mt19937 random(31);
    int n = 0;
    std::string old = "203.0.113.7";
    for (int seconds : {1, 5}) {
        open_following(*peers, seconds);
        old = "203.0.113.7";
        std::vector<Took> took;
        for (int i = 0; i < 8; ++i) {
            QTest::qWait(std::uniform_int_distribution<int>(0, seconds * 1000)(random));
            const std::string ip = "198.51.100." + std::to_string(100 + ++n);
            set_ip(*peers, ip);
            took.push_back(wait_for(*peers, ip, old));
            old = ip;
        }
        row("every " + std::to_string(seconds) + " s", took);
        test::destroy_main_window();
    }
    // A network change with the interval at its default: the check comes after the settling
    // moment instead.
    open_following(*peers, DEFAULT_FOLLOW_SECONDS);
    old = "203.0.113.7";
    std::vector<Took> took;
    for (int i = 0; i < 8; ++i) {
        const std::string ip = "198.51.100." + std::to_string(100 + ++n);
        set_ip(*peers, ip);
        test::window().follow()->network_changed();
        took.push_back(wait_for(*peers, ip, old));
        test::wait_for_actions();
        old = ip;
    }
    row("every " + std::to_string(DEFAULT_FOLLOW_SECONDS) + " s, a network change", took);
    test::destroy_main_window();
    test::stop_peers(peers);
    std::cout.rdbuf(console);
    return 0;
}
