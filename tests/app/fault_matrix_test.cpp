// Every service call of Connect, Add, Revoke and the users refresh failing in turn, through the
// real window against the peers. Each cell checks what a user relies on: port 443 is never left
// closed, empty or open to everyone without an "Error" on the status line, no record or local key
// is lost, a success message appears only when the change is really there, and the credentials
// (canaries here) never reach the console, the status line, a dialog or the data folder.
#include <unistd.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "app/row_table_model.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/credentials.h"
#include "aws/dynamodb.h"
#include "firewall/allow_list.h"
#include "firewall/connect_action.h"
#include "firewall/lease.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "register/add_action.h"
#include "register/records.h"
#include "register/users_view.h"
#include "support/actions.h"
#include "support/capture.h"
#include "support/dialogs.h"
#include "support/mouse.h"
#include "support/program.h"
#include "support/services.h"
#include "support/window.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;

using zolt::test::FdCapture;

namespace {

const std::string CANARY_SECRET = "CANARYSECRETxyz0123456789abcdefghijklmno";
const std::string CANARY_TOKEN = "CANARYTOKENqrs9876543210zyxwvutsrqponmlkjihgfedcba";
const std::string WRONG_SECRET = "CANARYWRONGSECRETabc0123456789abcdefghij";
// The secrets of role and SSO profiles: the source key's secret, the session token of the
// credentials they hand out, the SSO access token in the CLI's cache, and the MFA code typed into
// the dialog.
const std::string CANARY_BASE_SECRET = "CANARYBASESECRETabc0123456789abcdefghijk";
const std::string CANARY_ROLE_TOKEN = "CANARYROLETOKENqrs9876543210zyxwvutsrqponmlkjihg";
const std::string CANARY_SSO_TOKEN = "CANARYSSOTOKENabc0123456789defghijklmnopqrstuv";
const std::string CANARY_MFA_CODE = "864209";
const char* ROLE_KEY = "ASIACANARYROLE0001";
const char* ROLE_ARN = "arn:aws:iam::111122223333:role/vpn-admin";
const char* MFA_SERIAL = "arn:aws:iam::111122223333:mfa/ana";
const std::vector<std::string> CANARIES = {CANARY_SECRET,      CANARY_TOKEN,      WRONG_SECRET,
                                           CANARY_BASE_SECRET, CANARY_ROLE_TOKEN, CANARY_SSO_TOKEN,
                                           CANARY_MFA_CODE};

const std::string TARGET_IP = "203.0.113.9";  // the record Revoke takes off
const std::string OTHER_IP = "198.51.100.4";
const Cidrs LIST_BEFORE = {OTHER_IP + "/32", TARGET_IP + "/32"};
const std::vector<std::string> KEYS_BEFORE = {"vpn-a||Acme", "vpn-b||Beta"};

struct Kind {
    const char* name;
    bool retried;  // the AWS client retries it
    json rule;     // the fault, without operation and count
};

const Kind KINDS[] = {
    {"throttle", true, {{"status", 400}, {"code", "ThrottlingException"}}},
    {"http500", true, {{"status", 500}, {"code", "InternalFailure"}}},
    {"reset", true, {{"reset", true}}},
    {"stall", true, {{"stall", 0.8}}},
    {"notfound", false, {{"status", 400}, {"code", "NotFoundException"}}},
    {"denied", false, {{"status", 400}, {"code", "AccessDeniedException"}}},
};

enum class Service { echo, lightsail, dynamo };
enum class Action { connect, add, revoke, refresh };

struct Step {
    Action action;
    Service service;
    const char* operation;
    bool pair = false;  // the Close and Open fallback of a key refused PutInstancePublicPorts
};

const Step STEPS[] = {
    {Action::connect, Service::echo, "GET"},
    {Action::connect, Service::lightsail, "GetInstancePortStates"},
    {Action::connect, Service::lightsail, "PutInstancePublicPorts"},
    {Action::connect, Service::lightsail, "CloseInstancePublicPorts", true},
    {Action::connect, Service::lightsail, "OpenInstancePublicPorts", true},
    {Action::connect, Service::dynamo, "UpdateItem"},  // the lease and its journal
    {Action::connect, Service::dynamo, "PutItem"},     // giving it back
    {Action::add, Service::echo, "GET"},
    {Action::add, Service::dynamo, "PutItem"},
    {Action::add, Service::dynamo, "Scan"},
    {Action::revoke, Service::lightsail, "GetInstancePortStates"},
    {Action::revoke, Service::lightsail, "PutInstancePublicPorts"},
    {Action::revoke, Service::lightsail, "CloseInstancePublicPorts", true},
    {Action::revoke, Service::lightsail, "OpenInstancePublicPorts", true},
    {Action::revoke, Service::dynamo, "PutItem"},
    {Action::revoke, Service::dynamo, "DeleteItem"},
    {Action::revoke, Service::dynamo, "Scan"},
    {Action::refresh, Service::dynamo, "Scan"},
};

const char* action_name(Action a) {
    switch (a) {
        case Action::connect:
            return "connect";
        case Action::add:
            return "add";
        case Action::revoke:
            return "revoke";
        case Action::refresh:
            return "refresh";
    }
    return "";
}

// The Lightsail stand-in's reading of what the service's documentation leaves open, from
// ZOLT_MATRIX_READINGS ("merge/clears" when unset): ctest runs the matrix once per reading.
std::pair<std::string, std::string> readings() {
    const char* v = std::getenv("ZOLT_MATRIX_READINGS");
    std::string text = v && *v ? v : "merge/clears";
    auto slash = text.find('/');
    return {text.substr(0, slash), text.substr(slash + 1)};
}

// Add and the refresh never touch Lightsail: one reading is enough for them.
bool first_reading() {
    return readings() == std::pair<std::string, std::string>{"merge", "clears"};
}

json item(const std::string& id, const std::string& ip) {
    return item_from_record({id, "vpn-a", "Acme", "Name " + id, id + "@example.com", ip, "SG", 1});
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool contains(const Cidrs& list, const std::string& c) {
    return std::find(list.begin(), list.end(), c) != list.end();
}

}  // namespace

class FaultMatrixTest : public QObject {
    Q_OBJECT
    // Short waits, set before any client is made.
    test::ScopedEnv timeout_{"ZOLT_AWS_REQUEST_TIMEOUT_MS", "400"};
    test::ScopedEnv backoff_{"ZOLT_AWS_MAX_BACKOFF_MS", "10"};
    test::ScopedEnv echo_wait_{"ZOLT_PUBLIC_IP_WAIT_MS", "400"};
    std::unique_ptr<test::Services> peers_;
    std::unique_ptr<test::ScopedEnv> token_;
    std::vector<std::string> leaks_;  // where a canary showed up
    // Sets up each cell with the right secret, whatever the program's clients hold.
    std::unique_ptr<Program> admin_;
    std::thread other_copy_;  // another copy of the program at work during a cell
    bool pair_ = false;       // the cells run with the Close and Open fallback

