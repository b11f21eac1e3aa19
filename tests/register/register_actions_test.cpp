// Add Instance, the All VPN Users table and Revoke through the real window, against the peers.
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "instances/registrations.h"
#include "register/add_action.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/capture.h"
#include "support/console.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/table.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;

namespace {

// An item in the service's typed form, for putting straight into the table. The user's name and
// address for mail derive from the id, so "t100" gives "Name t100", and the country is fixed.
json item(const std::string& id, const std::string& server, const std::string& company,
          const std::string& ip, long long created) {
    return {{"id", {{"S", id}}},
            {"server", {{"S", server}}},
            {"company", {{"S", company}}},
            {"userName", {{"S", "Name " + id}}},
            {"userEmail", {{"S", id + "@example.com"}}},
            {"ip", {{"S", ip}}},
            {"country", {{"S", "SG"}}},
            {"createdAt", {{"N", std::to_string(created)}}}};
}

// Reads the colour from the label's palette, so it sees what the status line is really drawn with.
QColor colour() { return test::ui().message_label->palette().color(QPalette::WindowText); }

// The values go in by position: instance, company, staff, email, country. The list needs at least
// five of them.
void fill(const QStringList& values) {
    QLineEdit* entries[] = {test::ui().instance_entry, test::ui().company_entry,
                            test::ui().staff_entry, test::ui().email_entry,
                            test::ui().country_entry};
    for (int i = 0; i < 5; ++i) entries[i]->setText(values[i]);
}

// The same order as in fill, so what was typed can be compared directly with what is left.
QStringList entry_texts() {
    return {test::ui().instance_entry->text(), test::ui().company_entry->text(),
            test::ui().staff_entry->text(), test::ui().email_entry->text(),
            test::ui().country_entry->text()};
}

// One column from top to bottom as the user sees it, so a single comparison checks both the
// filtering and the order of the rows.
QStringList shown_column(UsersColumn c) {
    QStringList out;
    for (int r = 0; r < test::ui().all_users_model->rowCount(); ++r)
        out << test::shown_row(test::ui().all_users_model, r)[column(c)];
    return out;
}

// QVERIFY returns from the function it stands in, so a timeout here ends this helper but not the
// test that called it.
void click_all_users(int row, UsersColumn c) {
    test::click_cell(test::ui().all_users_table, row, column(c));
    QVERIFY(test::wait_for_actions());
}

}  // namespace

// Drives the real window with clicks and compares what it shows with what the peers received. The
// peers are started once and shared by all tests, while init and cleanup build and destroy a
// window for each one. Tests that count requests depend on init's reset, or make their own after
// preparing the table.
class RegisterActionsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::Services> peers_;

    int requests(test::Peer& p) { return p.control("GET", "/_control/stats")["requests"]; }
    // Goes through the control path, so filling the table does not count as a request of the
    // program.
    void put_items(const std::vector<json>& items) {
        peers_->dynamo().control("POST", "/_control/items",
                                 {{"table", TABLE_NAME}, {"items", items}});
    }
    // Deletes through the program's own table client, so each record costs a counted request.
    // Whoever counts requests has to reset the peers afterwards.
    void clear_table() {
        for (const auto& i : peers_->items()) test::program().table.delete_record(i["id"]["S"]);
    }
    // Arms a refusal for the next count calls of one operation. Once they are used up the service
    // answers normally again, which the retry tests rely on.
    void fail_next(test::Peer& p, const char* op, const char* code, int count = 1) {
        p.control("POST", "/_control/fault",
                  {{"operation", op}, {"code", code}, {"status", 400}, {"count", count}});
    }

