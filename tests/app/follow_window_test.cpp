// "Keep me connected" through the real window against the stand-ins: the check box with an echo
// whose address changes, follow.json per instance key, a check that waits for another action,
// and the growing wait while checks fail.
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QtTest>
#include <filesystem>
#include <future>

#include "app/settings.h"
#include "app/window_follow.h"
#include "instances/followed.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "register/records.h"
#include "support/actions.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/time_scale.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;
using std::chrono::milliseconds;
namespace fs = std::filesystem;

namespace {

const char* A = "vpn-a||Acme";
const char* B = "vpn-b||Beta";
const std::string OTHER = "198.51.100.9/32";  // someone else's address, always kept

}  // namespace

class FollowWindowTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::Services> peers_;

    fs::path followed() const { return followed_file(test::settings().INSTANCE_FILE); }
    WindowFollow& follow() { return *test::window().follow(); }

    void set_ip(const std::string& ip) {
        peers_->echo().control("POST", "/_control/answer",
                               {{"status", 200}, {"body", json({{"ip", ip}}).dump()}});
    }
    void select(const char* key) { test::ui().instance_menu->setCurrentText(key); }
    Cidrs allow_list(const std::string& server) {
        return peers_->allow_list(server).value_or(Cidrs{"(no rule)"});
    }
    // The window with the settings' follow interval.
    void open(int follow_seconds) {
        test::settings().follow_seconds = follow_seconds;
        test::renew_program();
        QVERIFY(test::show_main_window(test::program()));
    }

