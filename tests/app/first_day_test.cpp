// The first day, through the real window wired as start-up wires it, against the peers: what a
// new user sees with no credentials, an empty list or a region that cannot exist, and what a
// denied call tells the admin (AWS's own words, the request id) in the details and on the console.
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableView>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <functional>

#include "app/details_dialog.h"
#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/audit_view.h"
#include "instances/instance_list.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/console.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;

namespace {

// What the details dialog shows for the status line now (opened by a click on the line).
QString details_shown() {
    test::click_centre(test::ui().message_label);
    if (!test::details_ui().dialog) return "(no dialog)";
    const QString text = test::details_ui().text->toPlainText();
    test::details_ui().dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return text;
}

// The words a real denial carries, naming who, what and where.
std::string denial_of(const std::string& action) {
    return "User: arn:aws:iam::111122223333:user/ann is not authorized to perform: " + action +
           " on resource: arn:aws:lightsail:us-east-1:111122223333:Instance/vpn-a";
}

void deny(test::Peer& peer, const std::string& operation, int count = 1) {
    peer.control("POST", "/_control/fault",
                 {{"operation", operation},
                  {"code", "AccessDeniedException"},
                  {"status", 400},
                  {"message", denial_of(operation)},
                  {"count", count}});
}

}  // namespace

class FirstDayTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::Services> peers_;

    // The window with a Program made from the settings as they are now; the refresh has ended.
    void start() { QVERIFY(test::show_main_window(test::renew_program())); }

