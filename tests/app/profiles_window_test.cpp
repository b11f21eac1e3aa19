// A role profile with mfa_serial through the real window, wired as start-up wires it: the "MFA
// code" dialog comes once per run, a cancelled one stops the action before STS or Lightsail hear
// of it, and an AWS error's request id reaches the console line but not the status line.
#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/credentials.h"
#include "aws/dynamodb.h"
#include "instances/instance_list.h"
#include "register/records.h"
#include "support/actions.h"
#include "support/capture.h"
#include "support/dialogs.h"
#include "support/program.h"
#include "support/role_data.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;

// The test slots share one window and run in the order they are declared: the first opens the
// window and gets the role's credentials, and the later two click Connect in that same window.
// Each of those two calls aws::forget_credentials first, because credentials kept from an earlier
// slot would let Connect succeed without a dialog.
class ProfilesWindowTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempDir> home_;
    // Kept as a member so that the overrides last for every slot; locals in initTestCase would end
    // with it.
    std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    std::unique_ptr<test::Services> peers_;
    std::unique_ptr<test::Peer> sts_;

    // A null value makes the variable absent, which differs from setting it to an empty string.
    void set(const char* name, const char* value) {
        env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    json sts_calls() { return sts_->control("GET", "/_control/requests"); }
    int lightsail_requests() {
        return peers_->lightsail().control("GET", "/_control/stats")["requests"].get<int>();
    }

private slots:
    void initTestCase() {
        const std::vector<std::string> role_keys = {"--access-key",    test::ROLE_KEY,
                                                    "--secret-key",    test::ROLE_SECRET,
                                                    "--session-token", test::ROLE_TOKEN};
        peers_ = std::make_unique<test::Services>(false, role_keys, role_keys);
        sts_ = std::make_unique<test::Peer>("sts_peer.py");
        // Ties the role to one serial and one code; the profile written below names the same ARN
        // and serial.
        sts_->control("POST", "/_control/roles",
                      {{"arn", test::ROLE_ARN},
                       {"issue",
                        {{"AccessKeyId", test::ROLE_KEY},
                         {"SecretAccessKey", test::ROLE_SECRET},
                         {"SessionToken", test::ROLE_TOKEN}}},
                       {"mfaSerial", test::MFA_SERIAL},
                       {"mfaCode", test::MFA_CODE}});
        home_ = std::make_unique<test::TempDir>();
        std::filesystem::create_directories(home_->path() + "/.aws");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it. The profile holds no keys itself: source_profile
        // sends the lookup to [base] in the credentials file.
        std::ofstream(home_->path() + "/.aws/config")
            << "[profile vpn]\nrole_arn = " << test::ROLE_ARN
            << "\nsource_profile = base\nmfa_serial = " << test::MFA_SERIAL << "\n";
        std::ofstream(home_->path() + "/.aws/credentials")
            << "[base]\naws_access_key_id = " << test::PEER_KEY_ID
            << "\naws_secret_access_key = " << test::PEER_SECRET << "\n";
        set(zolt::test::HOME_VARIABLE, home_->path().c_str());
        set("AWS_PROFILE", "vpn");
        set("AWS_CONFIG_FILE", nullptr);
        set("AWS_SHARED_CREDENTIALS_FILE", nullptr);
        set("AWS_ENDPOINT_URL_STS", sts_->url().c_str());
        // The settings hold no keys: the profile gives them.
        test::settings().aws_access_key_id.reset();
        test::settings().aws_secret_access_key.reset();
        peers_->set_instance("vpn-a", std::vector<std::string>{"198.51.100.9/32"});
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        aws::forget_credentials();
    }
    void cleanupTestCase() {
        test::destroy_main_window();
        test::drop_program();
        aws::forget_credentials();
        aws::set_mfa_prompt(nullptr);
        sts_.reset();
        peers_.reset();
        env_.clear();
    }

    void mfa_code_is_asked_once_through_the_dialog() {
        // Must exist before the window opens, since the refresh made on opening already needs the
        // code and would otherwise wait on an unanswered dialog.
        test::MfaAnswerer answer{QString(test::MFA_CODE)};
        test::renew_program();
        test::open_window(test::program());  // its users refresh is the run's first AWS call
        QVERIFY(test::wait_for_actions());
        test::ui().root->show();
        // Each entry is the dialog's title and its text joined by a bar. Comparing the whole list
        // also proves that there was exactly one dialog.
        QCOMPARE(answer.seen(),
                 QStringList{QString("MFA code|Profile \"vpn\" assumes a role that needs the "
                                     "current code of\n") +
                             test::MFA_SERIAL + ":"});
        QVERIFY(!answer.ok_enabled_early());
        QCOMPARE(test::ui().message_label->text(), QString());

        // Two Connects after the opening refresh make three actions in all, which must share one
        // dialog and one STS call.
        QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton);
        QVERIFY(test::wait_for_actions());
        QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (203.0.113.7)"));
        QCOMPARE(answer.seen().size(), 1);
        const json calls = sts_calls();
        QCOMPARE(calls.size(), size_t(1));
        QCOMPARE(calls[0]["params"]["TokenCode"].get<std::string>(), std::string(test::MFA_CODE));
        // The Lightsail stand-in takes only the role's credentials.
        const json lightsail = peers_->lightsail().control("GET", "/_control/requests");
        // Keeps the loop below from passing on an empty list. A Connect reads the ports, puts them
        // and reads them back, so two Connects give six requests.
        QVERIFY(lightsail.size() >= 6);
        for (const auto& call : lightsail) QCOMPARE(call["status"].get<int>(), 200);
    }

    // Forgetting the credentials makes the next action ask again, and the resets make the zero
    // counts at the end speak for this action alone.
    void cancelled_dialog_stops_the_action_before_sts_and_lightsail() {
        aws::forget_credentials();
        peers_->reset();
        sts_->control("POST", "/_control/reset");
        // No value stands for pressing Cancel instead of typing a code.
        test::MfaAnswerer cancel(std::nullopt);
        // Descriptor 1 is standard output. The capture has to start before the click and is
        // finished only after the action has ended, so that the whole report is in it.
        test::FdCapture out(1);
        QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton);
        QVERIFY(test::wait_for_actions());
        const std::string console = out.finish();
        // One dialog was shown, so the action did reach the credentials step; the zero counts
        // below are not those of an action that never started.
        QCOMPARE(cancel.seen().size(), 1);
        const QString status = test::ui().message_label->text();
        QVERIFY2(status.startsWith("Error: CredentialsError: profile \"vpn\": no MFA code was "
                                   "given for ") &&
                     status.contains(test::MFA_SERIAL),
                 qPrintable(status));
        QVERIFY2(console.find("Error in replace_ip_public_ports: CredentialsError: profile "
                              "\"vpn\"") != std::string::npos,
                 console.c_str());
        QCOMPARE(sts_calls().size(), size_t(0));
        QCOMPARE(lightsail_requests(), 0);
    }

    // Uses the right code, so the credentials are obtained and the failure comes from Lightsail
    // itself.
    void request_id_goes_to_the_console_line_only() {
        aws::forget_credentials();
        peers_->reset();
        test::MfaAnswerer answer{QString(test::MFA_CODE)};
        // GetInstancePortStates is the first Lightsail call of a Connect, so the action fails
        // before it has written anything.
        peers_->lightsail().control("POST", "/_control/fault",
                                    {{"operation", "GetInstancePortStates"},
                                     {"status", 400},
                                     {"code", "AccessDeniedException"},
                                     {"message", "not allowed"}});
        test::FdCapture out(1);
        QTest::mouseClick(test::ui().connect_btn, Qt::LeftButton);
        QVERIFY(test::wait_for_actions());
        const std::string console = out.finish();
        const QString status = test::ui().message_label->text();
        QVERIFY2(status.startsWith("Error: AccessDeniedException: access denied: the key may not "
                                   "call GetInstancePortStates"),
                 qPrintable(status));
        QVERIFY2(!status.contains("Request ID"), qPrintable(status));
        // The failure arrives wrapped in the action's own text; the id is found inside it.
        QRegularExpression line(
            "Error in replace_ip_public_ports: AccessDeniedException: access denied: the key may "
            "not "
            "call GetInstancePortStates[^\n]* \\(Request ID: [0-9A-F]{32}\\)\n");
        // The pattern excludes line breaks between the message and the id, so both must stand on
        // one console line, with the id as 32 upper-case hex digits right before the line's end.
        QVERIFY2(line.match(QString::fromStdString(console)).hasMatch(), console.c_str());
        // The one-time code was typed in this run, and must not turn up in the output.
        QVERIFY2(console.find(test::MFA_CODE) == std::string::npos, console.c_str());
    }
};

// Supplies main() with the application object that widgets need. The .moc include after it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_MAIN(ProfilesWindowTest)
#include "profiles_window_test.moc"
