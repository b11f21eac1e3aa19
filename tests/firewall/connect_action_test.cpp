// "Connect & Replace IP" through the real window, against the local peers.
#include "firewall/connect_action.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QtTest>
#include <optional>
#include <set>

#include "app/settings.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "aws/json_rpc.h"
#include "firewall/allow_list.h"
#include "instances/registrations.h"
#include "register/records.h"
#include "support/actions.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using Cidrs = std::vector<std::string>;

// Every case builds its own window, sets a selection, presses the real button and then judges by
// two things: what the label and dialogs show, and what the peers recorded. The peers are started
// once and shared by all cases, so a case may rely only on what it or init() has set up.
class ConnectActionTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::Services> peers_;

    // Leaves the menu with this one choice, or empty for a null QString. The test is isNull() and
    // not isEmpty(), so an empty but non-null text would still be added as an item.
    void select(const QString& choice) {
        test::ui().instance_menu->clear();
        if (!choice.isNull()) test::ui().instance_menu->addItem(choice);
    }
    // vpn-a, whose rule admits 198.51.100.4/32, selected; the peers' logs are empty.
    void select_vpn_a() {
        peers_->set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
        peers_->reset();
        select("vpn-a||Acme");
    }
    // Makes the Lightsail peer answer the named operation with a 400 and AccessDeniedException.
    // Faults add up: a case may refuse several operations by calling this once for each.
    void refuse(const char* operation) {
        peers_->lightsail().control(
            "POST", "/_control/fault",
            {{"operation", operation}, {"code", "AccessDeniedException"}, {"status", 400}});
    }
    // The result is that of the wait for the action, so callers put it in QVERIFY and read the
    // label and the peers' logs only after it.
    bool press_connect() {
        test::click_centre(test::ui().connect_btn);
        return test::wait_for_actions();
    }