private slots:
    void init() { peers_ = std::make_unique<test::Services>(); }
    void cleanup() {
        test::destroy_main_window();
        test::drop_program();
        peers_.reset();
    }

    void no_credentials_and_an_empty_list_say_what_to_do_first() {
        test::TempDir home;
        test::ScopedEnv env_home(test::HOME_VARIABLE, home.path().c_str());
        test::ScopedEnv creds("AWS_SHARED_CREDENTIALS_FILE", nullptr);
        test::ScopedEnv conf("AWS_CONFIG_FILE", nullptr);
        test::ScopedEnv profile("AWS_PROFILE", nullptr);
        test::settings().aws_access_key_id.reset();
        test::settings().aws_secret_access_key.reset();
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});  // a refresh would read
        test::CaptureConsole console;
        start();
        QCOMPARE(test::ui().message_label->text(),
                 QString("No AWS credentials: see \"Use it with your AWS account\" in the README"));
        QCOMPARE(test::message_colour(), QColor("red"));
        QVERIFY(test::ui().details_link->isVisible());
        // The table that stays empty says why, with nothing to retry.
        QVERIFY(test::ui().register_problem->isVisible());
        QCOMPARE(test::ui().register_problem_text->text(),
                 QString("No AWS credentials: see \"Use it with your AWS account\" in the README"));
        QVERIFY(!test::ui().register_retry->isVisible());
        QCOMPARE(peers_->dynamo().requests(), 0);
        QCOMPARE(peers_->echo().requests(), 0);
        // The details name the places tried.
        const QString shown = details_shown();
        QVERIFY2(shown.contains("Cause: NoCredentials: no AWS credentials for profile \"default\""),
                 qPrintable(shown));
        for (const char* file : {"credentials", "config"})
            QVERIFY2(shown.contains(QString::fromStdString(home.path()) + "/.aws/" + file +
                                    " (not found)"),
                     qPrintable(shown));
        QVERIFY2(console.out().starts_with(
                     "No AWS credentials: see \"Use it with your AWS account\" in the README; "
                     "NoCredentials: no AWS credentials for profile \"default\""),
                 console.out().c_str());

        // An empty list: the selector says what to do.
        test::destroy_main_window();
        save_instances(test::settings().INSTANCE_FILE, {});
        test::open_window(test::program());
        QCOMPARE(test::ui().instance_menu->currentIndex(), -1);
        QCOMPARE(test::ui().instance_menu->placeholderText(), QString("Add an instance first"));
        QCOMPARE(test::window().instance_var(), QString());
    }

    // A list that cannot be read is set aside and said once in the window, in red with its
    // details; the list starts empty.
    void an_unreadable_instance_list_is_said_in_the_window() {
        {
            std::ofstream f(test::settings().INSTANCE_FILE);
            f << "[\"vpn-a||Acme\", ";
        }
        test::CaptureConsole console;
        start();
        const QString text = test::ui().message_label->text();
        QVERIFY2(
            text.startsWith("The instance list could not be read (kept as instances.json.bad): "),
            qPrintable(text));
        QCOMPARE(test::message_colour(), QColor("red"));
        QVERIFY(test::ui().details_link->isVisible());
        QVERIFY(std::filesystem::exists(test::settings().INSTANCE_FILE.string() + ".bad"));
        QCOMPARE(test::ui().instance_menu->placeholderText(), QString("Add an instance first"));
        QCOMPARE(test::ui().local_model->rowCount(), 0);
        QCOMPARE(peers_->dynamo().requests(), 0);
        // Once: a second window finds the list empty and says nothing.
        test::destroy_main_window();
        start();
        QCOMPARE(test::ui().message_label->text(), QString());
        std::filesystem::remove(test::settings().INSTANCE_FILE.string() + ".bad");
    }

    void a_region_that_cannot_exist_is_named_and_nothing_is_sent() {
        test::settings().aws_region = "xx-nowhere-9";
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        test::CaptureConsole console;
        start();
        const QString problem =
            "the setting AWS_DEFAULT_REGION is \"xx-nowhere-9\", which is not an AWS region name "
            "(such as eu-west-1 or ap-southeast-1); nothing was sent";
        QCOMPARE(test::ui().message_label->text(), "Error: " + problem);
        QCOMPARE(test::message_colour(), QColor("red"));
        QCOMPARE(peers_->dynamo().requests(), 0);
        QCOMPARE(peers_->lightsail().requests(), 0);
        QCOMPARE(QString::fromStdString(console.out()),
                 QString::fromStdString("Error at start-up: ") + problem + "\n");
    }

    // Each action's failure: the status line keeps its short text, and the console line and the
    // details carry AWS's words and the same request id.
    void denials_carry_aws_words_and_the_request_id() {
        peers_->set_instance("vpn-a", Cidrs{"203.0.113.9/32", "198.51.100.77/32"});
        peers_->put_items({item_from_record(
            {"ann", "vpn-a", "Acme", "Ann", "ann@acme.example", "203.0.113.9", "SG", 1})});
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        const QRegularExpression request_id(R"(\(Request ID: ([0-9A-F]{32})\)$)");

        struct Step {
            const char* name;
            QString status;       // the status line after it
            std::string console;  // the start of its console line
            std::string operation;
            // A question comes first (answered Yes), and the status line has only to start with
            // `status`: these actions add more to it.
            bool asks = false;
        };
        // Presses under a captured console; the status line, the console line and the details
        // must agree on AWS's words and the request id.
        auto press_and_check = [&](const Step& s, const std::function<void()>& press) {
            test::CaptureConsole console;
            test::DialogAnswerer yes(QMessageBox::Yes);
            press();
            QVERIFY(test::wait_for_actions());
            QCOMPARE(yes.seen().size(), s.asks ? 1 : 0);
            const std::string& out = console.out();
            std::string line;
            for (size_t pos = out.find(s.console); pos != std::string::npos;) {
                line = out.substr(pos, out.find('\n', pos) - pos);
                break;
            }
            QVERIFY2(!line.empty(), (std::string(s.name) + ": no line in " + out).c_str());
            QVERIFY2(line.find("; AWS: " + denial_of(s.operation)) != std::string::npos,
                     line.c_str());
            const auto m = request_id.match(QString::fromStdString(line));
            QVERIFY2(m.hasMatch(), line.c_str());
            const QString status = test::ui().message_label->text();
            if (s.asks)
                QVERIFY(test::message_starts_with(s.status));
            else
                QCOMPARE(status, s.status);
            QCOMPARE(test::message_colour(), QColor("red"));
            const QString shown = details_shown();
            for (const QString& part :
                 {status, "AWS's message: " + QString::fromStdString(denial_of(s.operation)),
                  "Request ID: " + m.captured(1),
                  "Operation: " + QString::fromStdString(s.operation),
                  QString("Version: ZOLT IP Whitelist " ZOLT_VERSION)})
                QVERIFY2(shown.contains(part), qPrintable(s.name + (": " + shown)));
        };

        // The refresh at start-up.
        deny(peers_->dynamo(), "Scan");
        press_and_check(
            {"refresh",
             "Error reading DynamoDB: AccessDeniedException: access denied: the key may "
             "not call Scan",
             "Error scanning DynamoDB: ", "Scan"},
            [&] { start(); });
        test::destroy_main_window();
        start();
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);

        // Add.
        deny(peers_->dynamo(), "PutItem");
        press_and_check(
            {"add", "Error: AccessDeniedException: access denied: the key may not call PutItem",
             "Error in add_instance: ", "PutItem"},
            [] {
                test::fill_add_entries({"vpn-a", "Acme", "Bo", "bo@acme.example", "SG"});
                test::click_centre(test::ui().add_button);
            });

        // Revoke: its first read is refused.
        deny(peers_->lightsail(), "GetInstancePortStates");
        press_and_check(
            {"revoke",
             "Error: AccessDeniedException: access denied: the key may not call "
             "GetInstancePortStates",
             "❌ Error in revoke_ip: ", "GetInstancePortStates", true},
            [] { test::click_cell(test::ui().all_users_table, 0, column(UsersColumn::action)); });

        // Audit.
        deny(peers_->lightsail(), "GetInstancePortStates");
        press_and_check({"audit",
                         "Error: AccessDeniedException: access denied: the key may not call "
                         "GetInstancePortStates",
                         "Error in audit_allow_list: ", "GetInstancePortStates"},
                        [] { test::click_centre(test::ui().audit_btn); });
        QVERIFY(!test::audit_ui().dialog);

        // The audit's Remove: its Put and its Close are refused.
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        QVERIFY(test::audit_ui().dialog);
        int orphan = -1;
        for (int r = 0; r < test::audit_ui().model->rowCount(); ++r)
            if (test::audit_ui().model->cells(r)[column(AuditColumn::range)] == "198.51.100.77/32")
                orphan = r;
        QVERIFY(orphan >= 0);
        // Put refused too: the fallback's Close is what fails.
        deny(peers_->lightsail(), "PutInstancePublicPorts", 10);
        deny(peers_->lightsail(), "CloseInstancePublicPorts", 10);
        press_and_check(
            {"remove",
             "Error: AccessDeniedException: access denied: the key may not call "
             "CloseInstancePublicPorts",
             "❌ Error removing 198.51.100.77/32 from vpn-a: ", "CloseInstancePublicPorts", true},
            [orphan] {
                test::click_cell(test::audit_ui().table, orphan, column(AuditColumn::action));
            });
        QCOMPARE(peers_->allow_list("vpn-a"), (Cidrs{"203.0.113.9/32", "198.51.100.77/32"}));
    }
};

QTEST_MAIN(FirstDayTest)
#include "first_day_test.moc"
