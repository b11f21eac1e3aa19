// The window against services that never answer: each action, and the start-up refresh, must give
// the window back within its bound with an error on the status line. The stand-in takes every
// call and then says nothing, as a service behind a dead link does. Prints the measured waits.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "app/row_table_model.h"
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
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using Clock = std::chrono::steady_clock;

namespace {

// Generous upper bounds: the goals are 30 s for an action and 15 s for the window to show.
constexpr double ACTION_BOUND = 30.0;
constexpr double STARTUP_BOUND = 15.0;
constexpr const char* REVOKED_ID = "some-id";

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

    // Holds every call of one Lightsail operation for ten minutes.
    void stall_lightsail(const QString& operation) {
        peers_->lightsail().control(
            "POST", "/_control/fault",
            {{"operation", operation.toStdString()}, {"stall", 600}, {"count", 100}});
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
        if (test::window_slot()) test::destroy_main_window();
        env_.clear();
        test::renew_program();
        test::program().table.delete_record(REVOKED_ID);
        test::drop_program();
        std::filesystem::remove(registrations_file(test::settings().INSTANCE_FILE));
    }
    void cleanupTestCase() {
        silent_.reset();
        peers_.reset();
    }

    void startup_with_dynamodb_hanging_shows_the_window() {
        hang("AWS_ENDPOINT_URL_DYNAMODB");
        const auto t0 = Clock::now();
        test::open_window(test::program());
        QVERIFY(test::wait_for_actions());
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
        const double s = seconds_since(t0);
        report("start-up, DynamoDB hanging", s);
        QVERIFY2(s < STARTUP_BOUND, qPrintable(QString::number(s)));
        QVERIFY(test::message_starts_with("Error reading DynamoDB: "));
    }

    // A table of cases: each action with one service that never answers, or with one Lightsail
    // operation held, and the start of the status line it must end with ("": not checked).
    void actions_end_within_their_bound_data() {
        QTest::addColumn<QString>("action");   // connect, add or revoke
        QTest::addColumn<QString>("hanging");  // the endpoint pointed at the silent stand-in
        QTest::addColumn<QString>("held");     // else the Lightsail operation held
        QTest::addColumn<bool>("registered");  // this machine has a registration for vpn-a
        QTest::addColumn<QString>("status");   // the status line's start
        QTest::addColumn<QString>("also");     // more that the status line must say
        const QString lightsail = "AWS_ENDPOINT_URL_LIGHTSAIL",
                      dynamodb = "AWS_ENDPOINT_URL_DYNAMODB";
        QTest::newRow("Connect, Lightsail hanging")
            << "connect" << lightsail << "" << false << "Error: "
            << "";
        // The longest Connect against Lightsail: the read answers, the Put hangs, and so does
        // its repair after the read-back; a Put that got no answer may still land later.
        QTest::newRow("Connect, Lightsail hanging on put")
            << "connect"
            << ""
            << "PutInstancePublicPorts" << false << "Error: "
            << "may still change it";
        // The register also coordinates the allow-list's writers (a lease per instance).
        QTest::newRow("Connect, DynamoDB hanging") << "connect" << dynamodb << "" << false << ""
                                                   << "";
        // With a registration of this machine the plan reads the register too, then adds only.
        QTest::newRow("Connect with a registration, DynamoDB hanging")
            << "connect" << dynamodb << "" << true << "✅ Connected"
            << "";
        QTest::newRow("Add, DynamoDB hanging") << "add" << dynamodb << "" << false << "Error: "
                                               << "";
        QTest::newRow("Revoke, Lightsail hanging")
            << "revoke" << lightsail << "" << false << "Error: "
            << "";
        QTest::newRow("Revoke, DynamoDB hanging")
            << "revoke" << dynamodb << "" << false << "Error: "
            << "";
    }
    void actions_end_within_their_bound() {
        QFETCH(QString, action);
        QFETCH(QString, hanging);
        QFETCH(QString, held);
        QFETCH(bool, registered);
        QFETCH(QString, status);
        QFETCH(QString, also);
        if (registered)
            save_registrations(registrations_file(test::settings().INSTANCE_FILE),
                               {{"vpn-a||Acme", {"me"}}});
        // Revoke's row: a registration of vpn-a, read by the start-up refresh.
        if (action == "revoke")
            peers_->put_items({item_from_record(
                {REVOKED_ID, "vpn-a", "Acme", "Ann", "ann@example.com", "198.51.100.4", "SG", 1})});
        test::open_window(test::program());
        QVERIFY(test::wait_for_actions());
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
        if (!hanging.isEmpty())
            hang(qPrintable(hanging));
        else
            stall_lightsail(held);
        std::optional<test::DialogAnswerer> yes;
        if (action == "connect") test::ui().instance_menu->setCurrentText("vpn-a||Acme");
        if (action == "add")
            test::fill_add_entries({"vpn-a", "Acme", "Cat", "cat@example.com", "NZ"});
        if (action == "revoke") {
            QCOMPARE(test::ui().all_users_model->rowCount(), 1);
            yes.emplace(QMessageBox::Yes);
        }

        const auto t0 = Clock::now();
        if (action == "connect") test::click_centre(test::ui().connect_btn);
        if (action == "add") test::click_centre(test::ui().add_button);
        if (action == "revoke")
            test::click_cell(test::ui().all_users_table, 0, column(UsersColumn::action));
        QVERIFY(test::wait_for_actions());
        const double s = seconds_since(t0);
        report(QTest::currentDataTag(), s);
        QVERIFY2(s < ACTION_BOUND, qPrintable(QString::number(s)));
        if (!status.isEmpty()) QVERIFY(test::message_starts_with(status));
        if (!also.isEmpty())
            QVERIFY2(test::ui().message_label->text().contains(also),
                     qPrintable(test::ui().message_label->text()));
    }
};

QTEST_MAIN(HangTest)
#include "hang_test.moc"