    void use_secret(const std::string& secret) {
        test::settings().aws_secret_access_key = secret;
        test::renew_program();
    }

    test::Peer& peer(Service s) {
        return s == Service::echo        ? peers_->echo()
               : s == Service::lightsail ? peers_->lightsail()
                                         : peers_->dynamo();
    }

    std::map<std::string, std::string> records() {  // id -> ip
        std::map<std::string, std::string> out;
        for (const auto& i : peers_->items()) {
            VpnUserRecord r = record_from_item(i);
            out[r.id] = r.ip;
        }
        return out;
    }

    void prepare() {
        peers_->reset();
        set_put_refused_for_tests(pair_);
        for (const auto& [id, ip] : records()) admin_->table.delete_record(id);
        peers_->dynamo().control("POST", "/_control/items",
                                 {{"table", TABLE_NAME},
                                  {"items", {item("target", TARGET_IP), item("other", OTHER_IP)}}});
        peers_->set_instance("vpn-a", LIST_BEFORE);
        std::filesystem::remove(test::settings().INSTANCE_FILE.string() + ".bad");
        save_instances(test::settings().INSTANCE_FILE, KEYS_BEFORE);
        test::build_main_window().bind_handlers();
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
        populate_instance_dropdown(test::window());
        test::set_program(admin_.get());  // the rows Revoke clicks on
        update_all_users_table(test::window());
        QVERIFY(test::wait_for_actions());
        test::set_program(test::program_slot().get());
        test::ui().message_label->clear();
        peers_->reset();
    }

