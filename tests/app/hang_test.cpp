// The window against services that never answer: each action, and the start-up refresh, must give
// the window back within its bound with an error on the status line. The stand-in takes every
// call and then says nothing, as a service behind a dead link does. Prints the measured waits.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/connect_action.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/add_action.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/dialogs.h"
#include "support/program.h"
#include "support/services.h"

using namespace zolt;
using Clock = std::chrono::steady_clock;

namespace {

// Generous upper bounds: the goals are 30 s for an action and 15 s for the window to show.
constexpr double ACTION_BOUND = 30.0;
constexpr double STARTUP_BOUND = 15.0;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

class HangTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::Services> peers_;
    std::unique_ptr<test::Peer> silent_;
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;

    // Points one service at the stand-in, which stalls every call for ten minutes.
    void hang(const char* endpoint_variable) {
        silent_->control("POST", "/_control/reset", nlohmann::json::object());
        silent_->control("POST", "/_control/fault",
                         {{"operation", "*"}, {"stall", 600}, {"count", 100000}});
        env_.push_back(
            std::make_unique<test::ScopedEnv>(endpoint_variable, silent_->url().c_str()));
        test::renew_program();
    }

    void report(const char* what, double s) {
        std::printf("hang: %-40s %.1f s\n", what, s);
        std::fflush(stdout);
    }

private slots:
    void initTestCase() {
        peers_ = std::make_unique<test::Services>();
        silent_ = std::make_unique<test::Peer>("aws_fault_peer.py");
        peers_->set_instance("vpn-a", std::vector<std::string>{"198.51.100.4/32"});
    }
    void init() {
        peers_->reset();
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        test::renew_program();
    }
    void cleanup() {
        if (ui.root) destroy_main_window();
        env_.clear();
        test::drop_program();
    }
    void cleanupTestCase() {
        silent_.reset();
        peers_.reset();
    }

    void startup_with_dynamodb_hanging_shows_the_window() {
        hang("AWS_ENDPOINT_URL_DYNAMODB");
        const auto t0 = Clock::now();
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        QVERIFY(QTest::qWaitForWindowExposed(ui.root));
        const double s = seconds_since(t0);
        report("start-up, DynamoDB hanging", s);
        QVERIFY2(s < STARTUP_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error reading DynamoDB: "),
                 qPrintable(ui.message_label->text()));
    }

    void connect_with_lightsail_hanging() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        hang("AWS_ENDPOINT_URL_LIGHTSAIL");
        ui.instance_menu->setCurrentText("vpn-a||Acme");
        const auto t0 = Clock::now();
        replace_ip_public_ports();
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Connect, Lightsail hanging", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error: "),
                 qPrintable(ui.message_label->text()));
    }

    // The longest Connect against Lightsail: the read and the close answer, the open hangs, and
    // so does the reopening of the previous list that follows it.
    void connect_with_lightsail_hanging_on_open() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        peers_->lightsail().control(
            "POST", "/_control/fault",
            {{"operation", "OpenInstancePublicPorts"}, {"stall", 600}, {"count", 100}});
        ui.instance_menu->setCurrentText("vpn-a||Acme");
        const auto t0 = Clock::now();
        replace_ip_public_ports();
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Connect, Lightsail hanging on open", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error: "),
                 qPrintable(ui.message_label->text()));
        QVERIFY2(ui.message_label->text().contains("port 443 of vpn-a is closed"),
                 qPrintable(ui.message_label->text()));
    }

    // A Close that got no answer may still be carried out later, so the read-back waits for it.
    void connect_with_lightsail_hanging_on_close() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        peers_->lightsail().control(
            "POST", "/_control/fault",
            {{"operation", "CloseInstancePublicPorts"}, {"stall", 600}, {"count", 100}});
        ui.instance_menu->setCurrentText("vpn-a||Acme");
        const auto t0 = Clock::now();
        replace_ip_public_ports();
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Connect, Lightsail hanging on close", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error: "),
                 qPrintable(ui.message_label->text()));
    }

    // The register also coordinates the allow-list's writers (a lease per instance).
    void connect_with_dynamodb_hanging() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        hang("AWS_ENDPOINT_URL_DYNAMODB");
        ui.instance_menu->setCurrentText("vpn-a||Acme");
        const auto t0 = Clock::now();
        replace_ip_public_ports();
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Connect, DynamoDB hanging", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
    }

    // With a registration of this machine the plan reads the register too, then adds only.
    void connect_with_a_registration_and_dynamodb_hanging() {
        save_registrations(registrations_file(test::settings().INSTANCE_FILE),
                           {{"vpn-a||Acme", {"me"}}});
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        hang("AWS_ENDPOINT_URL_DYNAMODB");
        ui.instance_menu->setCurrentText("vpn-a||Acme");
        const auto t0 = Clock::now();
        replace_ip_public_ports();
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Connect with a registration, DynamoDB hanging", s);
        std::filesystem::remove(registrations_file(test::settings().INSTANCE_FILE));
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("✅ Connected"),
                 qPrintable(ui.message_label->text()));
    }

    void add_with_dynamodb_hanging() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        hang("AWS_ENDPOINT_URL_DYNAMODB");
        QLineEdit* entries[] = {ui.instance_entry, ui.company_entry, ui.staff_entry, ui.email_entry,
                                ui.country_entry};
        const char* values[] = {"vpn-a", "Acme", "Cat", "cat@example.com", "NZ"};
        for (int i = 0; i < 5; ++i) entries[i]->setText(values[i]);
        const auto t0 = Clock::now();
        add_instance();
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Add, DynamoDB hanging", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error: "),
                 qPrintable(ui.message_label->text()));
    }

    void revoke_with_lightsail_hanging() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        hang("AWS_ENDPOINT_URL_LIGHTSAIL");
        test::DialogAnswerer yes(QMessageBox::Yes);
        const auto t0 = Clock::now();
        revoke_record("some-id", "vpn-a", "198.51.100.4");
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Revoke, Lightsail hanging", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error: "),
                 qPrintable(ui.message_label->text()));
    }

    void revoke_with_dynamodb_hanging() {
        open_main_window(program());
        QVERIFY(test::wait_for_actions());
        ui.root->show();
        hang("AWS_ENDPOINT_URL_DYNAMODB");
        test::DialogAnswerer yes(QMessageBox::Yes);
        const auto t0 = Clock::now();
        revoke_record("some-id", "vpn-a", "198.51.100.4");
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report("Revoke, DynamoDB hanging", s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        QVERIFY2(ui.message_label->text().startsWith("Error: "),
                 qPrintable(ui.message_label->text()));
    }
};

QTEST_MAIN(HangTest)
#include "hang_test.moc"
