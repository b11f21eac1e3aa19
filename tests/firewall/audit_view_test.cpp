// "Audit" through the real window, wired as start-up wires it, against the local peers.
#include "firewall/audit_view.h"

#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/lease.h"
#include "instances/instance_list.h"
#include "platform/clock.h"
#include "register/records.h"
#include "support/actions.h"
#include "support/capture.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/table.h"
#include "support/wall_clock.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Texts = std::vector<std::string>;

namespace {

const std::int64_t T0 = 1797586200;  // 2026-12-18 09:30 UTC
const std::int64_t DAY = 86400;

// Goes through item_from_record(), so the stored item has the form the program itself writes. No
// connection is given, which is why "Last connected" reads "never" in these tests.
json item(const std::string& id, const std::string& server, const std::string& name,
          const std::string& ip, std::int64_t created_at) {
    return item_from_record(
        {id, server, "Acme", name, name + "@acme.example", ip, "Singapore", created_at});
}

// The part of a server's port states that the audit is about, used both to set it and to read it
// back. With present false, set_rule() leaves the 443 rule out altogether, which is not the same
// as a rule with empty lists.
struct Rule {
    bool present = true;
    Texts cidrs, ipv6;
};

// Asks for the model on each call and keeps no pointer to it, since a new audit or a removal can
// change what the dialog shows.
QStringList cells(int row) { return test::audit_ui().model->cells(row); }

QStringList all_cells() {
    QStringList out;
    for (int r = 0; r < test::audit_ui().model->rowCount(); ++r) out << cells(r).join(" | ");
    return out;
}

// Compares the whole text of the Range column and gives -1 when the range is not shown. Tests use
// the -1 to check that a row has gone, and look rows up again after a removal because the later
// ones move up.
int row_of(const QString& range) {
    for (int r = 0; r < test::audit_ui().model->rowCount(); ++r)
        if (cells(r)[0] == range) return r;
    return -1;
}

// Waits until the action started by the click is done, so callers can check its effects straight
// away. A dialog answerer must exist before the call, as the question comes up during it.
void click_cell(QTableView* t, int row, int col) {
    test::click_cell(t, row, col);
    QVERIFY(test::wait_for_actions());
}

// The 443/tcp rule as the tests mix it: owned, orphan, open, fallback, this machine, IPv6.
const Rule MIXED = {
    true,
    {"198.51.100.10/32", "198.51.100.77/32", "0.0.0.0/0", "192.168.1.1/32", "203.0.113.7/32"},
    {"2001:db8:4a::/64"}};

}  // namespace