    // Runs the action; returns the dialogs it showed.
    QStringList run(Action a) {
        test::DialogAnswerer yes(QMessageBox::Yes);
        switch (a) {
            case Action::connect:
                test::click_centre(test::ui().connect_btn);
                test::wait_for_actions();
                break;
            case Action::add: {
                QLineEdit* entries[] = {test::ui().instance_entry, test::ui().company_entry,
                                        test::ui().staff_entry, test::ui().email_entry,
                                        test::ui().country_entry};
                const char* values[] = {"vpn-c", "Corp", "Cat", "cat@example.com", "NZ"};
                for (int i = 0; i < 5; ++i) entries[i]->setText(values[i]);
                test::click_centre(test::ui().add_button);
                test::wait_for_actions();
                break;
            }
            case Action::revoke: {
                for (int r = 0; r < test::ui().all_users_model->rowCount(); ++r)
                    if (test::ui().all_users_model->hidden(r).value(2).toStdString() == TARGET_IP)
                        test::click_cell(test::ui().all_users_table, r,
                                         column(UsersColumn::action));
                test::wait_for_actions();
                break;
            }
            case Action::refresh:
                update_all_users_table(test::window());
                test::wait_for_actions();
                break;
        }
        return yes.seen();
    }

    void scan_for_canaries(const std::string& where, const std::string& text) {
        for (const std::string& c : CANARIES)
            if (text.find(c) != std::string::npos) leaks_.push_back(where + ": " + c.substr(0, 17));
    }

    // One cell: runs the action with the fault in place and returns what went wrong (empty when
    // the cell survived).
    using Check = std::function<void(std::vector<std::string>& wrong)>;

    std::vector<std::string> cell(Action a, const json& fault, test::Peer* faulty, bool stall,
                                  std::optional<bool> expect_success, bool read_says_gone,
                                  const std::string& label,
                                  const std::function<void()>& before = {},
                                  const Check& check = {}) {
        prepare();
        if (faulty) faulty->control("POST", "/_control/fault", fault);
        if (before) before();
        scan_for_canaries(label + " status before", test::ui().message_label->text().toStdString());
        FdCapture out(1), err(2);
        const QStringList dialogs = run(a);
        if (other_copy_.joinable()) other_copy_.join();
        // A stalled request still lands on the peer after the client gave up on it.
        if (stall) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const std::string stdout_text = out.finish();
        const std::string stderr_text = err.finish();
        const std::string status = test::ui().message_label->text().toStdString();
        const int rows = test::ui().all_users_model->rowCount();
        test::destroy_main_window();

        scan_for_canaries(label + " stdout", stdout_text);
        scan_for_canaries(label + " stderr", stderr_text);
        scan_for_canaries(label + " status line", status);
        scan_for_canaries(label + " dialogs", dialogs.join("\n").toStdString());

        std::vector<std::string> wrong;
        // An Add whose key was saved before its put failed says that first; a failure that leaves
        // port 443 closed, or open to everyone, says so first.
        const bool error_shown = status.starts_with("Error") || status.starts_with("Port 443 of") ||
                                 status.find("; the record was not saved: ") != std::string::npos;
        const auto list = peers_->allow_list("vpn-a");
        const auto recs = records();
        const auto keys = load_instances(test::settings().INSTANCE_FILE);
        const bool target_off = list && !contains(*list, TARGET_IP + "/32");

        // With the fallback pair a Close may still land after the text was shown (the pair's
        // known limit); the text must then say that a request may still change the list.
        if (error_shown && !list &&
            !status.starts_with("Port 443 of vpn-a is closed to everyone: ") &&
            !(pair_ &&
              status.find("a request that got no answer may still change it") != std::string::npos))
            wrong.push_back("port 443 closed, and the text does not start by saying so");
        if (!error_shown) {
            if (!list)
                wrong.push_back("port 443 closed");
            else if (list->empty())
                wrong.push_back("allow-list empty");
            else if (contains(*list, OPEN_TO_ALL))
                wrong.push_back("open to 0.0.0.0/0");
        }
        for (const auto& k : KEYS_BEFORE)
            if (!contains(keys, k)) wrong.push_back("local key lost: " + k);
        if (!recs.contains("other")) wrong.push_back("record 'other' lost");
        if (!recs.contains("target") && !(a == Action::revoke && (target_off || read_says_gone)))
            wrong.push_back("record 'target' lost while its address is still allowed");

        bool success = false;
        switch (a) {
            case Action::connect:
                success = status.starts_with("✅ Connected: vpn-a (203.0.113.7)");
                if (success &&
                    !(list && contains(*list, "203.0.113.7/32") &&
                      contains(*list, OTHER_IP + "/32") && contains(*list, TARGET_IP + "/32")))
                    wrong.push_back("says connected, allow-list is " +
                                    (list ? format_cidr_list(*list) : std::string("closed")));
                break;
            case Action::add: {
                success = status.starts_with("✅ Instance added: vpn-c (203.0.113.7)");
                bool stored = false;
                for (const auto& i : peers_->items())
                    stored |= record_from_item(i).server == "vpn-c";
                if (success && !(stored && contains(keys, "vpn-c||Corp")))
                    wrong.push_back("says added, record or key missing");
                if (success && rows != 3)
                    wrong.push_back("added, table shows " + std::to_string(rows));
                break;
            }
            case Action::revoke:
                success = status.starts_with("⛔ Revoked vpn-a - " + TARGET_IP);
                if (success && recs.contains("target"))
                    wrong.push_back("says revoked, record kept");
                if (success && !target_off && !read_says_gone)
                    wrong.push_back("says revoked, address still allowed");
                break;
            case Action::refresh:
                success = status.empty();
                if (success && rows != 2) wrong.push_back("table shows " + std::to_string(rows));
                if (error_shown && rows != 0) wrong.push_back("error with a partial table");
                break;
        }
        if (check) check(wrong);
        if (!success && !error_shown)
            wrong.push_back("neither success nor Error: '" + status + "'");
        if (expect_success && *expect_success != success)
            wrong.push_back(std::string(*expect_success ? "expected success" : "expected Error") +
                            ", got '" + status + "'");
        if (!wrong.empty()) {
            wrong.push_back("stdout: " + stdout_text);
            wrong.push_back("stderr: " + stderr_text);
        }
        return wrong;
    }