private slots:
    void initTestCase() { peers_ = test::start_peers(); }
    void cleanupTestCase() {
        test::settings().follow_seconds = DEFAULT_FOLLOW_SECONDS;
        test::stop_peers(peers_);
    }
    void init() {
        test::clear_peers_and_register(*peers_);
        fs::remove_all(registrations_file(test::settings().INSTANCE_FILE));
        fs::remove_all(followed());
        save_instances(test::settings().INSTANCE_FILE, {A, B});
        peers_->set_instance("vpn-a", Cidrs{OTHER, "203.0.113.7/32"});
        peers_->set_instance("vpn-b", Cidrs{OTHER});
        // This machine's record on vpn-a holds the address it had: a follow replaces it.
        peers_->put_items({item_from_record(
            {"me", "vpn-a", "Acme", "Me", "me@acme.example", "203.0.113.7", "SG", 1700000000})});
        save_registrations(registrations_file(test::settings().INSTANCE_FILE), {{A, {"me"}}});
    }
    void cleanup() { test::destroy_main_window(); }

    // Ticked for vpn-a, the window puts each new address in place of the old one there, within
    // an interval, says so as a Connect does, and leaves vpn-b and everyone else alone.
    void the_check_box_follows_a_changing_address() {
        open(1);
        select(A);
        QCheckBox* box = test::ui().follow_box;
        QVERIFY(box->isEnabled() && !box->isChecked());
        QVERIFY(!follow().next_wait());  // nothing followed, nothing checked
        set_ip("203.0.113.20");
        test::click_centre(box);
        QVERIFY(box->isChecked());
        QCOMPARE(load_followed(followed()).keys, std::set<std::string>{A});
        // Ticking connects at once.
        QVERIFY(test::wait_for_actions());
        QCOMPARE(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.20/32"}));
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Connected: vpn-a (203.0.113.20); replaced 203.0.113.7"));
        QCOMPARE(follow().next_wait(), std::optional(milliseconds(1000)));

        // The box shows the selection's state.
        select(B);
        QVERIFY(!box->isChecked());
        select(A);
        QVERIFY(box->isChecked());

        // Two changes, each found by the next check.
        for (const std::string ip : {"203.0.113.30", "203.0.113.40"}) {
            const std::string before = allow_list("vpn-a")[1];
            set_ip(ip);
            QTRY_COMPARE_WITH_TIMEOUT(allow_list("vpn-a"), (Cidrs{OTHER, ip + "/32"}),
                                      int(test::slack(milliseconds(8000)).count()));
            QVERIFY(test::wait_for_actions());
            QCOMPARE(test::ui().message_label->text(),
                     QString::fromStdString("✅ Connected: vpn-a (" + ip + "); replaced " +
                                            before.substr(0, before.size() - 3)));
        }
        QCOMPARE(allow_list("vpn-b"), Cidrs{OTHER});
        // A check that finds the same address asks nothing of Lightsail.
        peers_->reset();  // the echo's answer too
        set_ip("203.0.113.40");
        QTRY_VERIFY_WITH_TIMEOUT(peers_->echo().requests() >= 2,
                                 int(test::slack(milliseconds(8000)).count()));
        QVERIFY(test::wait_for_actions());
        QCOMPARE(peers_->lightsail().requests(), 0);

        // Unticked: no more checks, and follow.json forgets it.
        test::click_centre(box);
        QVERIFY(!box->isChecked());
        QCOMPARE(load_followed(followed()).keys, std::set<std::string>{});
        QVERIFY(test::wait_for_actions());
        QVERIFY(!follow().next_wait());
    }

    // follow.json holds the choice per instance key: the next window follows what it names from
    // the start, whichever instance the selector shows.
    void the_next_window_follows_what_follow_json_names() {
        save_followed(followed(), {B, "vpn-gone||Old"});
        set_ip("203.0.113.50");
        open(300);
        QVERIFY(test::wait_for_actions());  // the first check, after the users refresh
        QCOMPARE(test::window().instance_var(), QString(A));
        QVERIFY(!test::ui().follow_box->isChecked());
        QCOMPARE(follow().followed_keys(), std::vector<std::string>{B});  // only local instances
        QCOMPARE(allow_list("vpn-b"), (Cidrs{OTHER, "203.0.113.50/32"}));
        QCOMPARE(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.7/32"}));
        select(B);
        QVERIFY(test::ui().follow_box->isChecked());
        QCOMPARE(follow().next_wait(), std::optional(milliseconds(300000)));
    }

    // A check never runs beside another action: it waits for the end and then runs.
    void a_check_waits_for_the_running_action() {
        open(300);
        select(A);
        std::promise<void> release;
        QVERIFY(test::window().run(
            [held = release.get_future().share()](ActionContext&) { held.wait(); }));
        peers_->reset();
        set_ip("203.0.113.60");
        test::click_centre(test::ui().follow_box);
        QVERIFY(follow().waiting_turn());
        // The timer firing meanwhile changes nothing either.
        follow().check_now();
        QTest::qWait(200);
        QCOMPARE(peers_->echo().requests(), 0);
        QCOMPARE(peers_->lightsail().requests(), 0);
        release.set_value();
        QVERIFY(test::wait_for_actions());
        QTRY_VERIFY(test::action_running() || !follow().waiting_turn());
        QVERIFY(test::wait_for_actions());
        QCOMPARE(peers_->echo().requests(), 1);
        QCOMPARE(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.60/32"}));
        QVERIFY(!follow().waiting_turn());
    }

    // While checks fail the wait doubles up to a minute, shown like any failure; a network
    // change does not bring such a try forward; a success goes back to the interval.
    void failing_checks_wait_longer_each_time() {
        open(1);
        select(A);
        peers_->echo().control("POST", "/_control/answer", {{"status", 200}, {"body", "<html>"}});
        test::click_centre(test::ui().follow_box);
        QVERIFY(test::wait_for_actions());
        QVERIFY(test::message_starts_with("Error: "));
        QCOMPARE(test::message_colour(), QColor("red"));
        QVERIFY(test::ui().details_link->isVisible());
        QCOMPARE(follow().next_wait(), std::optional(milliseconds(1000)));
        for (int wait : {2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
            follow().check_now();
            QVERIFY(test::wait_for_actions());
            QCOMPARE(follow().next_wait(), std::optional(milliseconds(wait)));
        }
        follow().network_changed();
        QCOMPARE(follow().next_wait(), std::optional(milliseconds(60000)));
        QCOMPARE(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.7/32"}));

        set_ip("203.0.113.70");
        follow().check_now();
        QVERIFY(test::wait_for_actions());
        QCOMPARE(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.70/32"}));
        QCOMPARE(follow().next_wait(), std::optional(milliseconds(1000)));
    }

    // A network change brings a far check forward to a moment after it.
    void a_network_change_checks_soon() {
        open(300);
        select(A);
        test::click_centre(test::ui().follow_box);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(follow().next_wait(), std::optional(milliseconds(300000)));
        follow().network_changed();
        QCOMPARE(follow().next_wait(), std::optional(FOLLOW_NETWORK_SETTLE));
    }

    // The check box sits in the caption's row over the Connect button, beside the selector, and
    // overlaps nothing, at the window's smallest size too.
    void the_check_box_overlaps_nothing() {
        open(300);
        QWidget* root = test::ui().root;
        for (QSize size : {root->minimumSizeHint(), QSize(1100, 740)}) {
            root->resize(size);
            QTRY_COMPARE(root->size(), size);
            QCoreApplication::processEvents();
            QWidget* frame = test::ui().connect_frame;
            const QRect box(test::ui().follow_box->mapTo(frame, QPoint()),
                            test::ui().follow_box->size());
            QVERIFY(frame->rect().contains(box));
            QVERIFY(test::ui().follow_box->width() >=
                    test::ui().follow_box->sizeHint().width());  // the text is whole
            for (QWidget* w : frame->findChildren<QWidget*>())
                if (w != test::ui().follow_box && w->isVisible() &&
                    !test::ui().follow_box->isAncestorOf(w) && w->parentWidget() == frame)
                    QVERIFY2(!QRect(w->mapTo(frame, QPoint()), w->size()).intersects(box),
                             qPrintable(w->metaObject()->className()));
            const QRect menu = test::ui().instance_menu->geometry();
            const QRect connect = test::ui().connect_btn->geometry();
            QVERIFY(box.left() >= menu.right() && box.bottom() < connect.top());
        }
    }
};

QTEST_MAIN(FollowWindowTest)
#include "follow_window_test.moc"