// Drives the audit by mouse in the real main window and checks three sides of it: the dialog, the
// messages, and the requests and data at the peers. The peers live for the whole run, while the
// window is made and destroyed around each test. Rule and records stay at the peers between tests,
// so each test that looks at them sets its own first.
class AuditViewTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::Services> peers_;

    void set_rule(const Rule& rule) {
        // The rule for port 22 is open to everyone in every test. It must not show up in the
        // audit: with no 443 rule beside it, the summary still has to say that port 443 is closed.
        json states = json::array(
            {{{"fromPort", 22}, {"toPort", 22}, {"protocol", "tcp"}, {"cidrs", {"0.0.0.0/0"}}}});
        if (rule.present)
            states.push_back({{"fromPort", 443},
                              {"toPort", 443},
                              {"protocol", "tcp"},
                              {"cidrs", rule.cidrs},
                              {"ipv6Cidrs", rule.ipv6}});
        peers_->lightsail().control("POST", "/_control/instances",
                                    {{"name", "vpn-a"}, {"portStates", states}});
    }

    Rule rule_now() {
        // Starts as absent, because a Rule is present by default. If no 443/tcp entry is found,
        // the caller gets present false and empty lists.
        Rule out{false, {}, {}};
        // Reads through the peer's control path, so the tests learn what the rule really is and
        // not what the dialog claims.
        const json instance = peers_->lightsail().control("GET", "/_control/instances/vpn-a");
        for (const auto& s : instance["portStates"])
            if (s["fromPort"] == 443 && s["toPort"] == 443 && s["protocol"] == "tcp")
                out = {true, s["cidrs"].get<Texts>(), s["ipv6Cidrs"].get<Texts>()};
        return out;
    }

    void set_records(std::vector<json> items) {
        // Deletes every stored item first, including leases left by an earlier removal. The
        // deletes go through the program's own table, so a test that counts requests has to call
        // reset() after this.
        for (const auto& i : peers_->items()) test::program().table.delete_record(i["id"]["S"]);
        peers_->put_items(items);
    }

    // Ids of the register's records (coordination items left out).
    std::set<std::string> record_ids() {
        // A set, so that two readings can be compared whatever order the items come in. A removal
        // writes lease items, and counting those would make an untouched register look changed.
        std::set<std::string> out;
        for (const auto& i : peers_->items()) {
            std::string id = i["id"]["S"];
            if (!id.starts_with("lease#")) out.insert(id);
        }
        return out;
    }

    // Presses the button and waits for the audit to end. Having no dialog is accepted here,
    // because some tests expect none; a failed QVERIFY would only leave this helper, so callers
    // check for the dialog themselves.
    void press_audit() {
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        // A dialog that is not on screen yet cannot take mouse clicks, so its window must be
        // exposed before a test goes on to click a cell or a button.
        if (test::audit_ui().dialog) QVERIFY(QTest::qWaitForWindowExposed(test::audit_ui().dialog));
    }

    // The mixed rule, its registrations, and a record of another server on the orphan's address.
    void seed_mixed() {
        // Gives seven rows: the five IPv4 ranges and one IPv6 range of MIXED, plus Chi's address,
        // which is registered but not listed.
        set_rule(MIXED);
        set_records({item("ann", "vpn-a", "Ann", "198.51.100.10", T0 + DAY),
                     item("ann2", "vpn-a", "Ann Two", "198.51.100.10", T0),
                     item("chi", "vpn-a", "Chi", "198.51.100.12", T0 + 2 * DAY),
                     item("bo", "vpn-b", "Bo", "198.51.100.77", T0)});
    }