    // The end of a matrix's printout: the leaked canaries, then the cells that failed.
    void print_leaks_and(const std::vector<std::string>& failures) {
        std::printf("secret canaries: %zu leaks\n", leaks_.size());
        for (const auto& l : leaks_) std::printf("  canary in %s\n", l.c_str());
        for (const auto& f : failures) std::printf("%s\n", f.c_str());
        std::fflush(stdout);
    }

    void scan_data_folder() {
        for (const auto& e :
             std::filesystem::recursive_directory_iterator(test::settings().APP_FOLDER)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            scan_for_canaries(e.path().string(), s.str());
        }
    }

private slots:
    void initTestCase() {
        peers_ = std::make_unique<test::Services>(
            false,
            std::vector<std::string>{"--secret-key", CANARY_SECRET, "--session-token",
                                     CANARY_TOKEN},
            std::vector<std::string>{"--secret-key", CANARY_SECRET, "--session-token",
                                     CANARY_TOKEN});
        token_ = std::make_unique<test::ScopedEnv>("AWS_SESSION_TOKEN", CANARY_TOKEN.c_str());
        use_secret(CANARY_SECRET);
        admin_ = std::make_unique<Program>(test::settings());
        const auto [open, close_v6] = readings();
        peers_->set_readings(open, close_v6);
        std::printf("Lightsail stand-in: open %s, close without ranges %s IPv6\n", open.c_str(),
                    close_v6.c_str());
    }
    void cleanupTestCase() {
        admin_.reset();
        test::drop_program();
        token_.reset();
        peers_.reset();
    }

