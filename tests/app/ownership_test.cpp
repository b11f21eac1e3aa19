// Who owns each address on an allow-list, through the real window against the stand-ins: moves,
// the shared office, growth, stale ranges, Connect without a registration, a failed record
// write, two people at once and access that remains after Revoke. Scenarios that change an
// allow-list run under every reading of the Lightsail stand-in.
#include "register/ownership.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "aws/lightsail.h"
#include "firewall/audit_view.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "instances/registrations.h"
#include "platform/clock.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/console.h"
#include "support/dialogs.h"
#include "support/files.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/table.h"
#include "support/wall_clock.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;
using zolt::test::read_text;
namespace fs = std::filesystem;

namespace {

const std::int64_t NOW = 1800000000;  // 2027-01-15 08:00 UTC
const std::int64_t DAY = 86400;
// One string serves as the entry of the instance list and as the key of the registrations map. The
// two must agree, or a Connect on vpn-a finds no registration of this machine.
const char* KEY = "vpn-a||Acme";

// Fills the record by position, so the order here must follow the fields of VpnUserRecord.
// connectedIp, connectedAt and previousIp stay unset, which makes a person who has registered but
// never connected; created is 100 days back unless a scenario about ages says otherwise.
VpnUserRecord person(const std::string& id, const std::string& name, const std::string& ip,
                     std::int64_t created = NOW - 100 * DAY) {
    return {id, "vpn-a", "Acme", name, name + "@acme.example", ip, "SG", created};
}

// Splits console output into whole lines, so that contains() matches a complete line and not a
// part of one. The empty entry after the last newline is dropped.
QStringList lines(const std::string& text) {
    QStringList out = QString::fromStdString(text).split('\n');
    out.removeAll(QString());
    return out;
}

}  // namespace

class OwnershipTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::Services> peers_;

    // Worked out from the instance file's path on each call, so it follows the settings in force.
    fs::path registrations() const { return registrations_file(test::settings().INSTANCE_FILE); }

    // Sets the address that the program will take for its own. The body is JSON dumped to a string
    // inside the JSON of the control call, and the answer stays until the next set_ip().
    void set_ip(const std::string& ip) {
        peers_->echo().control("POST", "/_control/answer",
                               {{"status", 200}, {"body", json({{"ip", ip}}).dump()}});
    }

    void seed(const std::vector<VpnUserRecord>& records) {
        std::vector<json> items;
        for (const auto& r : records) items.push_back(item_from_record(r));
        peers_->put_items(items);
    }

    std::optional<VpnUserRecord> stored(const std::string& id) {
        for (const auto& item : peers_->items())
            if (item["id"]["S"] == id) return record_from_item(item);
        return std::nullopt;
    }

    // An instance without a rule gives the one entry "(no rule)", so a comparison fails with
    // readable text and a missing rule is not mistaken for an empty list.
    Cidrs allow_list() { return peers_->allow_list("vpn-a").value_or(Cidrs{"(no rule)"}); }

    // The readings of the Lightsail stand-in, one data row each.
    static void readings_data() {
        // Gives four rows, from merge/clears to replace/keeps. start() fetches both columns by
        // these names, so a scenario with a data function of its own has to declare them too.
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("close_v6");
        for (const char* open : {"merge", "replace"})
            for (const char* close : {"clears", "keeps"})
                QTest::newRow((std::string(open) + "/" + close).c_str()) << open << close;
    }

    void start(const Cidrs& rule, const std::vector<VpnUserRecord>& records,
               const std::vector<std::string>& mine) {
        QFETCH(QString, open);
        QFETCH(QString, close_v6);
        peers_->set_readings(open.toStdString(), close_v6.toStdString());
        peers_->set_instance("vpn-a", rule);
        seed(records);
        if (!mine.empty()) save_registrations(registrations(), {{KEY, mine}});
        QVERIFY(test::show_main_window(test::program()));
        // The scenarios press Connect without choosing an instance first, so vpn-a has to be
        // selected already.
        QCOMPARE(test::window().instance_var(), QString(KEY));
    }

    // The address must be set before the press, because the program asks for it during the action.
    // Waiting for the action to end lets callers read the message and the allow-list straight
    // away.
    void connect_from(const std::string& ip) {
        set_ip(ip);
        test::click_centre(test::ui().connect_btn);
        QVERIFY(test::wait_for_actions());
    }

    // Column 4 of the users table is the address shown. Callers also use the -1, to check that an
    // old address is no longer listed.
    int row_with_ip(const QString& ip) {
        for (int r = 0; r < test::ui().all_users_model->rowCount(); ++r)
            if (test::shown_row(test::ui().all_users_model, r)[4] == ip) return r;
        return -1;
    }

    // Presses Revoke on the row of `name`, which shows ip, and answers Yes.
    void revoke_row(const QString& name, const QString& ip) {
        int row = -1;
        // The loop does not stop at a match, so the last row of that name counts; names within a
        // scenario have to differ.
        for (int r = 0; r < test::ui().all_users_model->rowCount(); ++r)
            if (test::shown_row(test::ui().all_users_model, r)[2] == name) row = r;
        QVERIFY2(row >= 0, qPrintable(name));
        // Checked before the press, because the question compared below names the address that the
        // row shows.
        QCOMPARE(test::shown_row(test::ui().all_users_model, row)[4], ip);
        // Must exist before the click: the question comes up while the click is being handled and
        // would otherwise wait for an answer.
        test::DialogAnswerer yes(QMessageBox::Yes);
        test::click_cell(test::ui().all_users_table, row, column(UsersColumn::action));
        QVERIFY(test::wait_for_actions());
        QCOMPARE(yes.seen(), QStringList{"Revoke|Remove this VPN access for vpn-a - " + ip + "?"});
    }