private slots:
    void initTestCase() {
        // Ages in the audit count from the records' times: a few days after T0, ticking.
        test::start_wall_clock_at(T0 + 3 * DAY);
        peers_ = test::start_peers();
        // Has to be stored before init() opens the first window, which takes its selection from
        // this file. Only the "vpn-a" in front of the bars appears as the server's name in titles
        // and messages.
        save_instances(test::settings().INSTANCE_FILE, {"vpn-a||Acme"});
    }
    void cleanupTestCase() {
        test::stop_peers(peers_);
        set_wall_clock_for_tests(nullptr);
    }
    // Runs before each test. It makes a new window, so no dialog or message of the last test is
    // left, and stops early if the expected instance is not selected.
    void init() {
        peers_->reset();
        QVERIFY(test::show_main_window(test::program()));
        QCOMPARE(test::window().instance_var(), QString("vpn-a||Acme"));
    }
    void cleanup() {
        // A QPointer turns null when its object is destroyed, so it can be tested after the window
        // has gone, where a plain pointer would dangle. For a test that opened no dialog it is
        // null from the start.
        const QPointer<QDialog> dialog = test::audit_ui().dialog;
        test::destroy_main_window();
        QVERIFY(!dialog);  // went with the window
    }

    // Compares every cell of every row. Owners that share a range share a row, with one line for
    // each in every cell, oldest first: Ann Two registered a day before Ann. "Remove" stands only
    // in rows that have no owner and are neither the fallback nor open to everyone.
    void shows_every_range_and_registration() {
        const struct {
            const char* name;
            Rule rule;
            std::vector<json> items;
            QStringList rows;
            QString summary;
        } cases[] = {
            {"mixed list",
             MIXED,
             {item("ann", "vpn-a", "Ann", "198.51.100.10", T0 + DAY),
              item("ann2", "vpn-a", "Ann Two", "198.51.100.10", T0),
              item("chi", "vpn-a", "Chi", "198.51.100.12", T0 + 2 * DAY),
              item("bo", "vpn-b", "Bo", "198.51.100.77", T0)},
             {"198.51.100.10/32 | Ann Two\nAnn | Acme\nAcme | Ann "
              "Two@acme.example\nAnn@acme.example"
              " | 2026-12-18\n2026-12-19 | never\nnever |  | ",
              "198.51.100.77/32 |  |  |  |  |  | no record | Remove",
              "0.0.0.0/0 |  |  |  |  |  | open to everyone | ",
              "192.168.1.1/32 |  |  |  |  |  | fallback | ",
              "203.0.113.7/32 |  |  |  |  |  | this machine; no record | Remove",
              "2001:db8:4a::/64 |  |  |  |  |  | no record | Remove",
              "198.51.100.12/32 | Chi | Acme | Chi@acme.example | 2026-12-20 | never | registered, "
              "not on "
              "the allow-list | "},
             "5 of 60 IPv4 ranges, 1 of 60 IPv6. This machine (203.0.113.7) can connect now. ⚠ "
             "Port 443 is open to everyone over IPv4."},
            {"this machine registered, open over IPv6",
             {true, {"203.0.113.7/32"}, {"::/0"}},
             {item("me", "vpn-a", "Me", "203.0.113.7", T0)},
             {"203.0.113.7/32 | Me | Acme | Me@acme.example | 2026-12-18 | never | this machine | ",
              "::/0 |  |  |  |  |  | open to everyone | "},
             "1 of 60 IPv4 ranges, 1 of 60 IPv6. This machine (203.0.113.7) can connect now. ⚠ "
             "Port 443 is open to everyone over IPv6."},
            {"no 443/tcp rule",
             {false, {}, {}},
             {item("ann", "vpn-a", "Ann", "198.51.100.10", T0)},
             {"198.51.100.10/32 | Ann | Acme | Ann@acme.example | 2026-12-18 | never | registered, "
              "not "
              "on the allow-list | "},
             "0 of 60 IPv4 ranges, 0 of 60 IPv6 (no 443/tcp rule: port 443 is closed). This "
             "machine (203.0.113.7) cannot connect now."},
        };
        for (const auto& c : cases) {
            set_rule(c.rule);
            set_records(c.items);
            // Comes after the seeding, so that the counts below are those of the audit alone. It
            // clears the counts but keeps the rule and the records, which the dialog must then
            // show.
            peers_->reset();
            press_audit();
            QVERIFY2(test::audit_ui().dialog, c.name);
            QCOMPARE(test::audit_ui().dialog->windowTitle(), QString("Audit - vpn-a"));
            QCOMPARE(test::headings(test::audit_ui().model),
                     (QStringList{"Range", "Name", "Company", "Email", "Registered",
                                  "Last connected", "Remark", "Action"}));
            QCOMPARE(all_cells(), c.rows);
            QCOMPARE(test::audit_ui().summary->text(), c.summary);
            // Reads only: one port-state read, one register read, one lookup.
            QCOMPARE(peers_->lightsail_calls(), Texts{"GetInstancePortStates"});
            QCOMPARE(peers_->dynamo().requests(), 1);
            QCOMPARE(peers_->echo().requests(), 1);
            QCOMPARE(test::ui().message_label->text(), QString());
            // The allow-list at the service is the same as before the audit. Without a 443 rule
            // both sides are empty lists.
            QCOMPARE(rule_now().cidrs, c.rule.cidrs);
        }
    }

    void empty_selection_warns_and_reads_nothing() {
        // Empties the instance choice, so there is no server to audit. The test must end with the
        // warning, before any request goes out.
        test::ui().instance_menu->clear();
        peers_->reset();  // the users view's start-up read
        test::DialogAnswerer ok(QMessageBox::Ok);
        press_audit();
        QCOMPARE(ok.seen(), QStringList{"Warning|Select an instance first!"});
        QVERIFY(!test::audit_ui().dialog);
        // The warning alone would not prove that nothing was read, so all three peers are asked
        // for their counts.
        for (test::Peer* p : {&peers_->lightsail(), &peers_->dynamo(), &peers_->echo()})
            QCOMPARE(p->requests(), 0);
    }

    // Goes through the click on an owned row, then "No", then "Yes". The first two must change
    // nothing, so the orphan is still there when the rounds with "Yes" begin.
    void remove_asks_then_takes_only_the_range_off() {
        seed_mixed();
        // Taken before any removal and compared after each one, to show that a removal changes the
        // port rule and leaves the users' records alone.
        const auto records_before = record_ids();
        press_audit();
        QVERIFY(test::audit_ui().dialog);
        const int orphan = row_of("198.51.100.77/32");
        QVERIFY(orphan >= 0);

        // An owned row has no Remove: a click there does nothing.
        peers_->reset();
        {
            // Would answer "Yes" if a question came up, and would list it in seen(), so an
            // unwanted question cannot go by unnoticed.
            test::DialogAnswerer any(QMessageBox::Yes);
            click_cell(test::audit_ui().table, row_of("198.51.100.10/32"),
                       column(AuditColumn::action));
            // There is no event to wait for when nothing should happen, so this gives a late
            // question a moment to appear before seen() is checked.
            QTest::qWait(50);
            QCOMPARE(any.seen(), QStringList{});
        }
        {
            test::DialogAnswerer no(QMessageBox::No);
            click_cell(test::audit_ui().table, orphan, column(AuditColumn::action));
            QCOMPARE(no.seen(),
                     QStringList{"Revoke|Remove 198.51.100.77/32 from the allow-list of vpn-a?"});
        }
        // Counted since the reset before the first click, so these cover both the owned row and
        // the refused question: neither may reach the service or the register.
        QCOMPARE(peers_->lightsail_calls(), Texts{});
        QCOMPARE(peers_->dynamo().requests(), 0);
        QCOMPARE(rule_now().cidrs, MIXED.cidrs);
        QCOMPARE(row_of("198.51.100.77/32"), orphan);

        // Yes, under every reading of the service's Open and Close.
        for (const char* open : {"merge", "replace"}) {
            for (const char* close_v6 : {"clears", "keeps"}) {
                const QByteArray reading = QByteArray(open) + "/" + close_v6;
                // True from the second round on, as the round before took the range off. In the
                // first round the orphan is still there after "No".
                if (row_of("198.51.100.77/32") < 0) {  // put the orphan back for this round
                    seed_mixed();
                    press_audit();
                }
                peers_->set_readings(open, close_v6);
                // Starts the request log afresh, so that the lease writes counted further down
                // belong to this round's removal and not to the seeding.
                peers_->reset();
                {
                    test::DialogAnswerer yes(QMessageBox::Yes);
                    click_cell(test::audit_ui().table, row_of("198.51.100.77/32"),
                               column(AuditColumn::action));
                    QCOMPARE(yes.seen().size(), 1);
                }
                // The rule must lose the orphan alone and keep its order, whichever way the
                // service treats what was there before. The same four IPv4 ranges are expected in
                // all four rounds.
                const Rule after = rule_now();
                QVERIFY2(after.cidrs == (Texts{"198.51.100.10/32", "0.0.0.0/0", "192.168.1.1/32",
                                               "203.0.113.7/32"}),
                         reading);
                // The IPv6 list must come out unchanged as well, also in the two rounds where
                // closing a port "clears" it.
                QVERIFY2(after.ipv6 == MIXED.ipv6, reading);
                // The other server's record on that address stays too.
                QVERIFY2(record_ids() == records_before, reading);
                // The write went through the lease in the register, as Revoke's does.
                int lease_puts = 0;
                const json dynamo_calls = peers_->dynamo().control("GET", "/_control/requests");
                // The operation is tested first because only a PutItem is sure to have an item in
                // its body; reading the id of another request could fail. An entry without an
                // operation counts as "".
                for (const auto& r : dynamo_calls)
                    if (r.value("operation", "") == "PutItem" &&
                        r["body"]["Item"]["id"]["S"] == lease_id("vpn-a"))
                        ++lease_puts;
                // At least one, not an exact number: the test asks that the lease was taken, not
                // how often it was written.
                QVERIFY2(lease_puts >= 1, reading);
                QCOMPARE(test::ui().message_label->text(),
                         QString("⛔ Removed 198.51.100.77/32 from vpn-a"));
                QCOMPARE(test::message_colour(), QColor("red"));
                // The dialog shows the rule as it is now.
                QVERIFY(test::audit_ui().dialog);
                QCOMPARE(row_of("198.51.100.77/32"), -1);
                // One fewer than the seven rows that seed_mixed() gives. The IPv4 count in the
                // summary drops from 5 to 4 with it, so table and summary come from the same new
                // reading.
                QCOMPARE(test::audit_ui().model->rowCount(), 6);
                QVERIFY(test::audit_ui().summary->text().startsWith(
                    "4 of 60 IPv4 ranges, 1 of 60 IPv6."));
            }
        }
        // The setting lives in the peers, which later tests share, so it is put back to the first
        // pair of the loops.
        peers_->set_readings("merge", "clears");
    }

    // The service refuses the write, so the range must stay in the rule and in the table, and the
    // user has to hear about it in the window and in the printed output.
    void failed_remove_says_so_and_shows_the_rule() {
        seed_mixed();
        press_audit();
        // The fault is set once the dialog is open, so the audit itself works and only the removal
        // fails. A count of 10 keeps it in force if the write is tried more than once.
        peers_->lightsail().control("POST", "/_control/fault",
                                    {{"operation", "PutInstancePublicPorts"},
                                     {"code", "InvalidInputException"},
                                     {"status", 400},
                                     {"count", 10}});
        std::string printed, details;
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            test::FdCapture out(1), err(2);
            click_cell(test::audit_ui().table, row_of("2001:db8:4a::/64"),
                       column(AuditColumn::action));
            // Both captures end before the first check, so that the report of a failed check goes
            // to the real output and not into the captured text.
            printed = out.finish();
            details = err.finish();
        }
        QVERIFY2(
            printed.find("❌ Error removing 2001:db8:4a::/64 from vpn-a: ") != std::string::npos,
            printed.c_str());
        // Standard output carries the sentence for the user, and standard error the details, which
        // must name the step that failed.
        QVERIFY2(details.find("remove_range") != std::string::npos, details.c_str());
        // The rule admits everyone (0.0.0.0/0 or ::/0 on it): the text says so first.
        QVERIFY2(
            test::ui().message_label->text().startsWith("Port 443 of vpn-a is open to everyone: "),
            qPrintable(test::ui().message_label->text()));
        QCOMPARE(test::message_colour(), QColor("red"));
        QCOMPARE(rule_now().ipv6, MIXED.ipv6);
        QVERIFY(test::audit_ui().dialog);
        QVERIFY(row_of("2001:db8:4a::/64") >= 0);
    }

    // A table made from half the data would mislead, so a failed read of the rule or of the
    // register leaves no dialog at all, not even that of an earlier audit.
    void failed_read_shows_no_table() {
        const struct {
            const char* name;
            // A pointer to the member function that returns the peer, so that one loop can put the
            // fault at either service.
            test::Peer& (test::Services::*peer)();
            const char* operation;
            // The counts show the order of the reads. When the port states fail, the register is
            // not asked (1 and 0); when the register fails, the port states were read before it (1
            // and 1).
            int lightsail_requests, dynamo_requests;
        } cases[] = {
            {"port states", &test::Services::lightsail, "GetInstancePortStates", 1, 0},
            {"register", &test::Services::dynamo, "Scan", 1, 1},
        };
        for (const auto& c : cases) {
            seed_mixed();
            press_audit();
            QVERIFY(test::audit_ui().dialog);  // an earlier audit, whose table must not stay
            // Drops the requests of the audit that worked, and is done before the fault is set, so
            // only the failing audit is counted.
            peers_->reset();
            ((*peers_).*c.peer)().control(
                "POST", "/_control/fault",
                {{"operation", c.operation}, {"code", "AccessDeniedException"}, {"status", 400}});
            test::FdCapture out(1), err(2);
            press_audit();
            const std::string printed = out.finish(), details = err.finish();
            QVERIFY2(!test::audit_ui().dialog, c.name);
            // The pointer being null does not show that the old window is off the screen, so every
            // top-level widget is looked at for a dialog that is still visible.
            for (QWidget* w : QApplication::topLevelWidgets())
                QVERIFY2(!qobject_cast<QDialog*>(w) || !w->isVisible(), c.name);
            QVERIFY2(test::ui().message_label->text().startsWith("Error: AccessDeniedException"),
                     qPrintable(test::ui().message_label->text()));
            QCOMPARE(test::message_colour(), QColor("red"));
            QVERIFY2(printed.starts_with("Error in audit_allow_list: AccessDeniedException"),
                     printed.c_str());
            QVERIFY2(details.find("audit_allow_list") != std::string::npos, details.c_str());
            QCOMPARE(peers_->lightsail().requests(), c.lightsail_requests);
            QCOMPARE(peers_->dynamo().requests(), c.dynamo_requests);
            // The lookup of this machine's address comes after both reads, so it is not reached
            // when either of them fails.
            QCOMPARE(peers_->echo().requests(), 0);
        }
    }

    // Unlike the two reads, the lookup may fail without stopping the audit: the table is complete
    // and only what depends on this machine's address is left out.
    void failed_lookup_audits_without_this_machine() {
        seed_mixed();
        peers_->echo().control("POST", "/_control/fault",
                               {{"operation", "GET"}, {"status", 503}, {"code", "Unavailable"}});
        test::FdCapture out(1), err(2);
        press_audit();
        const std::string printed = out.finish(), details = err.finish();
        QVERIFY(test::audit_ui().dialog);
        QCOMPARE(test::audit_ui().model->rowCount(), 7);
        // Column 6 is the remark. With the address known it says "this machine; no record" for the
        // same data, so only the first part goes.
        QCOMPARE(cells(row_of("203.0.113.7/32"))[6], QString("no record"));
        // Compared up to the opening bracket only; what follows is the text of the lookup error,
        // which this test does not fix.
        QVERIFY2(test::audit_ui().summary->text().startsWith(
                     "5 of 60 IPv4 ranges, 1 of 60 IPv6. Whether this machine can connect is "
                     "unknown: its public IP lookup failed ("),
                 qPrintable(test::audit_ui().summary->text()));
        QVERIFY2(printed.starts_with("Audit of vpn-a without this machine's address: "),
                 printed.c_str());
        QVERIFY(details.find("audit_allow_list") != std::string::npos);
        // The failure is told in the summary and in the printed output, and the message line of
        // the main window stays empty.
        QCOMPARE(test::ui().message_label->text(), QString());
    }

    void copy_puts_the_table_on_the_clipboard_as_csv() {
        seed_mixed();
        press_audit();
        // Emptied first, so that text left from before cannot be taken for the copy.
        QGuiApplication::clipboard()->clear();
        test::click_centre(test::audit_ui().copy_btn);
        // The Action column is left out, as it holds a button and no data. Only cells with a comma
        // or a line break are quoted here: "this machine; no record" stays bare, while
        // "registered, not on the allow-list" gets quotes. The last row ends with a line end too.
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 QString("Range,Name,Company,Email,Registered,Last connected,Remark\n"
                         "198.51.100.10/32,\"Ann Two\nAnn\",\"Acme\nAcme\","
                         "\"Ann Two@acme.example\nAnn@acme.example\",\"2026-12-18\n2026-12-19\","
                         "\"never\nnever\",\n"
                         "198.51.100.77/32,,,,,,no record\n"
                         "0.0.0.0/0,,,,,,open to everyone\n"
                         "192.168.1.1/32,,,,,,fallback\n"
                         "203.0.113.7/32,,,,,,this machine; no record\n"
                         "2001:db8:4a::/64,,,,,,no record\n"
                         "198.51.100.12/32,Chi,Acme,Chi@acme.example,2026-12-20,never,"
                         "\"registered, not on the allow-list\"\n"));
        QCOMPARE(test::ui().message_label->text(), QString("✅ Copied the audit of vpn-a as CSV"));
    }
};

QTEST_MAIN(AuditViewTest)
#include "audit_view_test.moc"