private slots:
    // Qt Test runs this pair once around all cases, and init() and cleanup() around each one, so
    // the peers outlive every window.
    void initTestCase() { peers_ = test::start_peers(); }
    void cleanupTestCase() { test::stop_peers(peers_); }
    void init() {
        // The lease item keeps what each rule is meant to hold: every case starts from none.
        test::clear_peers_and_register(*peers_);
        // A case may save this file, as the one about the second register connection does, and the
        // next must not find its registrations. Removing a file that is not there is no error.
        std::filesystem::remove(registrations_file(test::settings().INSTANCE_FILE));
        test::build_main_window();
        // The connection belongs to this one button, so it is made again for each new window.
        QObject::connect(test::ui().connect_btn, &QPushButton::clicked,
                         [] { replace_ip_public_ports(test::window()); });
        test::ui().root->show();
        // show() only asks for the window; a simulated click needs one that is really on the
        // screen. If this check fails, Qt Test skips the case.
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
    }
    void cleanup() { test::destroy_main_window(); }

    void empty_selection_warns_and_sends_nothing() {
        // A null choice, so the menu stays empty and there is nothing to connect.
        select(QString());
        test::DialogAnswerer ok(QMessageBox::Ok);
        QVERIFY(press_connect());
        QCOMPARE(ok.seen(), QStringList{"Warning|Select an instance first!"});
        // No lookup either: the selection is checked before the address is asked for.
        QCOMPARE(peers_->echo().requests(), 0);
        QCOMPARE(peers_->lightsail().requests(), 0);
        QCOMPARE(test::ui().message_label->text(), QString());
    }

    // The part before "||" names the server. The part after it may be a name or empty:
    // "vpn-a||Example" and "vpn-a||" both change the rule of vpn-a.
    void connects_the_server_part_of_the_selection() {
        for (const QString& choice : {QString("vpn-a||Example"), QString("vpn-a||")}) {
            peers_->set_instance("vpn-a", Cidrs{"0.0.0.0/0"});
            select(choice);
            QVERIFY(press_connect());
            QCOMPARE(test::ui().message_label->text(),
                     QString("✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 removed (vpn-a no longer "
                             "admits everyone)"));
            QCOMPARE(test::message_colour(), QColor("green"));
            QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"203.0.113.7/32"});
        }
        // Nothing is reset between the rounds, so 2 means one lookup for each press.
        QCOMPARE(peers_->echo().requests(), 2);
    }

    void a_register_out_of_reach_is_said_in_the_green_text() {
        {
            // The block sets how long the variable holds. The program is renewed inside it to take
            // up the dead address, and the press must come before the block ends.
            test::ScopedEnv nowhere("AWS_ENDPOINT_URL_DYNAMODB",
                                    "http://127.0.0.1:9");  // nothing listens there
            // The transport's pauses are replaced by nothing, so the failing calls cost the test
            // no waiting.
            test::renew_program().dynamo.transport().set_sleep([](std::chrono::milliseconds) {});
            peers_->set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
            select("vpn-a||Example");
            test::CaptureConsole out;
            QVERIFY(press_connect());
        }
        // Renewed once more now that the variable has its old value, so that later cases do not
        // keep a program pointed at the dead address.
        test::renew_program();
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Connected: vpn-a (203.0.113.7) ⚠ without the lease"));
        QCOMPARE(test::message_colour(), QColor("green"));
        QCOMPARE(peers_->allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
    }

    void bad_echo_answer_ends_before_lightsail() {
        select_vpn_a();
        // The leading zero is what makes this answer bad: some parsers read 010 as octal 8, others
        // as 10, so the text does not name one certain address.
        peers_->echo().control("POST", "/_control/answer", {{"body", R"({"ip": "010.1.1.1"})"}});
        test::CaptureConsole console;
        QVERIFY(press_connect());
        QVERIFY(test::message_starts_with("Error: "));
        QCOMPARE(test::message_colour(), QColor("red"));
        // The console line names the function that failed, while the label starts with plain
        // "Error: ".
        QVERIFY(console.out().starts_with("Error in replace_ip_public_ports: "));
        QCOMPARE(peers_->lightsail().requests(), 0);
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
    }

    // The write-ahead goes beside the journal, on two register connections. A run with one open
    // (as after start-up) opens the second for the Scan beside the first read of the rule, not
    // for the writes; once two are open, no Connect opens another.
    void the_first_connect_opens_the_second_register_connection_beside_the_read() {
        test::renew_program();  // no connection kept by earlier cases
        select_vpn_a();
        // The register item and the local registrations must agree: p0 stands in both, for vpn-a
        // and Acme, and its address is the one the rule already admits.
        peers_->dynamo().control("POST", "/_control/items",
                                 {{"table", TABLE_NAME},
                                  {"items", nlohmann::json::array({item_from_record(
                                                {"p0", "vpn-a", "Acme", "Pat", "pat@acme.example",
                                                 "198.51.100.4", "SG", 1700000000})})}});
        save_registrations(registrations_file(test::settings().INSTANCE_FILE),
                           {{"vpn-a||Acme", {"p0"}}});
        test::program().table.read_all_records();  // the one connection
        // Fetches the whole log anew at each call, in the order of the requests, so a size taken
        // earlier marks where later entries begin.
        auto used = [&] {
            std::vector<std::pair<std::string, int>> seen;  // operation, connection
            for (const auto& r : peers_->dynamo().control("GET", "/_control/requests"))
                seen.push_back({r["operation"], r["connection"]});
            return seen;
        };
        // The newest entry is the read just made, so its connection is the one already open.
        const int start = used().back().second;

        std::set<int> first;  // the connections of the first Connect
        // The second address differs from the first, so that the second Connect also has a change
        // to make.
        for (const char* ip : {"203.0.113.7", "203.0.113.8"}) {
            peers_->echo().control(
                "POST", "/_control/answer",
                {{"status", 200}, {"body", nlohmann::json({{"ip", ip}}).dump()}});
            // The log is not cleared between the presses; entries from this index on belong to the
            // coming one.
            const size_t from = used().size();
            QVERIFY(press_connect());
            QVERIFY2(test::ui().message_label->text().startsWith("✅"),
                     qPrintable(test::ui().message_label->text()));
            std::set<int> connections;
            std::optional<int> scan;
            const auto seen = used();
            for (size_t i = from; i < seen.size(); ++i) {
                connections.insert(seen[i].second);
                if (seen[i].first == "Scan") scan = seen[i].second;
            }
            QVERIFY(scan);
            QVERIFY(connections.contains(start));
            if (first.empty()) {
                // The Scan is not on the connection that was open, and there are two in all, so
                // the writes of this first Connect used those same two and opened no third.
                QVERIFY(*scan != start);
                QCOMPARE(connections.size(), size_t(2));
                first = connections;
            } else {
                // One or both of them, as the writes happen to overlap.
                for (int c : connections) QVERIFY(first.contains(c));
            }
        }
    }

    void failed_read_reports_and_changes_nothing() {
        select_vpn_a();
        refuse("GetInstancePortStates");
        test::CaptureConsole out;
        QVERIFY(press_connect());
        QVERIFY(test::ui().message_label->text().startsWith("Error: AccessDeniedException"));
        // The list holds operation names here, Cidrs being just a vector of strings. One entry
        // means that the read was not tried again and that no write followed it.
        QCOMPARE(peers_->lightsail_calls(), Cidrs{"GetInstancePortStates"});
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
    }

    // Through the window: the question about ::/0 comes before anything is written, and the
    // answer decides both the rule and the final text.
    void open_to_every_ipv6_address_is_asked_about() {
        struct Case {
            QMessageBox::StandardButton answer;
            QString message;
            Cidrs v6_after;
        };
        const Case cases[] = {
            {QMessageBox::Yes,
             "✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 and ::/0 removed (vpn-a no longer "
             "admits everyone)",
             {"2001:db8::/64"}},
            {QMessageBox::No,
             "✅ Connected: vpn-a (203.0.113.7); 0.0.0.0/0 removed (vpn-a no longer admits every "
             "IPv4 address) ⚠ still open to all IPv6",
             {"2001:db8::/64", "::/0"}},
        };
        for (const auto& c : cases) {
            peers_->set_rule("vpn-a",
                             {{"cidrs", {"0.0.0.0/0"}}, {"ipv6Cidrs", {"2001:db8::/64", "::/0"}}});
            peers_->reset();
            select("vpn-a||Acme");
            // Made anew in each round, so seen() holds only this round's question.
            test::DialogAnswerer answer(c.answer);
            QVERIFY(press_connect());
            QCOMPARE(answer.seen(),
                     QStringList{"Warning|Port 443 of vpn-a is open to every IPv6 address, which "
                                 "bypasses the allow-list; close it to IPv6?"});
            QCOMPARE(test::ui().message_label->text(), c.message);
            QCOMPARE(test::message_colour(), QColor("green"));
            QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"203.0.113.7/32"});
            QCOMPARE(peers_->rule("vpn-a")["ipv6Cidrs"].get<Cidrs>(), c.v6_after);
        }
    }

    // With the Close and Open fallback of a key refused PutInstancePublicPorts.
    void a_failure_says_what_port_443_admits_now() {
        select_vpn_a();
        // Both ways of writing are closed: the whole-rule call is refused, and so is the Open of
        // the fallback, which is the one the message names.
        refuse("PutInstancePublicPorts");
        refuse("OpenInstancePublicPorts");
        test::CaptureConsole out;
        QVERIFY(press_connect());
        QCOMPARE(test::ui().message_label->text(),
                 QString("Error: AccessDeniedException: access denied: the key may not call "
                         "OpenInstancePublicPorts; previous allow-list restored; your address is "
                         "not on it"));
        QCOMPARE(test::message_colour(), QColor("red"));
        // Read from the peer, to confirm that the restored list the message speaks of is really in
        // force.
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
        // This flag outlives the press, so it is put back for the cases that run after this one.
        zolt::set_put_refused_for_tests(false);
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(ConnectActionTest)
#include "connect_action_test.moc"
