// The window while an action's calls are held by the stand-ins: it keeps painting, refuses a
// second action, ends a read on Cancel or on closing, and finishes an allow-list change before it
// closes.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <chrono>

#include "app/action_runner.h"
#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/audit_view.h"
#include "firewall/lease.h"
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

// Counts the events of one kind that a widget receives.
class EventCounter : public QObject {
public:
    EventCounter(QObject* watched, QEvent::Type type) : type_(type) {
        watched->installEventFilter(this);
    }
    int count = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) {
            ++count;
            if (test::action_running()) ++during_action;
        }
        return false;
    }
    int during_action = 0;

private:
    QEvent::Type type_;
};

// Runs `act` on every message box as it is shown, in the box's own event loop.
class OnQuestion : public QObject {
public:
    explicit OnQuestion(std::function<void(QMessageBox*)> act) : act_(std::move(act)) {
        qApp->installEventFilter(this);
    }
    ~OnQuestion() override { qApp->removeEventFilter(this); }
    QStringList seen;
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (event->type() != QEvent::Show || !box) return false;
        seen << box->windowTitle();
        QTimer::singleShot(0, box, [this, box] { act_(box); });
        return false;
    }

private:
    std::function<void(QMessageBox*)> act_;
};

const char* CONNECTED = "✅ Connected: vpn-a (203.0.113.7)";

}  // namespace

class ResponsiveTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::Services> peers_;

    void hold(test::Peer& peer, const char* operation, double seconds) {
        peer.control("POST", "/_control/fault",
                     {{"operation", operation}, {"stall", seconds}, {"count", 1}});
    }
    // The lease item outlives the update (it keeps what the rule is meant to hold): what must not
    // be left is a live holder or an unfinished journal.
    bool lease_left() {
        for (const auto& i : peers_->items()) {
            if (!is_lease_id(i["id"]["S"].get<std::string>())) continue;
            if (i.contains("journal")) return true;
            if (i.contains("expiresAt") && std::stoll(i["expiresAt"]["N"].get<std::string>()) > 0)
                return true;
        }
        return false;
    }
    size_t records() {
        size_t n = 0;
        for (const auto& i : peers_->items())
            if (!is_lease_id(i["id"]["S"].get<std::string>())) ++n;
        return n;
    }
    void open_window() {
        QVERIFY(test::show_main_window(test::program()));
        test::ui().instance_menu->setCurrentText("vpn-a||Acme");
        peers_->reset();
    }