    void every_call_failing_in_turn() {
        std::vector<std::string> failures;
        int run_cells = 0, survived = 0;
        std::map<std::string, std::string> grid;  // row label -> marks
        for (const Step& s : STEPS) {
            if (!first_reading() && (s.action == Action::add || s.action == Action::refresh))
                continue;
            const std::string row = std::string(action_name(s.action)) + " / " + s.operation;
            pair_ = s.pair;
            for (const Kind& k : KINDS) {
                for (int count : {1, 3}) {
                    json rule = k.rule;
                    rule["operation"] = s.operation;
                    rule["count"] = count;
                    if (s.service == Service::dynamo && rule.contains("code") &&
                        rule["code"] == "NotFoundException")
                        rule["code"] = "ResourceNotFoundException";
                    // Only the AWS client retries, and only three attempts in all; the echo is
                    // asked once. A read that says the instance is gone revokes its records.
                    const bool gone = s.action == Action::revoke &&
                                      std::string(s.operation) == "GetInstancePortStates" &&
                                      std::string(k.name) == "notfound";
                    const bool recovers = s.service != Service::echo && k.retried && count == 1;
                    // curl itself resends once when a kept-alive connection dies before any
                    // answer, so three resets exhaust the attempts only on a fresh connection.
                    const bool open_outcome = !recovers && !gone &&
                                              std::string(k.name) == "reset" &&
                                              s.service != Service::echo;
                    const std::string label = row + " " + k.name + "x" + std::to_string(count);
                    // A key refused Put falls back to the Close and Open pair.
                    const bool falls_back = std::string(s.operation) == "PutInstancePublicPorts" &&
                                            std::string(k.name) == "denied";
                    std::optional<bool> expect = recovers || gone || falls_back;
                    // A stalled write is carried out late; the read-back then finds it done.
                    const bool late_write = std::string(k.name) == "stall" &&
                                            s.service == Service::lightsail &&
                                            std::string(s.operation) != "GetInstancePortStates";
                    // Giving the lease back plays no part in connecting; a lease or journal the
                    // register fails to keep stops it before anything is closed, unless the
                    // register cannot be reached at all. In a revoke its DeleteItem gives the
                    // lease back before it deletes the record, so which one fails varies.
                    if (s.service == Service::dynamo && s.action == Action::connect)
                        expect = std::string(s.operation) == "UpdateItem" && !recovers
                                     ? std::nullopt
                                     : std::optional<bool>(true);
                    else if (open_outcome || late_write ||
                             (s.service == Service::dynamo && s.action == Action::revoke))
                        expect = std::nullopt;
                    auto wrong = cell(s.action, rule, &peer(s.service),
                                      std::string(k.name) == "stall", expect, gone, label);
                    ++run_cells;
                    if (wrong.empty()) {
                        ++survived;
                        grid[row] += " ok ";
                    } else {
                        grid[row] += " XX ";
                        failures.push_back(label + ": " + wrong.front());
                        for (size_t i = 1; i < wrong.size(); ++i)
                            failures.push_back("    " + wrong[i]);
                    }
                }
            }
        }
        pair_ = false;
        // A wrong secret: every action meets a signature error, and neither key may show.
        use_secret(WRONG_SECRET);
        for (Action a : {Action::connect, Action::add, Action::revoke, Action::refresh}) {
            const std::string row = std::string(action_name(a)) + " / wrong secret";
            auto wrong = cell(a, nullptr, nullptr, false, false, false, row);
            ++run_cells;
            grid[row] = wrong.empty() ? " ok " : " XX ";
            survived += wrong.empty();
            for (size_t i = 0; i < wrong.size(); ++i)
                failures.push_back((i ? "    " : row + ": ") + wrong[i]);
        }
        use_secret(CANARY_SECRET);
        scan_data_folder();

        std::printf(
            "\nfault matrix (columns: throttle, http500, reset, stall, notfound, denied; "
            "each x1 then x3)\n");
        for (const auto& [row, marks] : grid)
            std::printf("  %-36s%s\n", row.c_str(), marks.c_str());
        std::printf("fault matrix: %d of %d cells survived\n", survived, run_cells);
        print_leaks_and(failures);
        QVERIFY2(failures.empty(), "cells failed; see above");
        QVERIFY2(leaks_.empty(), "a credential canary leaked; see above");
    }
    // Answers lost after the service acted, other copies of the program, a copy that died
    // halfway, and a register that answers with errors.
    void coordination_and_lost_answers() {
        auto lost = [](const char* operation, int count) {
            return json{{"lose_answer", true}, {"operation", operation}, {"count", count}};
        };
        const std::string EXTRA = "198.51.100.77/32";  // what another copy adds meanwhile
        const json live_lease = {{"id", aws::attr_string("lease#vpn-a")},
                                 {"holder", aws::attr_string("another copy")},
                                 {"expiresAt", aws::attr_number(now_ms() + 60000)}};
        json dead_lease = {
            {"id", aws::attr_string("lease#vpn-a")},
            {"holder", aws::attr_string("a dead copy")},
            {"expiresAt", aws::attr_number(now_ms() - 1000)},
            {"journal", aws::attr_string(journal_text({true, LIST_BEFORE, {}, {}}))}};
        auto another_copy = [&] {
            admin_->dynamo.put_item(TABLE_NAME, live_lease);
            other_copy_ = std::thread([this, EXTRA] {
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
                Cidrs list = LIST_BEFORE;
                list.push_back(EXTRA);
                peers_->set_instance("vpn-a", list);
                aws::DynamoDbClient d(test::settings().client_config());
                d.delete_item(TABLE_NAME, {{"id", aws::attr_string("lease#vpn-a")}});
            });
        };
        auto dead_copy = [&] {
            peers_->set_instance("vpn-a", std::nullopt);  // it stopped between Close and Open
            admin_->dynamo.put_item(TABLE_NAME, dead_lease);
        };
        Check keeps_extra = [&](std::vector<std::string>& wrong) {
            auto list = peers_->allow_list("vpn-a");
            if (!list || !contains(*list, EXTRA)) wrong.push_back("the other copy's range is gone");
        };
        const json failing_register = {
            {"operation", "*"}, {"status", 500}, {"code", "InternalServerError"}, {"count", 100}};
        struct Scenario {
            const char* label;
            Action action;
            Service service;
            json fault;  // with operation and count
            std::optional<bool> success;
            std::function<void()> before;
            Check check;
        };
        const Scenario scenarios[] = {
            {"connect / Put carried out, every answer lost",
             Action::connect,
             Service::lightsail,
             lost("PutInstancePublicPorts", 10),
             true,
             {},
             {}},
            {"revoke / Put carried out, every answer lost",
             Action::revoke,
             Service::lightsail,
             lost("PutInstancePublicPorts", 10),
             true,
             {},
             {}},
            {"connect / Close carried out, answer lost x1",
             Action::connect,
             Service::lightsail,
             lost("CloseInstancePublicPorts", 1),
             true,
             {},
             {}},
            {"connect / Close carried out, every answer lost",
             Action::connect,
             Service::lightsail,
             lost("CloseInstancePublicPorts", 10),
             false,
             {},
             {}},
            {"revoke / Close carried out, every answer lost",
             Action::revoke,
             Service::lightsail,
             lost("CloseInstancePublicPorts", 10),
             false,
             {},
             {}},
            {"connect / Open carried out, every answer lost",
             Action::connect,
             Service::lightsail,
             lost("OpenInstancePublicPorts", 10),
             true,
             {},
             {}},
            {"revoke / Open carried out, every answer lost",
             Action::revoke,
             Service::lightsail,
             lost("OpenInstancePublicPorts", 10),
             true,
             {},
             {}},
            {"connect / another copy writes meanwhile", Action::connect, Service::lightsail,
             nullptr, true, another_copy, keeps_extra},
            {"revoke / another copy writes meanwhile", Action::revoke, Service::lightsail, nullptr,
             true, another_copy, keeps_extra},
            {"connect / a dead copy's lease, port closed",
             Action::connect,
             Service::lightsail,
             nullptr,
             true,
             dead_copy,
             {}},
            {"revoke / a dead copy's lease, port closed",
             Action::revoke,
             Service::lightsail,
             nullptr,
             true,
             dead_copy,
             {}},
            {"connect / register answers HTTP 500",
             Action::connect,
             Service::dynamo,
             failing_register,
             false,
             {},
             {}},
            {"revoke / register answers HTTP 500",
             Action::revoke,
             Service::dynamo,
             failing_register,
             false,
             {},
             {}},
        };
        std::vector<std::string> failures;
        int survived = 0;
        for (const auto& sc : scenarios) {
            const std::string op = sc.fault.is_null() ? "" : sc.fault.value("operation", "");
            pair_ = op == "CloseInstancePublicPorts" || op == "OpenInstancePublicPorts";
            auto wrong = cell(sc.action, sc.fault, sc.fault.is_null() ? nullptr : &peer(sc.service),
                              false, sc.success, false, sc.label, sc.before, sc.check);
            std::printf("  %-52s%s\n", sc.label, wrong.empty() ? " ok" : " XX");
            survived += wrong.empty();
            for (size_t i = 0; i < wrong.size(); ++i)
                failures.push_back((i ? "    " : std::string(sc.label) + ": ") + wrong[i]);
        }
        pair_ = false;
        std::printf("fault matrix (coordination): %d of %zu cells survived\n", survived,
                    std::size(scenarios));
        for (const auto& f : failures) std::printf("%s\n", f.c_str());
        std::fflush(stdout);
        QVERIFY2(failures.empty(), "cells failed; see above");
        QVERIFY2(leaks_.empty(), "a credential canary leaked; see above");
    }