private slots:
    void initTestCase() { peers_ = test::start_peers(); }
    void cleanupTestCase() { test::stop_peers(peers_); }
    void init() {
        // The order matters: clearing the table sends requests, so the reset follows it, and the
        // list file has to be gone before the window is built, or a key of the previous test could
        // show up in it.
        clear_table();
        std::filesystem::remove(test::settings().INSTANCE_FILE);
        peers_->reset();
        test::build_main_window().bind_handlers();
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
    }
    void cleanup() {
        test::destroy_main_window();
        // Put back here and not at the end of the test that shortens it, because a failed check
        // leaves that test early.
        message_lifetime_ms = 10000;
    }

    void add_registers_and_lists_the_instance() {
        // The entries carry spaces at either end. The list, the record and the table are all
        // checked against the trimmed texts below.
        fill({"  vpn-a ", "Acme  ", " Ann", "ann@example.com ", " Singapore "});
        test::click_centre(test::ui().add_button);
        QVERIFY(test::wait_for_actions());
        // The address was not typed in. It is looked up during the add, and the same one has to
        // appear in the message, the stored record and the table.
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Instance added: vpn-a (203.0.113.7) [not connected yet]"));
        QCOMPARE(colour(), QColor("green"));
        QCOMPARE(entry_texts(), QStringList(5, QString()));
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE),
                 std::vector<std::string>{"vpn-a||Acme"});
        QCOMPARE(test::window().instance_var(), QString("vpn-a||Acme"));

        auto items = peers_->items();
        QCOMPARE(items.size(), size_t(1));
        VpnUserRecord r = record_from_item(items[0]);
        QCOMPARE(r.server, std::string("vpn-a"));
        QCOMPARE(r.company, std::string("Acme"));
        QCOMPARE(r.userName, std::string("Ann"));
        QCOMPARE(r.userEmail, std::string("ann@example.com"));
        QCOMPARE(r.country, std::string("Singapore"));
        QCOMPARE(r.ip, std::string("203.0.113.7"));
        QVERIFY(items[0]["createdAt"].contains("N"));
        QVERIFY(std::abs(r.createdAt - time(nullptr)) < 60);

        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
        QCOMPARE(test::shown_row(test::ui().all_users_model, 0),
                 (QStringList{"vpn-a", "Acme", "Ann", "ann@example.com", "203.0.113.7", "Singapore",
                              "Revoke"}));
        // Each row carries values that go with it but are not cells: the record's id, the server
        // and the address. The id appears in no visible column.
        QCOMPARE(test::ui().all_users_model->hidden(0),
                 (QStringList{QString::fromStdString(r.id), "vpn-a", "203.0.113.7"}));
    }

    // The refresh after Add and after Revoke leaves their outcome on the status line, shown once
    // and never covered; the table says that it is being read.
    void the_refresh_after_add_and_revoke_keeps_the_outcome_shown() {
        // Gives the instance an allow-list with an address in it, so the Revoke in the second half
        // has an existing instance to work on.
        peers_->set_instance("vpn-a", Cidrs{"1.1.1.1/32"});
        QStringList texts;
        bool table_said_reading = false;
        QTimer watch;
        watch.setInterval(1);
        connect(&watch, &QTimer::timeout, [&] {
            const QString t = test::ui().message_label->text();
            // A text is added only when it differs from the last one, so the list is the sequence
            // of changes. An outcome that was covered and shown again would appear twice, and the
            // count of 1 below would fail.
            if (texts.isEmpty() || texts.last() != t) texts << t;
            // The notice is looked up by object name on each tick, since it may not exist yet; a
            // null result just means that it is not shown.
            auto* r =
                test::ui().all_users_table->viewport()->findChild<QLabel*>("reading_register");
            if (r && r->isVisible()) table_said_reading = true;
        });
        // The refresh's Scan held long enough for the watch to see what it shows meanwhile.
        auto hold_scans = [&](int count) {
            peers_->dynamo().control("POST", "/_control/fault",
                                     {{"operation", "Scan"}, {"stall", 0.3}, {"count", count}});
        };
        // Clears what the previous action left behind and watches only while this one runs. The
        // timer fires from the event loop, so it ticks while wait_for_actions waits.
        auto run = [&](const std::function<void()>& press) {
            texts.clear();
            table_said_reading = false;
            watch.start();
            press();
            QVERIFY(test::wait_for_actions());
            watch.stop();
        };

        fill({"vpn-a", "Acme", "Ann", "ann@example.com", "Singapore"});
        // Adding reads the register once, for the refresh, so one held Scan is enough here. Revoke
        // further down needs two.
        hold_scans(1);
        run([] { test::click_centre(test::ui().add_button); });
        QCOMPARE(texts.last(),
                 QString("✅ Instance added: vpn-a (203.0.113.7) [not connected yet]"));
        QCOMPARE(texts.count(texts.last()), 1);
        QVERIFY(table_said_reading);
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);

        // Set up before the click, because the question opens during the action and has to be
        // answered for it to go on.
        test::DialogAnswerer yes(QMessageBox::Yes);
        hold_scans(2);  // the plan's read of the register, then the refresh
        // Column 6 is the seventh and last one, the Revoke cell.
        run([] { test::click_cell(test::ui().all_users_table, 0, 6); });
        QVERIFY2(texts.last().startsWith("⛔ Revoked vpn-a"), qPrintable(texts.join(" | ")));
        QCOMPARE(texts.count(texts.last()), 1);
        QVERIFY(table_said_reading);
        QCOMPARE(test::ui().all_users_model->rowCount(), 0);
    }

    void adding_twice_keeps_one_key_and_two_records() {
        save_instances(test::settings().INSTANCE_FILE, {"vpn-z||Zed"});
        // Filling the dropdown from the saved list selects vpn-z||Zed before the adds, which makes
        // it visible if an add were to change the selection.
        populate_instance_dropdown(test::window());
        for (int i = 0; i < 2; ++i) {
            fill({"vpn-a", "Acme", "Ann", "a@b", "SG"});
            test::click_centre(test::ui().add_button);
            QVERIFY(test::wait_for_actions());
        }
        // The new key goes to the end, and the second add finds it there and does not repeat it.
        // The register has no such rule and gets a record for each add.
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE),
                 (std::vector<std::string>{"vpn-z||Zed", "vpn-a||Acme"}));
        QCOMPARE(peers_->items().size(), size_t(2));
        QCOMPARE(test::window().instance_var(),
                 QString("vpn-z||Zed"));  // the first of the list, not the new one
    }

    void any_blank_entry_warns_and_sends_nothing() {
        for (int blank = 0; blank < 5; ++blank) {
            QStringList values = {"vpn-a", "Acme", "Ann", "a@b", "SG"};
            // Spaces only, so the check has to look at the trimmed text. A test for an empty entry
            // alone would let this through.
            values[blank] = "   ";
            fill(values);
            test::DialogAnswerer ok(QMessageBox::Ok);
            test::click_centre(test::ui().add_button);
            QVERIFY(test::wait_for_actions());
            QCOMPARE(ok.seen(),
                     QStringList{"Warning|Enter all details including company and country!"});
            // The entries stay just as typed, blanks included, so the user has to fill in only the
            // missing one.
            QCOMPARE(entry_texts(), values);
        }
        // Neither peer is asked, so the check comes before the address lookup as well as before
        // the put. init removed the list file, so its absence shows that nothing was saved either.
        QCOMPARE(requests(peers_->echo()), 0);
        QCOMPARE(requests(peers_->dynamo()), 0);
        QVERIFY(!std::filesystem::exists(test::settings().INSTANCE_FILE));
    }

    void failed_put_keeps_entries_and_key() {
        fail_next(peers_->dynamo(), "PutItem", "AccessDeniedException");
        fill({"vpn-a", "Acme", "Ann", "a@b", "SG"});
        // Has to exist before the click, because the error is printed while the action runs.
        test::CaptureConsole console;
        test::click_centre(test::ui().add_button);
        QVERIFY(test::wait_for_actions());
        // The key was saved: the text says so before the put's failure.
        QVERIFY2(test::ui().message_label->text().startsWith(
                     "vpn-a||Acme added to this machine's list; the record was not saved: "
                     "AccessDeniedException"),
                 qPrintable(test::ui().message_label->text()));
        QCOMPARE(colour(), QColor("red"));
        // The short line goes to standard output and the details to standard error, each with its
        // own start. The status line leaves out the "Error in add_instance" prefix.
        QVERIFY(console.out().starts_with(
            "Error in add_instance: vpn-a||Acme added to this machine's list; the record was not "
            "saved: AccessDeniedException"));
        QVERIFY(console.err().starts_with("Failure details (Error in add_instance):\n  "));
        // After a failure the form stays filled in, so the same add can be tried again; only a
        // successful add empties it.
        QCOMPARE(entry_texts(), (QStringList{"vpn-a", "Acme", "Ann", "a@b", "SG"}));
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE),
                 std::vector<std::string>{"vpn-a||Acme"});
        QCOMPARE(peers_->items().size(), size_t(0));
    }

    void table_shows_local_pairs_sorted_and_literally() {
        // The creation times are given out of order so that sorting shows. "beta" has a pair that
        // is not on the list, and "bare" has only an id and a server, so its time reads as 0.
        put_items({item("t200", "vpn-a", "Acme", "1.1.1.1", 200),
                   item("t100", "vpn-a", "Acme", "1.1.1.2", 100),
                   item("beta", "vpn-a", "Beta", "1.1.1.3", 1),
                   item("t300", "vpn-a", "Acme", "1.1.1.4", 300),
                   {{"id", {{"S", "bare"}}}, {"server", {{"S", "solo"}}}},
                   item("<b>bold</b>\nline", "solo", "", "9.9.9.9", 5)});
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme", "solo"});
        // The control call above is not counted, so the 1 after the update is the read itself.
        QCOMPARE(requests(peers_->dynamo()), 0);
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        QCOMPARE(requests(peers_->dynamo()), 1);
        QCOMPARE(shown_column(UsersColumn::ip),
                 (QStringList{"", "9.9.9.9", "1.1.1.2", "1.1.1.1", "1.1.1.4"}));
        // Markup and the line break come out as plain characters and are not interpreted.
        QCOMPARE(shown_column(UsersColumn::name)[1], QString("Name <b>bold</b>\nline"));
        QCOMPARE(test::shown_row(test::ui().all_users_model, 0),
                 (QStringList{"solo", "", "", "", "", "", "Revoke"}));
    }

    void empty_local_list_reads_nothing() {
        put_items({item("x", "vpn-a", "Acme", "1.1.1.1", 1)});
        // The table does hold a record, so the empty view comes from the empty local list. With no
        // pair to look for, no request is sent at all.
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().all_users_model->rowCount(), 0);
        QCOMPARE(requests(peers_->dynamo()), 0);
    }

    void failed_scan_is_reported_with_an_empty_table() {
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        put_items({item("x", "vpn-a", "Acme", "1.1.1.1", 1)});
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        // One row first, so that the 0 after the failed read shows that old rows are taken away
        // and not merely never filled in.
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
        fail_next(peers_->dynamo(), "Scan", "ResourceNotFoundException");
        test::CaptureConsole console;
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().all_users_model->rowCount(), 0);
        QVERIFY(test::ui().message_label->text().startsWith(
            "Error reading DynamoDB: ResourceNotFoundException"));
        // The console has wording of its own: "scanning" here, "reading" on the status line.
        QVERIFY(console.out().starts_with("Error scanning DynamoDB: ResourceNotFoundException"));
    }

    // A failed read leaves its reason over the table, after the status line has cleared; Retry
    // reads again, and so does the end of the next action that worked (not of one that failed).
    void a_failed_read_is_read_again_by_retry_and_after_a_working_action() {
        // init does not remove this file, so ids that earlier tests noted for vpn-a||Acme could
        // still be in it when Connect runs below.
        std::filesystem::remove(registrations_file(test::settings().INSTANCE_FILE));
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        populate_instance_dropdown(test::window());
        put_items({item("x", "vpn-a", "Acme", "1.1.1.1", 1)});
        peers_->set_instance("vpn-a", Cidrs{"1.1.1.1/32"});
        // Refuses a single Scan and checks that the table is empty with the reason over it. The
        // refusal is then used up, so whatever reads next succeeds.
        auto fail_read = [&] {
            fail_next(peers_->dynamo(), "Scan", "ResourceNotFoundException");
            update_all_users_table(test::window());
            QVERIFY(test::wait_for_actions());
            QCOMPARE(test::ui().all_users_model->rowCount(), 0);
            QVERIFY(test::ui().register_problem->isVisible());
        };
        // A short life for status messages, set before the first failure is shown, so the test can
        // see the line clear while the reason over the table stays.
        message_lifetime_ms = 50;
        fail_read();
        const QString problem = test::ui().register_problem_text->text();
        QVERIFY2(problem.startsWith("Could not read the register: ResourceNotFoundException") &&
                     problem.endsWith(" —"),
                 qPrintable(problem));
        QVERIFY(test::ui().register_retry->isVisible());
        QCOMPARE(test::ui().register_retry->text(), QString("Retry"));
        // The line clears on a timer, so this polls until it is empty. The notice is checked only
        // after that, to show that it does not go with the message.
        QTRY_VERIFY(test::ui().message_label->text().isEmpty());
        QVERIFY(test::ui().register_problem->isVisible());

        test::click_centre(test::ui().register_retry);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
        QVERIFY(!test::ui().register_problem->isVisible());

        fail_read();
        // Makes the first Connect fail. The register itself would answer by now, so only the
        // failed action keeps the table from being read again.
        fail_next(peers_->lightsail(), "GetInstancePortStates", "AccessDeniedException");
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::wait_for_actions());
        QTest::qWait(50);  // a read would start now
        // No read runs, and none ran: the register answers again, so a read would have taken the
        // problem away. (The stand-in's request log is no measure here: it logs a request only
        // after answering it, so a count can lag the read it counts.)
        QVERIFY(!test::action_running());
        QVERIFY(test::ui().register_problem->isVisible());

        // The refusal was used up by the first click, so the same button works this time.
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::wait_for_actions());
        // The read starts only after Connect has ended, so the first wait may return before it has
        // begun. Polling for the row bridges that gap, and the second wait lets the read finish.
        QTRY_COMPARE(test::ui().all_users_model->rowCount(), 1);
        QVERIFY(test::wait_for_actions());
        QVERIFY(!test::ui().register_problem->isVisible());
        // The read that follows must not cover Connect's own outcome on the status line.
        QVERIFY2(test::ui().message_label->text().startsWith("✅ Connected: vpn-a"),
                 qPrintable(test::ui().message_label->text()));
    }

    // Delete takes the instance's users out of the view with it, as a refresh would.
    void delete_drops_the_instances_users_from_the_view() {
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme", "vpn-b||Beta"});
        update_local_table(test::window());
        put_items({item("a1", "vpn-a", "Acme", "1.1.1.1", 1),
                   item("b1", "vpn-b", "Beta", "2.2.2.2", 2),
                   item("a2", "vpn-a", "Acme", "3.3.3.3", 3)});
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().all_users_model->rowCount(), 3);
        // Taken after the table was filled, so any further read would make the comparison at the
        // end fail.
        const int reads = requests(peers_->dynamo());
        // Makes sure that row 0 is vpn-a before its action cell is clicked, since the expected
        // remainder depends on it.
        QCOMPARE(test::ui().local_model->cells(0).value(column(LocalColumn::instance)),
                 QString("vpn-a"));
        test::click_cell(test::ui().local_table, 0, column(LocalColumn::action));
        // Checked right after the click without waiting for an action: the rows already in the
        // view are filtered and nothing has to be fetched.
        QCOMPARE(shown_column(UsersColumn::server), QStringList{"vpn-b"});
        QCOMPARE(shown_column(UsersColumn::ip), QStringList{"2.2.2.2"});
        QCOMPARE(requests(peers_->dynamo()), reads);  // nothing read again
    }

    void revoke_asks_first_and_only_from_its_cell() {
        peers_->set_instance("vpn-a", Cidrs{"1.1.1.1/32", "2.2.2.2/32"});
        put_items({item("x", "vpn-a", "Acme", "1.1.1.1", 1)});
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        // Filling the table sent requests of its own. After this reset the zeros below speak only
        // about the clicks.
        peers_->reset();

        test::DialogAnswerer no(QMessageBox::No);
        click_all_users(0, UsersColumn::ip);  // the IP cell
        QVERIFY(test::wait_for_actions());
        // Still empty after a click on the address cell, so only the action cell opens the
        // question.
        QVERIFY(no.seen().isEmpty());
        click_all_users(0, UsersColumn::action);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(no.seen(), QStringList{"Revoke|Remove this VPN access for vpn-a - 1.1.1.1?"});
        // Answering No ends it before either service is asked, and the row stays.
        QCOMPARE(requests(peers_->lightsail()), 0);
        QCOMPARE(requests(peers_->dynamo()), 0);
        QCOMPARE(test::ui().all_users_model->rowCount(), 1);
    }

    void revoke_outcomes() {
        // A null fault means that the service answers normally. record_deleted settles both the
        // stored item and the table row, and list_after is compared only when the instance exists.
        struct Case {
            const char* name;
            const char* lightsail_fault;  // on GetInstancePortStates
            bool instance_exists;
            const char* dynamo_fault;  // on DeleteItem
            bool record_deleted;
            Cidrs list_after;
            QString message_start;
        };
        // The rows follow the order of a revoke: first the address leaves the allow-list, then the
        // record is deleted. A failure in the first step leaves both as they were; one in the
        // second leaves the address off and the record in place. An instance that is gone has no
        // list to change, so its record is simply deleted.
        const Case cases[] = {
            {"revoked", nullptr, true, nullptr, true, {"2.2.2.2/32"}, "⛔ Revoked vpn-a - 1.1.1.1"},
            {"allow-list unreachable: record kept",
             "AccessDeniedException",
             true,
             nullptr,
             false,
             {"1.1.1.1/32", "2.2.2.2/32"},
             "Error: AccessDeniedException"},
            {"instance gone: record deleted",
             nullptr,
             false,
             nullptr,
             true,
             {},
             "⛔ Revoked vpn-a - 1.1.1.1"},
            {"register unreachable: address off, record kept",
             nullptr,
             true,
             "AccessDeniedException",
             false,
             {"2.2.2.2/32"},
             "Error: AccessDeniedException"},
        };
        // The lease is given back with a DeleteItem before the record's.
        for (const auto& c : cases) {
            // init runs once for the whole test function and not once a row, so each case clears
            // the table and sets up its instance itself.
            clear_table();
            if (c.instance_exists)
                peers_->set_instance("vpn-a", Cidrs{"1.1.1.1/32", "2.2.2.2/32"});
            else
                peers_->lightsail().control("DELETE", "/_control/instances/vpn-a");
            put_items({item("x", "vpn-a", "Acme", "1.1.1.1", 1)});
            save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
            update_all_users_table(test::window());
            QVERIFY(test::wait_for_actions());
            // Comes after the table was read and before the faults are armed, so they meet only
            // the requests of the revoke.
            peers_->reset();
            if (c.lightsail_fault)
                fail_next(peers_->lightsail(), "GetInstancePortStates", c.lightsail_fault);
            // Two refusals, because giving back the lease takes the first DeleteItem. With a count
            // of 1 the record's own delete would succeed and the case would not be tested.
            if (c.dynamo_fault) fail_next(peers_->dynamo(), "DeleteItem", c.dynamo_fault, 2);

            test::DialogAnswerer yes(QMessageBox::Yes);
            test::CaptureConsole out;
            click_all_users(0, UsersColumn::action);
            QVERIFY(test::wait_for_actions());
            QVERIFY2(test::ui().message_label->text().startsWith(c.message_start),
                     qPrintable(QString(c.name) + ": " + test::ui().message_label->text()));
            QCOMPARE(colour(), QColor("red"));
            // The ending is checked only where half of the work was done, because only then does
            // the user need to know which half.
            if (c.dynamo_fault)
                QVERIFY2(test::ui().message_label->text().endsWith(
                             "; the address is off the allow-list but its record stays in the "
                             "register"),
                         qPrintable(test::ui().message_label->text()));
            // A refused DeleteItem can also leave the lease in the table. Leases live beside the
            // records, so they are sorted out by id before the records are counted.
            std::vector<nlohmann::json> items;
            for (auto& i : peers_->items())
                if (!is_lease_id(i["id"]["S"].get<std::string>())) items.push_back(i);
            QCOMPARE(items.size(), size_t(c.record_deleted ? 0 : 1));
            QCOMPARE(test::ui().all_users_model->rowCount(), c.record_deleted ? 0 : 1);
            if (c.instance_exists) QCOMPARE(peers_->allow_list("vpn-a"), c.list_after);
        }
    }
};

// Supplies main with an application object and runs the private slots as tests. The class with
// Q_OBJECT is defined in a source file, so the generated moc code has to be included after it.
QTEST_MAIN(RegisterActionsTest)
#include "register_actions_test.moc"