private slots:
    void initTestCase() {
        peers_ = test::start_peers();
        // Closing the last window would quit the test's own event loops.
        qApp->setQuitOnLastWindowClosed(false);
    }
    void cleanupTestCase() { test::stop_peers(peers_); }
    void init() {
        test::clear_peers_and_register(*peers_);
        peers_->set_instance("vpn-a", Cidrs{"198.51.100.4/32"});
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
    }
    void cleanup() {
        if (test::ui().root) test::destroy_main_window();
    }

    // Start-up shows the window before the register has been read; the table says so meanwhile.
    void the_window_shows_while_the_register_is_read() {
        peers_->put_items({item_from_record(
            {"r1", "vpn-a", "Acme", "Ann", "ann@example.com", "198.51.100.4", "SG", 1})});
        hold(peers_->dynamo(), "Scan", 1.0);
        test::open_window(test::program());
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
        QVERIFY(test::action_running());
        QLabel* reading = nullptr;
        QTRY_VERIFY((reading = test::ui().all_users_table->viewport()->findChild<QLabel*>(
                         "reading_register")) &&
                    reading->isVisible());
        QVERIFY(test::action_running());
        QCOMPARE(reading->text(), QString("Reading the register..."));
        QTRY_COMPARE(test::ui().message_label->text(), QString("Reading the register..."));
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
        QVERIFY(!reading->isVisible());
        QCOMPARE(test::ui().message_label->text(), QString());
    }

    // While the lookup is held the window paints and its timers run; every control that starts
    // an action is disabled, and pressing them starts nothing.
    void the_window_paints_and_refuses_a_second_action_during_a_held_call() {
        peers_->put_items({item_from_record(
            {"r1", "vpn-a", "Acme", "Ann", "ann@example.com", "198.51.100.4", "SG", 1})});
        open_window();
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
        hold(peers_->echo(), "GET", 1.5);
        EventCounter paints(test::ui().all_users_table->viewport(), QEvent::Paint);
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::action_running());
        QTRY_COMPARE(test::ui().message_label->text(), QString("Getting your public IP..."));
        for (QWidget* w : {static_cast<QWidget*>(test::ui().connect_btn),
                           static_cast<QWidget*>(test::ui().add_button)})
            QVERIFY(!w->isEnabled());
        QVERIFY(test::ui().cancel_btn->isVisible());
        QVERIFY(!test::ui().audit_btn->isVisible());

        test::ui().root->resize(1200, 800);
        QTRY_VERIFY_WITH_TIMEOUT(paints.during_action > 0, 1000);
        QVERIFY(test::action_running());

        // Presses on the disabled controls: no second action, nothing lost in a queue.
        test::fill_add_entries({"vpn-a", "Acme", "Bo", "bo@example.com", "SG"});
        test::click_centre(test::ui().add_button);
        test::click_centre(test::ui().connect_btn);
        QTest::keyClick(test::ui().connect_btn, Qt::Key_Space);
        test::DialogAnswerer yes(QMessageBox::Yes);
        test::click_cell(test::ui().all_users_table, 0, column(UsersColumn::action));
        QCOMPARE(test::ui()
                     .all_users_model
                     ->data(test::ui().all_users_model->index(0, column(UsersColumn::action)),
                            Qt::ForegroundRole)
                     .value<QColor>(),
                 QColor("#9e9e9e"));
        QVERIFY(test::wait_for_actions());
        QCOMPARE(yes.seen(), QStringList());
        QCOMPARE(test::ui().message_label->text(), QString(CONNECTED));
        QCOMPARE(peers_->echo().requests(), 1);
        QCOMPARE(
            peers_->lightsail_calls(),
            (Cidrs{"GetInstancePortStates", "PutInstancePublicPorts", "GetInstancePortStates"}));
        QCOMPARE(records(), size_t(1));  // no second record
        QCOMPARE(test::ui().staff_entry->text(), QString("Bo"));
        QVERIFY(test::ui().connect_btn->isEnabled() && test::ui().add_button->isEnabled());
        QVERIFY(test::ui().audit_btn->isVisible() && !test::ui().cancel_btn->isVisible());
        QVERIFY(!test::ui()
                     .all_users_model
                     ->data(test::ui().all_users_model->index(0, column(UsersColumn::action)),
                            Qt::ForegroundRole)
                     .isValid());
    }

    // Cancel during the lookup ends the action at once; nothing is sent after it.
    void cancel_ends_a_held_read_at_once() {
        open_window();
        hold(peers_->echo(), "GET", 5.0);
        test::click_centre(test::ui().connect_btn);
        QTRY_COMPARE(peers_->echo().requests(), 1);
        // Pressed as a person presses it: once the step's text is on the line. (A press routed
        // through the window turns the event loop, which would show a text still queued then.)
        QTRY_COMPARE(test::ui().message_label->text(), QString("Getting your public IP..."));
        QElapsedTimer clock;
        clock.start();
        test::click_centre(test::ui().cancel_btn);
        QCOMPARE(test::ui().message_label->text(), QString("Cancelled"));
        QVERIFY(test::wait_for_actions());
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(test::ui().message_label->text(), QString("Cancelled"));
        QCOMPARE(peers_->lightsail_calls(), Cidrs{});
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
        QVERIFY(test::ui().connect_btn->isEnabled());
    }

    // Cancel that comes after the last read and before the first write (here while the ::/0
    // question is up) is honoured: nothing is written, and the lease is given back.
    void cancel_between_the_last_read_and_the_first_write_writes_nothing() {
        peers_->set_rule("vpn-a", {{"cidrs", {"198.51.100.4/32"}}, {"ipv6Cidrs", {"::/0"}}});
        open_window();
        test::DialogAnswerer yes(QMessageBox::Yes,
                                 [] { QVERIFY(test::action_runner()->cancel()); });
        test::CaptureConsole console;
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(yes.seen().size(), 1);
        QCOMPARE(test::ui().message_label->text(), QString("Cancelled"));
        QCOMPARE(peers_->lightsail_calls(), Cidrs{"GetInstancePortStates"});
        QCOMPARE(peers_->rule("vpn-a")["ipv6Cidrs"].get<Cidrs>(), Cidrs{"::/0"});
        QVERIFY(!lease_left());
        // Only the plan's line, from before the question: no failure is reported.
        QCOMPARE(console.out(), std::string("No registration of this machine to replace on vpn-a "
                                            "(this machine has no registration for vpn-a): "
                                            "adding 203.0.113.7 only\n"));
    }

    // Closing the window while the question is up answers No; the action only read, so it ends
    // there and the window closes.
    void closing_while_a_question_is_open_answers_no() {
        peers_->set_rule("vpn-a", {{"cidrs", {"198.51.100.4/32"}}, {"ipv6Cidrs", {"::/0"}}});
        open_window();
        OnQuestion close([](QMessageBox*) { test::ui().root->close(); });
        test::click_centre(test::ui().connect_btn);
        QTRY_VERIFY_WITH_TIMEOUT(!test::ui().root->isVisible(), 10000);
        QVERIFY(!test::action_running());
        QCOMPARE(close.seen, QStringList{"Warning"});
        QCOMPARE(peers_->lightsail_calls(), Cidrs{"GetInstancePortStates"});
        QCOMPARE(peers_->rule("vpn-a")["ipv6Cidrs"].get<Cidrs>(), Cidrs{"::/0"});
    }

    // Closing during a read cancels it: the window closes at once and nothing is written.
    void closing_during_a_read_cancels_it() {
        open_window();
        hold(peers_->lightsail(), "GetInstancePortStates", 5.0);
        test::click_centre(test::ui().connect_btn);
        QTRY_COMPARE(peers_->lightsail_calls(), Cidrs{"GetInstancePortStates"});
        QElapsedTimer clock;
        clock.start();
        test::ui().root->close();
        QTRY_VERIFY_WITH_TIMEOUT(!test::ui().root->isVisible(), 3000);
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!test::action_running());
        QCOMPARE(peers_->lightsail_calls(), Cidrs{"GetInstancePortStates"});
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
        QVERIFY(!lease_left());
    }

    // Closing in the middle of a held Put: the window stays, says why, and closes by itself
    // only once the update has ended, with the whole list on the rule.
    void closing_during_a_held_put_finishes_the_change_first() {
        open_window();
        hold(peers_->lightsail(), "PutInstancePublicPorts", 1.5);
        EventCounter hides(test::ui().root, QEvent::Hide);
        test::click_centre(test::ui().connect_btn);
        QTRY_VERIFY_WITH_TIMEOUT(peers_->lightsail_calls().size() == 2, 5000);
        QCOMPARE(peers_->lightsail_calls().back(), std::string("PutInstancePublicPorts"));
        QVERIFY(!test::ui().cancel_btn->isVisible());
        test::ui().root->close();
        QVERIFY(test::ui().root->isVisible());
        QCOMPARE(test::ui().message_label->text(),
                 QString("Finishing the change of the allow-list of vpn-a..."));
        QTRY_VERIFY_WITH_TIMEOUT(!test::ui().root->isVisible(), 15000);
        QCOMPARE(hides.count, 1);
        QCOMPARE(hides.during_action, 0);  // closed after the update had ended
        QCOMPARE(
            peers_->lightsail_calls(),
            (Cidrs{"GetInstancePortStates", "PutInstancePublicPorts", "GetInstancePortStates"}));
        QCOMPARE(peers_->allow_list("vpn-a"), (Cidrs{"198.51.100.4/32", "203.0.113.7/32"}));
        QVERIFY(!lease_left());
    }
    // The lease's polling honours Cancel: with another copy holding the lease, Connect waits
    // for it, and Cancel ends the wait at once without touching the rule or the other's lease.
    void cancel_ends_the_wait_for_another_copys_lease() {
        const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        peers_->put_items({{{"id", {{"S", lease_id("vpn-a")}}},
                            {"holder", {{"S", "another copy"}}},
                            {"expiresAt", {{"N", std::to_string(now_ms + 60000)}}}}});
        open_window();
        test::click_centre(test::ui().connect_btn);
        // Past the lookup and the first refused take: polling now.
        QTRY_VERIFY_WITH_TIMEOUT(peers_->dynamo().requests() >= 2, 5000);
        QTest::qWait(700);
        QVERIFY(test::action_running());
        QVERIFY(test::ui().cancel_btn->isVisible());
        QElapsedTimer clock;
        clock.start();
        test::click_centre(test::ui().cancel_btn);
        QVERIFY(test::wait_for_actions());
        QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(test::ui().message_label->text(), QString("Cancelled"));
        QCOMPARE(peers_->lightsail_calls(), Cidrs{});
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"198.51.100.4/32"});
        for (const auto& i : peers_->items())
            if (i["id"]["S"] == lease_id("vpn-a"))
                QCOMPARE(i["holder"]["S"].get<std::string>(), std::string("another copy"));
    }

    // The audit's "Remove stale" is an action like Remove: grey while another action runs, and
    // its own update runs on the worker with the window's controls disabled.
    void remove_stale_follows_the_runner() {
        const std::int64_t long_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count() -
                                      100 * 86400;
        peers_->put_items({item_from_record(
            {"r1", "vpn-a", "Acme", "Ann", "ann@example.com", "198.51.100.4", "SG", long_ago})});
        open_window();
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        QVERIFY(test::audit_ui().dialog);
        QVERIFY(QTest::qWaitForWindowExposed(test::audit_ui().dialog));
        QVERIFY(test::audit_ui().remove_stale_btn->isEnabled());

        // Another action runs: the button is grey and a press asks nothing.
        hold(peers_->echo(), "GET", 1.0);
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::action_running());
        QVERIFY(!test::audit_ui().remove_stale_btn->isEnabled());
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            test::click_centre(test::audit_ui().remove_stale_btn);
            QVERIFY(test::wait_for_actions());
            QCOMPARE(yes.seen(), QStringList());
        }
        QCOMPARE(test::ui().message_label->text(), QString(CONNECTED));
        QVERIFY(test::audit_ui().remove_stale_btn->isEnabled());

        // Its own run: asked here, then the update on the worker while the controls are grey.
        hold(peers_->lightsail(), "GetInstancePortStates", 1.0);
        test::DialogAnswerer yes(QMessageBox::Yes);
        test::click_centre(test::audit_ui().remove_stale_btn);
        QCOMPARE(yes.seen(), QStringList{"Revoke|Remove 1 stale range from the allow-list of "
                                         "vpn-a?\n198.51.100.4/32"});
        QVERIFY(test::action_running());
        QVERIFY(!test::audit_ui().remove_stale_btn->isEnabled());
        QVERIFY(!test::ui().connect_btn->isEnabled());
        QVERIFY(test::ui().cancel_btn->isVisible());
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().message_label->text(), QString("⛔ Removed 1 stale range from vpn-a"));
        QCOMPARE(peers_->allow_list("vpn-a"), Cidrs{"203.0.113.7/32"});
        QCOMPARE(records(), size_t(1));  // the record stays
        QVERIFY(test::audit_ui().dialog);
        QVERIFY(
            !test::audit_ui().remove_stale_btn->isEnabled());  // nothing stale is shown any more
        QVERIFY(test::ui().connect_btn->isEnabled());
    }
};

QTEST_MAIN(ResponsiveTest)
#include "responsive_test.moc"