    // The same actions with the keys of a role profile with an MFA device, then of an SSO
    // profile: each call denied in turn, and the profiles' own failures (the MFA dialog
    // cancelled, STS refusing, an expired or refused SSO token). No canary may show.
    void role_sso_and_mfa_canaries() {
        if (!first_reading()) QSKIP("credentials do not depend on the Lightsail readings");
        admin_.reset();
        test::drop_program();
        token_.reset();
        peers_.reset();
        const std::vector<std::string> issued = {"--access-key",    ROLE_KEY,
                                                 "--secret-key",    CANARY_SECRET,
                                                 "--session-token", CANARY_ROLE_TOKEN};
        peers_ = std::make_unique<test::Services>(false, issued, issued);
        test::settings().aws_access_key_id.reset();
        test::settings().aws_secret_access_key.reset();
        test::Peer sts("sts_peer.py", {"--secret-key", CANARY_BASE_SECRET});
        const json role = {{"arn", ROLE_ARN},
                           {"issue",
                            {{"AccessKeyId", ROLE_KEY},
                             {"SecretAccessKey", CANARY_SECRET},
                             {"SessionToken", CANARY_ROLE_TOKEN}}},
                           {"mfaSerial", MFA_SERIAL},
                           {"mfaCode", CANARY_MFA_CODE}};
        sts.control("POST", "/_control/roles", role);
        test::Peer sso("sso_peer.py",
                       {"--token", CANARY_SSO_TOKEN + "=111122223333:VpnAdmin:" + ROLE_KEY + ":" +
                                       CANARY_SECRET + ":" + CANARY_ROLE_TOKEN});
        test::TempDir home;
        std::filesystem::create_directories(home.path() + "/.aws/sso/cache");
        std::ofstream(home.path() + "/.aws/config")
            << "[profile mfa-role]\nrole_arn = " << ROLE_ARN
            << "\nsource_profile = base\nmfa_serial = " << MFA_SERIAL
            << "\n[profile sso]\nsso_start_url = https://example.awsapps.com/start\n"
               "sso_region = us-east-1\nsso_account_id = 111122223333\nsso_role_name = VpnAdmin\n";
        std::ofstream(home.path() + "/.aws/credentials")
            << "[base]\naws_access_key_id = " << test::PEER_KEY_ID
            << "\naws_secret_access_key = " << CANARY_BASE_SECRET << "\n";
        // The name the AWS CLI gives the token file of that start URL.
        const std::string cache =
            home.path() + "/.aws/sso/cache/e8be5486177c5b5392bd9aa76563515b29358e6e.json";
        auto write_token = [&](const std::string& token, const std::string& expires) {
            std::ofstream(cache) << json{
                {"startUrl", "https://example.awsapps.com/start"},
                {"region", "us-east-1"},
                {"accessToken", token},
                {"expiresAt", expires}}.dump();
        };
        test::ScopedEnv env_home(test::HOME_VARIABLE, home.path().c_str());
        test::ScopedEnv env_conf("AWS_CONFIG_FILE", nullptr);
        test::ScopedEnv env_creds("AWS_SHARED_CREDENTIALS_FILE", nullptr);
        test::ScopedEnv env_sts("AWS_ENDPOINT_URL_STS", sts.url().c_str());
        test::ScopedEnv env_sso("AWS_ENDPOINT_URL_SSO", sso.url().c_str());
        // The cells' own set-up uses the issued keys directly, so that only the actions meet
        // the profiles.
        Settings admin = test::settings();
        admin.aws_access_key_id = ROLE_KEY;
        admin.aws_secret_access_key = CANARY_SECRET;
        test::ScopedEnv env_token("AWS_SESSION_TOKEN", CANARY_ROLE_TOKEN.c_str());

        std::vector<std::string> failures;
        int run_cells = 0, survived = 0;
        auto record = [&](const std::string& label, const std::vector<std::string>& wrong) {
            ++run_cells;
            survived += wrong.empty();
            for (size_t i = 0; i < wrong.size(); ++i)
                failures.push_back((i ? "    " : label + ": ") + wrong[i]);
        };
        QStringList mfa_texts;
        for (const char* profile : {"mfa-role", "sso"}) {
            test::ScopedEnv env_profile("AWS_PROFILE", profile);
            aws::forget_credentials();
            write_token(CANARY_SSO_TOKEN, "2099-01-01T00:00:00Z");
            test::MfaAnswerer mfa{QString::fromStdString(CANARY_MFA_CODE)};
            test::renew_program();
            admin_ = std::make_unique<Program>(admin);
            for (Action a : {Action::connect, Action::add, Action::revoke, Action::refresh}) {
                const std::string label = std::string(profile) + " / " + action_name(a);
                record(label, cell(a, nullptr, nullptr, false, true, false, label));
            }
            for (const Step& st : STEPS) {
                const std::string label = std::string(profile) + " / " + action_name(st.action) +
                                          " / " + st.operation + " denied";
                pair_ = st.pair;
                json rule = {{"operation", st.operation},
                             {"count", 1},
                             {"status", 400},
                             {"code", "AccessDeniedException"}};
                // As in the matrix: a refused lease stops a connect before anything is closed,
                // giving it back plays no part, and in a revoke which call fails varies.
                // A key refused Put falls back to the Close and Open pair.
                std::optional<bool> expect = std::string(st.operation) == "PutInstancePublicPorts";
                if (st.service == Service::dynamo && st.action == Action::connect)
                    expect = std::string(st.operation) == "UpdateItem" ? std::nullopt
                                                                       : std::optional<bool>(true);
                else if (st.service == Service::dynamo && st.action == Action::revoke)
                    expect = std::nullopt;
                record(label,
                       cell(st.action, rule, &peer(st.service), false, expect, false, label));
            }
            pair_ = false;
            mfa_texts += mfa.seen();
        }
        {
            test::ScopedEnv env_profile("AWS_PROFILE", "mfa-role");
            aws::forget_credentials();
            {
                test::MfaAnswerer cancel{std::nullopt};
                record("mfa-role / dialog cancelled",
                       cell(Action::connect, nullptr, nullptr, false, false, false,
                            "mfa-role / dialog cancelled"));
                mfa_texts += cancel.seen();
            }
            test::MfaAnswerer mfa{QString::fromStdString(CANARY_MFA_CODE)};
            sts.control("POST", "/_control/fault",
                        {{"operation", "AssumeRole"}, {"status", 403}, {"code", "AccessDenied"}});
            record("mfa-role / AssumeRole refused",
                   cell(Action::connect, nullptr, nullptr, false, false, false,
                        "mfa-role / AssumeRole refused"));
            mfa_texts += mfa.seen();
        }
        {
            test::ScopedEnv env_profile("AWS_PROFILE", "sso");
            aws::forget_credentials();
            write_token(CANARY_SSO_TOKEN, "2020-01-01T00:00:00Z");
            record("sso / session expired", cell(Action::connect, nullptr, nullptr, false, false,
                                                 false, "sso / session expired"));
            aws::forget_credentials();
            write_token(CANARY_SSO_TOKEN, "2099-01-01T00:00:00Z");
            sso.control("DELETE", "/_control/tokens/" + CANARY_SSO_TOKEN);
            record("sso / token refused", cell(Action::connect, nullptr, nullptr, false, false,
                                               false, "sso / token refused"));
        }
        scan_for_canaries("MFA dialogs", mfa_texts.join("\n").toStdString());
        scan_data_folder();
        test::drop_program();
        aws::forget_credentials();
        aws::set_mfa_prompt(nullptr);

        std::printf("role, SSO and MFA cells: %d of %d survived; MFA dialogs shown: %lld\n",
                    survived, run_cells, static_cast<long long>(mfa_texts.size()));
        print_leaks_and(failures);
        QVERIFY2(failures.empty(), "cells failed; see above");
        QVERIFY2(leaks_.empty(), "a credential canary leaked; see above");
        // Once per run: the first profile run, the cancelled one, the one STS refused.
        QCOMPARE(mfa_texts.size(), 3);
    }
};

QTEST_MAIN(FaultMatrixTest)
#include "fault_matrix_test.moc"