private slots:
    void initTestCase() {
        test::start_wall_clock_at(NOW);
        peers_ = test::start_peers();
        // Ages go by the services' clock: the stand-ins' Date headers say NOW too.
        const auto offset = NOW - std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        for (auto* peer : {&peers_->dynamo(), &peers_->lightsail()})
            peer->control("POST", "/_control/clock", {{"offset", offset}});
    }
    void cleanupTestCase() {
        test::stop_peers(peers_);
        set_wall_clock_for_tests(nullptr);
    }
    // Runs before each data row, not just before each scenario, so all four readings start from
    // the same empty register, files and settings.
    void init() {
        test::clear_peers_and_register(*peers_);
        // remove_all and not remove, because one scenario puts a folder with content where
        // registrations.json belongs, and the program then moves it to the .bad name.
        fs::remove_all(registrations());
        fs::remove_all(fs::path(registrations()) += ".bad");
        save_instances(test::settings().INSTANCE_FILE, {KEY});
        // The stale scenario sets the age to 0 and may stop early on a failed check, so the
        // default is put back here. The program is renewed with it, as a running one would go on
        // with the old setting.
        if (test::settings().stale_days != DEFAULT_STALE_DAYS) {
            test::settings().stale_days = DEFAULT_STALE_DAYS;
            test::renew_program();
        }
    }
    void cleanup() { test::destroy_main_window(); }

    // Qt Test finds the data function by its name, the test's name plus _data, and runs the test
    // once for each row. Renaming one without the other leaves start() with no columns to fetch.
    void moves_replace_and_revoke_takes_every_address_data() { readings_data(); }
    void moves_replace_and_revoke_takes_every_address() {
        // Cy is a bystander whose range must outlast all that Ann does. No registration is passed
        // for this machine, because pressing Add below is what creates it.
        start({"198.51.100.9/32"}, {person("cy", "Cy", "198.51.100.9")}, {});
        // Registered from the office.
        set_ip("198.51.100.21");
        test::fill_add_entries({"vpn-a", "Acme", "Ann", "ann@acme.example", "SG"});
        test::click_centre(test::ui().add_button);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Instance added: vpn-a (198.51.100.21) [not connected yet]"));
        // The program makes up the id of the new record, so it is read back from the registrations
        // file to find Ann's record later.
        const auto ids = load_registrations(registrations()).ids.at(KEY);
        QCOMPARE(ids.size(), size_t(1));
        const std::string ann = ids[0];

        // From the office first: nothing to replace.
        connect_from("198.51.100.21");
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (198.51.100.21)"));
        // The registered address goes on the list with the first Connect. It is appended after
        // Cy's range, and the message has no "replaced" part as the address has not changed.
        QCOMPARE(allow_list(), (Cidrs{"198.51.100.9/32", "198.51.100.21/32"}));
        // Home, then a café: each Connect takes the previous address off in the same update.
        std::string previous = "198.51.100.21";
        // The first round replaces .21 with .22, the second .22 with .23. The second shows that
        // the address to take off comes from connectedIp, since the record's ip still reads .21.
        for (const std::string ip : {"198.51.100.22", "198.51.100.23"}) {
            // Drops the calls recorded so far, so the list compared below is that of this one
            // Connect; the allow-list itself is kept.
            peers_->reset();
            test::CaptureConsole out;
            connect_from(ip);
            QCOMPARE(
                test::ui().message_label->text(),
                QString::fromStdString("✅ Connected: vpn-a (" + ip + "); replaced " + previous));
            QVERIFY2(lines(out.out()).contains(QString::fromStdString(
                         "🔁 Replacing " + previous + " of Ann on vpn-a with " + ip)),
                     out.out().c_str());
            QCOMPARE(allow_list(), (Cidrs{"198.51.100.9/32", ip + "/32"}));
            // One read, one Put that both adds the new address and drops the old, and one read to
            // check the result. Separate calls for opening and closing would show up here, and
            // between them Ann could be without access or have two ranges.
            QCOMPARE(peers_->lightsail_calls(),
                     (std::vector<std::string>{"GetInstancePortStates", "PutInstancePublicPorts",
                                               "GetInstancePortStates"}));
            auto r = stored(ann);
            QVERIFY(r);
            QCOMPARE(r->ip, std::string("198.51.100.21"));  // an older copy still reads it
            QCOMPARE(r->connectedIp, std::optional<std::string>(ip));
            // A span and not an exact value, because the clock runs on from NOW while the
            // scenarios run.
            QVERIFY(r->connectedAt >= NOW && r->connectedAt < NOW + 600);
            QVERIFY(!r->previousIp);  // the update ended
            previous = ip;
        }
        // The users table shows where Ann is now, at once and after a refresh.
        QVERIFY(row_with_ip("198.51.100.23") >= 0);
        QCOMPARE(row_with_ip("198.51.100.21"), -1);
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        QVERIFY(row_with_ip("198.51.100.23") >= 0);
        QCOMPARE(row_with_ip("198.51.100.21"), -1);

        // Revoke leaves none of her addresses, and Cy's alone.
        test::CaptureConsole out;
        revoke_row("Ann", "198.51.100.23");
        QCOMPARE(test::ui().message_label->text(), QString("⛔ Revoked vpn-a - 198.51.100.23"));
        QCOMPARE(allow_list(), Cidrs{"198.51.100.9/32"});
        QVERIFY(!stored(ann));
        QVERIFY(stored("cy"));

        // Deleting the local instance leaves this machine's registrations alone.
        const std::string before = read_text(registrations());
        test::click_cell(test::ui().local_table, 0, column(LocalColumn::action));
        QVERIFY(test::wait_for_actions());
        QCOMPARE(load_instances(test::settings().INSTANCE_FILE), std::vector<std::string>{});
        // `before` was read after the Revoke, so this compares the file across the deletion of the
        // local instance alone.
        QCOMPARE(read_text(registrations()), before);
    }

    void shared_office_address_stays_for_colleagues_data() { readings_data(); }
    void shared_office_address_stays_for_colleagues() {
        // All three share the office address .10, and this machine is Ann's. Her move may
        // therefore not take the address off, though it was hers as well.
        start({"198.51.100.10/32"},
              {person("ann", "Ann Lee", "198.51.100.10"), person("dan", "Dan Wu", "198.51.100.10"),
               person("eve", "Eve Ng", "198.51.100.10")},
              {"ann"});
        {
            test::CaptureConsole out;
            connect_from("198.51.100.22");
            QCOMPARE(test::ui().message_label->text(),
                     QString("✅ Connected: vpn-a (198.51.100.22)"));
            QVERIFY2(lines(out.out()).contains(
                         "📌 Keeping 198.51.100.10 on vpn-a: also registered for Dan Wu and Eve Ng"),
                     out.out().c_str());
        }
        QCOMPARE(allow_list(), (Cidrs{"198.51.100.10/32", "198.51.100.22/32"}));
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());

        // Dan goes; the office address stays for Eve, and the text says so.
        revoke_row("Dan Wu", "198.51.100.10");
        // Ann is not named although her record's ip is still .10: since she connected from .22,
        // that is the address she claims. Eve, who never connected, claims her ip.
        QCOMPARE(test::ui().message_label->text(),
                 QString("⛔ Revoked vpn-a - 198.51.100.10 (address kept: also registered for "
                         "Eve Ng)"));
        QCOMPARE(allow_list(), (Cidrs{"198.51.100.10/32", "198.51.100.22/32"}));
        QVERIFY(!stored("dan"));
        // Ann goes: her home address; her registration's is Eve's too.
        revoke_row("Ann Lee", "198.51.100.22");
        // Revoke tries both the address Ann connected from and the one she registered with. Here
        // .22 comes off, and .10 is named in the text because it is not the address that the row
        // shows.
        QCOMPARE(test::ui().message_label->text(),
                 QString("⛔ Revoked vpn-a - 198.51.100.22 (address 198.51.100.10 kept: also "
                         "registered for Eve Ng)"));
        QCOMPARE(allow_list(), Cidrs{"198.51.100.10/32"});
        QVERIFY(stored("eve"));
    }

    void growth_stays_at_one_range_per_person_data() { readings_data(); }
    void growth_stays_at_one_range_per_person() {
        // No record claims these five, so no Connect may touch them or change their order.
        const Cidrs others = {"192.0.2.1/32", "192.0.2.2/32", "192.0.2.3/32", "192.0.2.4/32",
                              "192.0.2.5/32"};
        std::vector<VpnUserRecord> people;
        for (int p = 0; p < 3; ++p)
            people.push_back(person("p" + std::to_string(p), "P" + std::to_string(p),
                                    "198.51.100." + std::to_string(100 + p)));
        start(others, people, {});
        // Three people on three machines, 25 addresses each: 75 in all, past the limit of 60.
        for (int round = 0; round < 25; ++round) {
            for (int p = 0; p < 3; ++p) {
                // Overwriting the registrations before each press lets this one machine stand for
                // three in turn.
                save_registrations(registrations(), {{KEY, {"p" + std::to_string(p)}}});
                connect_from("10." + std::to_string(p) + ".0." + std::to_string(round + 1));
                QVERIFY(test::message_starts_with("✅ Connected"));
            }
        }
        Cidrs want = others;
        // A new address goes to the end and the person's old one comes off, so after the last
        // round the order is P0, P1, P2, each with .25. That makes 8 ranges, where keeping each
        // address would have made 80.
        for (int p = 0; p < 3; ++p) want.push_back("10." + std::to_string(p) + ".0.25/32");
        QCOMPARE(allow_list(), want);
    }

    void stale_ranges_come_off_and_records_stay_data() { readings_data(); }
    void stale_ranges_come_off_and_records_stay() {
        auto ann = person("ann", "Ann", "198.51.100.21");
        ann.connectedIp = "198.51.100.22";
        ann.connectedAt = NOW - 40 * DAY;
        auto bo = person("bo", "Bo", "198.51.100.30");
        bo.connectedIp = "198.51.100.23";
        bo.connectedAt = NOW - 2 * DAY;
        auto cy = person("cy", "Cy", "198.51.100.24", NOW - 50 * DAY);  // never connected
        auto dan = person("dan", "Dan", "198.51.100.10", NOW - 45 * DAY);
        auto eve = person("eve", "Eve", "198.51.100.10", NOW - 3 * DAY);  // the office is fresh
        start({"198.51.100.22/32", "198.51.100.23/32", "198.51.100.24/32", "198.51.100.10/32",
               "192.0.2.77/32"},
              {ann, bo, cy, dan, eve}, {});
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        QVERIFY(test::audit_ui().dialog);
        // Asks audit_ui() for the model on each call, so it also works for the dialogs opened
        // later in this scenario. A range that is not listed gives an empty row, which fails the
        // comparisons.
        auto row_of = [](const QString& range) {
            for (int r = 0; r < test::audit_ui().model->rowCount(); ++r)
                if (test::shown_row(test::audit_ui().model, r)[0] == range)
                    return test::shown_row(test::audit_ui().model, r);
            return QStringList();
        };
        QCOMPARE(test::headings(test::audit_ui().model)[5], QString("Last connected"));
        QCOMPARE(row_of("198.51.100.22/32").mid(5, 2),
                 (QStringList{"2026-12-06", "not connected for 40 days"}));
        QCOMPARE(row_of("198.51.100.23/32").mid(5, 2), (QStringList{"2027-01-13", ""}));
        QCOMPARE(row_of("198.51.100.24/32").mid(5, 2),
                 (QStringList{"never", "not connected for 50 days"}));
        // One line per claimant in the date column, and an empty remark: a range is stale when all
        // who claim it are.
        QCOMPARE(row_of("198.51.100.10/32").mid(5, 2), (QStringList{"never\nnever", ""}));
        QVERIFY(test::audit_ui().remove_stale_btn->isEnabled());
        {
            test::DialogAnswerer yes(QMessageBox::Yes);
            test::click_centre(test::audit_ui().remove_stale_btn);
            QVERIFY(test::wait_for_actions());
            QCOMPARE(yes.seen(),
                     QStringList{"Revoke|Remove 2 stale ranges from the allow-list of vpn-a?\n"
                                 "198.51.100.22/32, 198.51.100.24/32"});
        }
        QCOMPARE(test::ui().message_label->text(), QString("⛔ Removed 2 stale ranges from vpn-a"));
        QCOMPARE(allow_list(), (Cidrs{"198.51.100.23/32", "198.51.100.10/32", "192.0.2.77/32"}));
        QCOMPARE(test::program().table.read_all_records().size(),
                 size_t(5));  // nobody's record is deleted
        QVERIFY(test::audit_ui().dialog);
        // The open dialog has followed the removal: with nothing stale left, the button is off.
        QVERIFY(!test::audit_ui().remove_stale_btn->isEnabled());

        // No is no; and a stale age of 0 marks nothing.
        test::audit_ui().dialog->close();
        // Ann's record was kept with its connectedAt of 40 days ago, so putting her range back on
        // the list makes it stale again without new records.
        peers_->set_instance("vpn-a", Cidrs{"198.51.100.22/32"});
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        {
            test::DialogAnswerer no(QMessageBox::No);
            test::click_centre(test::audit_ui().remove_stale_btn);
            QVERIFY(test::wait_for_actions());
            QCOMPARE(no.seen().size(), 1);
        }
        QCOMPARE(allow_list(), Cidrs{"198.51.100.22/32"});
        test::audit_ui().dialog->close();
        // The setting is changed first and the program renewed after it, so that the next audit
        // works with 0. The same 40-day-old range then gets no remark.
        test::settings().stale_days = 0;
        test::renew_program();
        test::click_centre(test::ui().audit_btn);
        QVERIFY(test::wait_for_actions());
        QCOMPARE(row_of("198.51.100.22/32")[6], QString());
        QVERIFY(!test::audit_ui().remove_stale_btn->isEnabled());
    }

    // Three states of the file under four readings make twelve rows. For garbage and folder, `why`
    // stops where the name of the kept copy follows, so the test compares the beginning and end of
    // the line.
    void without_a_registration_connect_adds_only_data() {
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("close_v6");
        QTest::addColumn<QString>("file");  // what registrations.json is
        QTest::addColumn<QString>("why");
        for (const char* open : {"merge", "replace"})
            for (const char* close : {"clears", "keeps"}) {
                const std::string r = std::string(open) + "/" + close;
                QTest::newRow((r + " none").c_str())
                    << open << close << "missing"
                    << "this machine has no registration for vpn-a";
                QTest::newRow((r + " garbage").c_str()) << open << close << "garbage"
                                                        << "registrations.json cannot be read (it "
                                                           "is not JSON; kept as ";
                QTest::newRow((r + " folder").c_str()) << open << close << "folder"
                                                       << "registrations.json cannot be read (it "
                                                          "is a folder; moved to ";
            }
    }
    void without_a_registration_connect_adds_only() {
        QFETCH(QString, file);
        QFETCH(QString, why);
        start({"198.51.100.21/32"}, {person("ann", "Ann", "198.51.100.21")}, {});
        const fs::path bad = fs::path(registrations()) += ".bad";
        // Spoiled after start() and before the press, so it is Connect that meets the bad file.
        // init() has removed any earlier one.
        if (file == "garbage") std::ofstream(registrations()) << "{not json";
        // The inner folder "x" makes it a folder with content, and finding "x" under the .bad name
        // shows that it was moved whole.
        if (file == "folder") fs::create_directories(registrations() / "x");
        test::CaptureConsole out;
        connect_from("198.51.100.22");
        QCOMPARE(test::ui().message_label->text(), QString("✅ Connected: vpn-a (198.51.100.22)"));
        QCOMPARE(allow_list(), (Cidrs{"198.51.100.21/32", "198.51.100.22/32"}));
        const QString expected = "No registration of this machine to replace on vpn-a (" + why;
        bool said = false;
        for (const QString& l : lines(out.out()))
            said = said || (l.startsWith(expected) && l.endsWith("adding 198.51.100.22 only"));
        QVERIFY2(said, out.out().c_str());
        // Ann's address is on the list, yet nothing ties this machine to her, so Connect must
        // neither take her range off nor write to her record.
        QCOMPARE(stored("ann")->connectedIp, std::optional<std::string>());
        if (file == "garbage") {
            QCOMPARE(read_text(bad), std::string("{not json"));
            // The unreadable file was moved aside with its text intact, and a Connect without a
            // registration writes no new one.
            QVERIFY(!fs::exists(registrations()));
        }
        if (file == "folder") QVERIFY(fs::is_directory(bad / "x"));
    }

    // Only a Revoke deletes a record: a Connect whose registration's record is gone adds nothing
    // (the person was revoked, perhaps while this Connect waited for the lease), and drops the id.
    void revoked_registration_adds_nothing_data() { readings_data(); }
    void revoked_registration_adds_nothing() {
        // "gone" has no record and stands last, which makes it the newest registration, the one
        // Connect goes by. Were Connect to skip to "ann" at once, a revoked person would get back
        // in on an older registration.
        start({"198.51.100.21/32"}, {person("ann", "Ann", "198.51.100.21")}, {"ann", "gone"});
        connect_from("198.51.100.22");
        QCOMPARE(test::ui().message_label->text(),
                 QString("Error: the registration of this machine for vpn-a was revoked (its "
                         "record gone is gone from the register), so 198.51.100.22 was not "
                         "added; the allow-list of vpn-a is unchanged"));
        QCOMPARE(allow_list(), Cidrs{"198.51.100.21/32"});
        // Just the id without a record is dropped; the next Connect then goes by "ann" and
        // replaces .21 as usual.
        QCOMPARE(load_registrations(registrations()).ids.at(KEY), std::vector<std::string>{"ann"});
        // The older registration is the newest now.
        connect_from("198.51.100.22");
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Connected: vpn-a (198.51.100.22); replaced 198.51.100.21"));
    }

    void bad_connected_ip_claims_the_registration_address_data() { readings_data(); }
    void bad_connected_ip_claims_the_registration_address() {
        auto ann = person("ann", "Ann", "198.51.100.21");
        // Not an address, so it cannot be matched with a range. Taken as the claim, it would leave
        // .21 on the list for good; falling back to ip lets Connect replace it.
        ann.connectedIp = "home";
        start({"198.51.100.21/32"}, {ann}, {"ann"});
        test::CaptureConsole out;
        connect_from("198.51.100.22");
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Connected: vpn-a (198.51.100.22); replaced 198.51.100.21"));
        QVERIFY2(lines(out.out()).contains(
                     "⚠ The record of Ann on vpn-a holds connectedIp 'home', which is not an IP "
                     "address: it claims its ip '198.51.100.21'"),
                 out.out().c_str());
        QCOMPARE(allow_list(), Cidrs{"198.51.100.22/32"});
    }

    void failed_record_write_changes_nothing_data() { readings_data(); }
    void failed_record_write_changes_nothing() {
        start({"198.51.100.21/32"}, {person("ann", "Ann", "198.51.100.21")}, {"ann"});
        // `text` is the beginning of the message, since the first case goes on with the service's
        // own words. ConditionalCheckFailedException is DynamoDB's answer when the condition of a
        // write does not hold, which the program reports as a deleted record.
        const struct {
            const char* code;
            QString text;
        } cases[] = {
            {"AccessDeniedException",
             "Error: the register did not take the new address of Ann (AccessDeniedException: "},
            {"ConditionalCheckFailedException",
             "Error: the registration of Ann on vpn-a was deleted by another copy of the "
             "program meanwhile, so 198.51.100.22 was not added; the allow-list of vpn-a is "
             "unchanged"},
        };
        for (const auto& c : cases) {
            // Clears the fault and the recorded calls of the case before, so that each case is
            // judged by itself.
            peers_->reset();
            peers_->dynamo().control(
                "POST", "/_control/fault",
                {{"operation", "UpdateItem"},
                 {"match", "connectedIp"},  // the record's write, not the lease's
                 {"code", c.code},
                 {"status", 400}});
            connect_from("198.51.100.22");
            QVERIFY2(test::ui().message_label->text().startsWith(c.text),
                     qPrintable(test::ui().message_label->text()));
            QVERIFY2(
                test::ui().message_label->text().endsWith("the allow-list of vpn-a is unchanged"),
                qPrintable(test::ui().message_label->text()));
            QCOMPARE(allow_list(), Cidrs{"198.51.100.21/32"});
            // A read and no Put: the record is written before the allow-list is changed, so when
            // that write fails there is nothing to undo.
            QCOMPARE(peers_->lightsail_calls(), std::vector<std::string>{"GetInstancePortStates"});
            QCOMPARE(stored("ann")->connectedIp, std::optional<std::string>());
        }
    }

    void failure_after_the_write_ahead_leaves_nothing_unclaimed_data() { readings_data(); }
    void failure_after_the_write_ahead_leaves_nothing_unclaimed() {
        start({"198.51.100.21/32"}, {person("ann", "Ann", "198.51.100.21")}, {"ann"});
        // Every Put fails: the update ends with whatever the rule holds then.
        peers_->lightsail().control("POST", "/_control/fault",
                                    {{"operation", "PutInstancePublicPorts"},
                                     {"code", "ServiceException"},
                                     {"status", 500},
                                     {"count", 100}});
        connect_from("198.51.100.22");
        QVERIFY(test::ui().message_label->text().startsWith("Error: "));
        // The record claims both addresses until an update ends well.
        auto r = stored("ann");
        // Writing ahead puts the new address in connectedIp and the old one in previousIp before
        // the Put. Whichever of the two the rule holds after the failure, Ann's record still
        // claims it.
        QCOMPARE(r->connectedIp, std::optional<std::string>("198.51.100.22"));
        QCOMPARE(r->previousIp, std::optional<std::string>("198.51.100.21"));
        peers_->reset();
        // Sets up the hardest outcome, with both addresses on the list. Revoke must find .22
        // through connectedIp and .21 through previousIp, or one would stay behind without an
        // owner.
        peers_->set_instance("vpn-a", Cidrs{"198.51.100.21/32", "198.51.100.22/32"});
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        revoke_row("Ann", "198.51.100.22");
        QCOMPARE(test::ui().message_label->text(), QString("⛔ Revoked vpn-a - 198.51.100.22"));
        QCOMPARE(allow_list(), Cidrs{"192.168.1.1/32"});  // the fallback stands in
        QVERIFY(!stored("ann"));
    }

    void two_people_replacing_at_once_data() { readings_data(); }
    void two_people_replacing_at_once() {
        start({"198.51.100.21/32", "198.51.100.22/32"},
              {person("ann", "Ann", "198.51.100.21"), person("bo", "Bo", "198.51.100.22")},
              {"ann"});
        // Bo's copy, on another machine: its own register handle and registrations.
        test::TempDir bo_folder;
        const fs::path bo_registrations = fs::path(bo_folder.path()) / "registrations.json";
        save_registrations(bo_registrations, {{KEY, {"bo"}}});
        peers_->lightsail().control("POST", "/_control/readings", {{"delay", 0.15}});
        std::string bo_text;
        std::thread bo([&] {
            aws::DynamoDbClient bo_dynamo(test::settings().client_config());
            RecordTable bo_table(bo_dynamo, TABLE_NAME);
            aws::LightsailClient client(test::settings().client_config());
            UpdateOptions options;
            options.table = &bo_table;
            // An exception that leaves a thread's function ends the whole process. Caught here,
            // its text lands in bo_text and fails the comparison below with the reason in view.
            try {
                bo_text = connect_replacing(client, &bo_table, bo_registrations, KEY,
                                            "198.51.100.32", options)
                              .text;
            } catch (const std::exception& e) {
                bo_text = e.what();
            }
        });
        connect_from("198.51.100.31");
        bo.join();
        peers_->lightsail().control("POST", "/_control/readings", {{"delay", 0}});
        QCOMPARE(test::ui().message_label->text(),
                 QString("✅ Connected: vpn-a (198.51.100.31); replaced 198.51.100.21"));
        QCOMPARE(bo_text,
                 std::string("✅ Connected: vpn-a (198.51.100.32); replaced 198.51.100.22"));
        Cidrs now = allow_list();
        // Either of the two may go first, and the order on the list depends on it.
        std::sort(now.begin(), now.end());
        // If both worked from the same first read, one Put could write .22 and .31 and the next
        // .21 and .32, losing Ann's new address and bringing back her old one. Both new addresses
        // alone show that the updates took turns.
        QCOMPARE(now, (Cidrs{"198.51.100.31/32", "198.51.100.32/32"}));
    }

    void revoke_says_when_access_remains_data() {
        QTest::addColumn<QString>("open");
        QTest::addColumn<QString>("close_v6");
        QTest::addColumn<QString>("states");  // JSON portStates of the instance
        QTest::addColumn<QString>("suffix");
        const std::string ann = "\"198.51.100.21/32\"";
        // Builds the JSON of a TCP rule for port 443 from ready-quoted ranges; without a second
        // argument its IPv6 list is empty.
        auto rule443 = [](const std::string& cidrs, const std::string& v6 = "[]") {
            return "{\"fromPort\":443,\"toPort\":443,\"protocol\":\"tcp\",\"cidrs\":[" + cidrs +
                   "],\"ipv6Cidrs\":" + v6 + "}";
        };
        for (const char* open : {"merge", "replace"})
            for (const char* close : {"clears", "keeps"}) {
                const std::string r = std::string(open) + "/" + close;
                // The second range does not cover .21, so nothing is added to the message.
                QTest::newRow((r + " nothing").c_str())
                    << open << close
                    << QString::fromStdString("[" + rule443(ann + ",\"192.0.2.1/32\"") + "]") << "";
                QTest::newRow((r + " wider range").c_str())
                    << open << close
                    << QString::fromStdString("[" + rule443(ann + ",\"198.51.100.0/24\"") + "]")
                    << " ⚠ still reachable: 198.51.100.0/24 covers it";
                QTest::newRow((r + " everyone").c_str())
                    << open << close
                    << QString::fromStdString("[" + rule443(ann + ",\"0.0.0.0/0\"") + "]")
                    << " ⚠ still reachable: 0.0.0.0/0 is on the allow-list";
                QTest::newRow((r + " IPv6 to all").c_str())
                    << open << close
                    << QString::fromStdString("[" + rule443(ann, "[\"::/0\"]") + "]")
                    << " ⚠ still reachable: ::/0 is on the allow-list";
                // The second rule does not name 443, but its span 0-65535 includes it. This is
                // access that the 443 rule alone would not show.
                QTest::newRow((r + " another rule").c_str())
                    << open << close
                    << QString::fromStdString("[" + rule443(ann + ",\"192.0.2.1/32\"") +
                                              ",{\"fromPort\":0,\"toPort\":65535,\"protocol\":"
                                              "\"all\",\"cidrs\":[\"0.0.0.0/0\"]}]")
                    << " ⚠ still reachable: another rule opens 443 (all 0-65535 from 0.0.0.0/0)";
            }
    }
    void revoke_says_when_access_remains() {
        QFETCH(QString, states);
        QFETCH(QString, suffix);
        start({}, {person("ann", "Ann", "198.51.100.21")}, {});
        // set_instance() in start() takes just a list of ranges, so the full port states, with
        // IPv6 and further rules, are put in here, before the press.
        peers_->lightsail().control(
            "POST", "/_control/instances",
            {{"name", "vpn-a"}, {"portStates", json::parse(states.toStdString())}});
        revoke_row("Ann", "198.51.100.21");
        QCOMPARE(test::ui().message_label->text(), "⛔ Revoked vpn-a - 198.51.100.21" + suffix);
        const Cidrs left = allow_list();
        // What else is left differs from row to row, so only the revoked range is looked for. It
        // must be gone even where the message warns of remaining access.
        QVERIFY(std::find(left.begin(), left.end(), "198.51.100.21/32") == left.end());
        QVERIFY(!stored("ann"));
    }
};

// Creates the application object that widgets need and runs the slots. The .moc file has to be
// included below because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_MAIN(OwnershipTest)
#include "ownership_test.moc"
