// The command line as a script meets it: the real program (zolt, or zolt-cli.exe on Windows) run
// against the stand-ins with no display, its exit status, its lines and what it did to the
// allow-lists and the register.
//   cli_test PROGRAM [gtest options]
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/posix_spawn.h"
#endif

#include "app/failure.h"
#include "app/settings.h"
#include "aws/dynamodb.h"
#include "aws/lightsail.h"
#include "firewall/allow_list.h"
#include "firewall/audit.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "register/records.h"
#include "support/files.h"
#include "support/peer.h"
#include "support/services.h"
#include "support/time_scale.h"

using namespace zolt;
using nlohmann::json;
using Cidrs = std::vector<std::string>;
using zolt::test::read_text;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Set once by main before the tests start; run and Background put it first in the argument list.
std::string program_under_test;  // argv[1]

const char* OTHER = "198.51.100.4/32";  // someone else's range, which every change keeps

// What one finished run left behind. The -1 stands for a program that did not exit by itself, so
// it matches neither success nor one of the expected failures.
struct Outcome {
    int rc = -1;
    std::string out, err;
    // The newline that ends the output adds no empty line: "a\nb\n" gives "a" and "b". That is why
    // last() is the final line of text.
    std::vector<std::string> lines() const {
        std::vector<std::string> out_lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out_lines.push_back(line);
        }
        return out_lines;
    }
    // Output with no lines gives an empty string, so a test can compare it without checking first.
    std::string last() const { return lines().empty() ? "" : lines().back(); }
};

// Company, country and the last number are the same for all test people; a test chooses only what
// its case depends on.
VpnUserRecord person(const std::string& id, const std::string& server, const std::string& name,
                     const std::string& email, const std::string& ip) {
    return {id, server, "Acme", name, email, ip, "SG", 1700000000};
}

}  // namespace

class CliTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<test::AwsHome> home_;
    static inline std::unique_ptr<test::Services> peers_;
    static inline std::vector<std::unique_ptr<test::ScopedEnv>> env_;
    static inline std::unique_ptr<aws::DynamoDbClient> dynamo_;
    static inline std::unique_ptr<RecordTable> table_;

    // The environment is set before the clients are built from test::settings(). The programs
    // started later get the same variables.
    static void SetUpTestSuite() {
        home_ = std::make_unique<test::AwsHome>();
        peers_ = std::make_unique<test::Services>();
        auto set = [](const char* name, const char* value) {
            env_.push_back(std::make_unique<test::ScopedEnv>(name, value));
        };
        set("AWS_ACCESS_KEY_ID", test::PEER_KEY_ID);
        set("AWS_SECRET_ACCESS_KEY", test::PEER_SECRET);
        set("AWS_DEFAULT_REGION", test::PEER_REGION);
        // No display of any kind: the commands must not need one.
        set("DISPLAY", nullptr);
        set("WAYLAND_DISPLAY", nullptr);
        set("QT_QPA_PLATFORM", nullptr);
        set("ZOLT_FOLLOW_SECONDS", "1");
        // The record table is built on a reference to this client, so the client has to exist
        // first and go last.
        dynamo_ = std::make_unique<aws::DynamoDbClient>(test::settings().client_config());
        table_ = std::make_unique<RecordTable>(*dynamo_, TABLE_NAME);
    }

    static void TearDownTestSuite() {
        table_.reset();
        dynamo_.reset();
        env_.clear();
        peers_.reset();
        home_.reset();
    }

    std::unique_ptr<test::TempDir> data_;
    std::unique_ptr<test::ScopedEnv> appdata_;

    void SetUp() override {
        // The records outlast a reset, so they are deleted one by one through the table. Those
        // deletes are requests themselves, and the second reset keeps them out of the counts that
        // requests_sent reports.
        peers_->reset();
        for (const auto& item : peers_->items()) table_->delete_record(item["id"]["S"]);
        peers_->reset();
        use_data_folder();
    }

    // A fresh APPDATA, as another machine or user has.
    void use_data_folder() {
        // Ends the old scope before the new one begins. Plain assignment would build the new
        // ScopedEnv first and destroy the old one after it, so the old one's clean-up would come
        // on top of the new value.
        appdata_.reset();
        data_ = std::make_unique<test::TempDir>();
        appdata_ = std::make_unique<test::ScopedEnv>("APPDATA", data_->path().c_str());
    }
    fs::path folder() const { return fs::path(data_->path()) / "ZOLT"; }

    // Writes the whole list, so a second call in a test replaces the first. A key is the server
    // and the company joined by "||", as in "vpn-a||Acme".
    void local(const std::vector<std::string>& keys) {
        fs::create_directories(folder());
        save_instances(folder() / "instances.json", keys);
    }
    // This machine registered `record` for its key: the record is in the register, its id in
    // registrations.json.
    void registered(const VpnUserRecord& record) {
        // Both halves are needed for a machine to know a record as its own: the register holds the
        // address, and the local file links the instance key to the record's id.
        peers_->put_items({item_from_record(record)});
        remember_registration(registrations_file(folder() / "instances.json"),
                              record.server + "||" + record.company, record.id);
    }
    // Unlike registered(), this leaves registrations.json alone, so the records do not count as
    // this machine's.
    void seed(const std::vector<VpnUserRecord>& records) {
        std::vector<json> items;
        for (const auto& r : records) items.push_back(item_from_record(r));
        peers_->put_items(items);
    }
    void set_ip(const std::string& ip) {
        peers_->echo().control("POST", "/_control/answer",
                               {{"status", 200}, {"body", json({{"ip", ip}}).dump()}});
    }
    // Adds up all three services, so a zero proves that a command stopped before it reached any of
    // them.
    int requests_sent() {
        return peers_->lightsail().requests() + peers_->dynamo().requests() +
               peers_->echo().requests();
    }
    // An instance with no rule gives a marker text, which keeps it apart from a rule with an empty
    // list and shows up plainly in a failed comparison.
    Cidrs allow_list(const std::string& server) {
        return peers_->allow_list(server).value_or(Cidrs{"(no rule)"});
    }
    // Leases are kept in the same table as the records and are left out here. Sorting makes the
    // comparison independent of the order in which the table returns its items.
    std::vector<std::string> record_ids() {
        std::vector<std::string> ids;
        for (const auto& item : peers_->items())
            if (!is_lease_id(item["id"]["S"].get<std::string>())) ids.push_back(item["id"]["S"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Every lease item is free: no holder.
    void expect_no_lease_held() {
        // A released lease may stay in the table as an item; what marks it as free is that it has
        // no "holder" attribute.
        for (const auto& item : peers_->items()) {
            if (is_lease_id(item["id"]["S"].get<std::string>())) {
                EXPECT_FALSE(item.contains("holder")) << item.dump();
            }
        }
    }

    // Runs the program to its end and collects both streams. For commands that need to be watched
    // or signalled while they run there is Background.
    Outcome run(std::vector<std::string> args) {
        args.insert(args.begin(), program_under_test);
        const platform::ProcessResult r = platform::run_process(
            args, milliseconds(60000) + test::slack(milliseconds(30000)), size_t{1} << 20);
        Outcome result;
        result.rc = r.exited ? r.exit_status : -1;
        // A console program on Windows ends its lines with CR LF.
        auto unix_lines = [](std::string text) {
            // Removes only the CR of each pair, so "a\r\nb" becomes "a\nb" and a lone CR stays.
            // Without this the exact comparisons of whole output would fail on Windows.
            for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
            return text;
        };
        result.out = unix_lines(r.out);
        result.err = unix_lines(r.err);
        return result;
    }
};

// Exit status 2 means that the command line itself was wrong. The other tests expect 1 for a
// command that was understood and then failed.
TEST_F(CliTest, UsageErrorsNameTheProblemAndSendNothing) {
    // Two instances are listed, so the message for an unknown name can be checked to give both, in
    // order.
    local({"vpn-a||Acme", "vpn-b||Acme"});
    const struct {
        std::vector<std::string> args;
        const char* says;  // on the error stream
    } cases[] = {
        {{"frobnicate"}, "unknown command \"frobnicate\""},
        {{"connect"}, "missing arguments; usage: zolt connect INSTANCE"},
        {{"connect", "vpn-a", "vpn-b"}, "too many arguments"},
        {{"connect", "vpn-x"},
         "no local instance \"vpn-x\"; the local instances are: vpn-a, vpn-b"},
        {{"connect", "--force"}, "unknown option \"--force\""},
        {{"status", "vpn-a"}, "too many arguments"},
        {{"audit", "vpn-a"}, "add --csv"},
        {{"audit", "--csv"}, "missing arguments"},
        {{"audit", "vpn-x", "--csv"}, "the local instances are: vpn-a, vpn-b"},
        {{"revoke"}, "missing arguments"},
        {{"revoke", " "}, "the e-mail is empty"},
        {{"revoke", "a@acme.example", "vpn-x"}, "no local instance \"vpn-x\""},
        {{"follow", "vpn-a", "vpn-x"}, "no local instance \"vpn-x\""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        const Outcome r = run(c.args);
        // The arguments are added to each check, since a failure inside the loop would not
        // otherwise tell which case it was.
        EXPECT_EQ(r.rc, 2) << shown << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << shown << r.err;
        EXPECT_NE(r.err.find(" --help\" for the commands"), std::string::npos) << shown;
    }
    // Checked once after the loop: the counts add up over the cases, so a single request from any
    // of them would show.
    EXPECT_EQ(requests_sent(), 0);

    // Nothing local to follow is a usage error too.
    use_data_folder();
    const Outcome none = run({"follow"});
    EXPECT_EQ(none.rc, 2) << none.err;
    EXPECT_NE(none.err.find("is empty: add an instance in the window first"), std::string::npos);
    EXPECT_EQ(requests_sent(), 0);
}

// Neither command is given a local list, so both have to work in an empty data folder.
TEST_F(CliTest, HelpAndVersion) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.rc, 0);
    for (const char* form : {"zolt connect INSTANCE", "zolt status", "zolt audit INSTANCE --csv",
                             "zolt revoke EMAIL [INSTANCE]", "zolt follow [INSTANCE...]",
                             "ZOLT_FOLLOW_SECONDS", "zolt --version"})
        EXPECT_NE(help.out.find(form), std::string::npos) << form;
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.rc, 0);
    // The expected version comes from the code linked into this test, so the program and the test
    // must be built together.
    EXPECT_EQ(version.last(), "ZOLT IP Whitelist " + program_version());
    EXPECT_EQ(requests_sent(), 0);
}

// What would make every call fail is found before any is sent, as the window finds it.
TEST_F(CliTest, ABadRegionFailsBeforeAnythingIsSent) {
    local({"vpn-a||Acme"});
    // Changes the region for this test only. The suite's own client was built earlier from the
    // valid region, so the deletes in the next SetUp still work.
    test::ScopedEnv region("AWS_DEFAULT_REGION", "nowhere");
    const Outcome r = run({"connect", "vpn-a"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.last(),
              "Error: the setting AWS_DEFAULT_REGION is \"nowhere\", which is not an AWS region "
              "name (such as eu-west-1 or ap-southeast-1); nothing was sent");
    EXPECT_EQ(requests_sent(), 0);
}

TEST_F(CliTest, ConnectReplacesThisMachinesAddressAndEndsWithTheStatusText) {
    local({"vpn-a||Acme", "gone||Acme"});
    peers_->set_instance("vpn-a", Cidrs{OTHER, "192.0.2.9/32"});
    registered(person("11111111-1111-4111-8111-111111111111", "vpn-a", "Me", "me@acme.example",
                      "192.0.2.9"));
    const Outcome r = run({"connect", "vpn-a"});
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_EQ(r.lines().front(),
              "Loading .env from: " + platform::path_text(fs::current_path() / ".env"));
    EXPECT_EQ(r.last(), "✅ Connected: vpn-a (203.0.113.7); replaced 192.0.2.9");
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.7/32"}));
    const auto items = peers_->items();
    // The record has to follow the allow-list to the new address, otherwise a later connect would
    // look for the wrong one to replace.
    for (const auto& item : items) {
        if (!is_lease_id(item["id"]["S"].get<std::string>())) {
            EXPECT_EQ(record_from_item(item).connectedIp, "203.0.113.7");
        }
    }
    expect_no_lease_held();

    // An instance that Lightsail does not know is a failure, not a usage error.
    const Outcome gone = run({"connect", "gone"});
    EXPECT_EQ(gone.rc, 1);
    EXPECT_TRUE(gone.last().starts_with("Error: NotFoundException")) << gone.out;
    // So is an address service that fails: nothing is changed.
    peers_->echo().control("POST", "/_control/answer", {{"status", 503}, {"body", "down"}});
    const Outcome no_ip = run({"connect", "vpn-a"});
    EXPECT_EQ(no_ip.rc, 1);
    EXPECT_EQ(no_ip.last(), "Error: the address service sent an error page (HTTP 503)");
    // The line with the step that failed comes earlier in the output; the last line is kept for
    // the short status text.
    EXPECT_NE(no_ip.out.find("Error in replace_ip_public_ports: the address service"),
              std::string::npos);
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.7/32"}));
}

TEST_F(CliTest, StatusSaysWhetherEachLocalInstanceAdmitsThisMachine) {
    local({"vpn-a||Acme", "vpn-b||Beta", "vpn-c||Acme"});
    peers_->set_instance("vpn-a", Cidrs{OTHER, "203.0.113.7/32"});
    peers_->set_instance("vpn-b", Cidrs{OTHER});
    peers_->set_instance("vpn-c", Cidrs{"203.0.113.0/24"});
    const Outcome r = run({"status"});
    // "not admitted" is a valid answer to the question, so it does not make the command fail.
    EXPECT_EQ(r.rc, 0) << r.err;
    // Only the data on standard output; the console lines go to the error stream.
    EXPECT_EQ(r.lines(), (std::vector<std::string>{"vpn-a\tAcme\tadmitted\t203.0.113.7",
                                                   "vpn-b\tBeta\tnot admitted\t203.0.113.7",
                                                   "vpn-c\tAcme\tadmitted\t203.0.113.7"}));
    EXPECT_NE(r.err.find("Loading .env from: "), std::string::npos);

    // A query that gets no answer makes the status a failure; the other lines stay.
    local({"vpn-a||Acme", "gone||Acme"});
    const Outcome partial = run({"status"});
    EXPECT_EQ(partial.rc, 1);
    // The instance that could not be read still gets its line, marked unknown, so the output has
    // one line for each local instance.
    EXPECT_EQ(partial.lines(), (std::vector<std::string>{"vpn-a\tAcme\tadmitted\t203.0.113.7",
                                                         "gone\tAcme\tunknown\t203.0.113.7"}));
    EXPECT_NE(partial.err.find("NotFoundException"), std::string::npos);
}

TEST_F(CliTest, AuditCsvIsTheTextOfTheDialogsCopy) {
    local({"vpn-a||Acme"});
    // One range has a record and the other has none, which gives the audit one row of each kind.
    peers_->set_instance("vpn-a", Cidrs{"203.0.113.7/32", "192.0.2.50/32"});
    // The comma in the name forces the CSV to quote the field; unquoted, the columns after it
    // would shift by one.
    const VpnUserRecord me = person("22222222-2222-4222-8222-222222222222", "vpn-a", "Me, Myself",
                                    "me@acme.example", "203.0.113.7");
    seed({me});
    const Outcome r = run({"audit", "vpn-a", "--csv"});
    EXPECT_EQ(r.rc, 0) << r.err;
    // What the dialog's Copy makes of the same rule and records.
    aws::LightsailClient client(test::settings().client_config());
    const std::string copied =
        audit_csv(audit_rows(read_rule(client, "vpn-a"), table_->read_all_records(), "vpn-a",
                             "203.0.113.7", unix_seconds_now(), DEFAULT_STALE_DAYS));
    EXPECT_EQ(r.out, copied);
    // One header and two ranges make three lines. This is an ASSERT because the checks below index
    // into them.
    ASSERT_EQ(r.lines().size(), 3u) << r.out;
    EXPECT_TRUE(r.lines()[0].starts_with("Range,Name,Company,Email")) << r.out;
    EXPECT_TRUE(r.lines()[1].starts_with("203.0.113.7/32,\"Me, Myself\",Acme,me@acme.example"))
        << r.out;
    EXPECT_NE(r.lines()[1].find("this machine"), std::string::npos);
    EXPECT_NE(r.lines()[2].find("no record"), std::string::npos);

    local({"gone||Acme"});
    const Outcome failed = run({"audit", "gone", "--csv"});
    EXPECT_EQ(failed.rc, 1);
    // Standard output stays empty on failure, so a redirected file does not end up with half a
    // table. The error is looked for on the other stream.
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("Error: NotFoundException"), std::string::npos) << failed.err;
}

TEST_F(CliTest, RevokeOffBoardsEveryRecordOfAnEmail) {
    local({"vpn-a||Acme", "vpn-b||Acme"});
    // Alice has one record on each instance, with her address in different letter case, and Bob
    // shares vpn-a with her. His range and OTHER show whether a revoke takes too much.
    peers_->set_instance("vpn-a", Cidrs{OTHER, "192.0.2.1/32", "192.0.2.3/32"});
    peers_->set_instance("vpn-b", Cidrs{OTHER, "192.0.2.2/32"});
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001",
                      b = "aaaaaaaa-0000-4000-8000-000000000002",
                      bob = "bbbbbbbb-0000-4000-8000-000000000003";
    // Seeded without registrations, so the revoke has to work on records that this machine did not
    // register.
    seed({person(a, "vpn-a", "Alice", "alice@acme.example", "192.0.2.1"),
          person(b, "vpn-b", "Alice", "Alice@Acme.example", "192.0.2.2"),
          person(bob, "vpn-a", "Bob", "bob@acme.example", "192.0.2.3")});

    // Only on the instance named.
    const Outcome one = run({"revoke", "alice@acme.example", "vpn-b"});
    EXPECT_EQ(one.rc, 0) << one.out << one.err;
    EXPECT_EQ(allow_list("vpn-b"), (Cidrs{OTHER}));
    // Alice's other range and record stay, because naming an instance limits the revoke to it.
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "192.0.2.1/32", "192.0.2.3/32"}));
    EXPECT_EQ(record_ids(), (std::vector<std::string>{a, bob}));

    // Everywhere, whatever the case of the address; one status line per record.
    seed({person(b, "vpn-b", "Alice", "Alice@Acme.example", "192.0.2.2")});
    // Puts back what the first revoke removed, so that the next one has two instances to clear.
    peers_->set_instance("vpn-b", Cidrs{OTHER, "192.0.2.2/32"});
    const Outcome all = run({"revoke", "ALICE@acme.example"});
    EXPECT_EQ(all.rc, 0) << all.out << all.err;
    // The newlines on both sides make this match a whole line, so a longer line that merely
    // contains the text would not pass.
    EXPECT_NE(all.out.find("\n⛔ Revoked vpn-a - 192.0.2.1\n"), std::string::npos) << all.out;
    EXPECT_EQ(all.last(), "⛔ Revoked vpn-b - 192.0.2.2");
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "192.0.2.3/32"}));
    EXPECT_EQ(allow_list("vpn-b"), (Cidrs{OTHER}));
    EXPECT_EQ(record_ids(), (std::vector<std::string>{bob}));
    expect_no_lease_held();

    // None matched: a failure.
    const Outcome none = run({"revoke", "alice@acme.example"});
    // Her records are gone after the revoke above. An address that matches nothing is a failure
    // with status 1, not a usage error.
    EXPECT_EQ(none.rc, 1);
    EXPECT_EQ(none.last(), "No record with the e-mail alice@acme.example on the local instances");

    // One refused (the key may neither put the rule nor close it): a failure, and its record
    // stays.
    for (const char* op : {"PutInstancePublicPorts", "CloseInstancePublicPorts"})
        peers_->lightsail().control(
            "POST", "/_control/fault",
            {{"operation", op}, {"code", "AccessDeniedException"}, {"message", "not allowed"}});
    const Outcome refused = run({"revoke", "bob@acme.example", "vpn-a"});
    EXPECT_EQ(refused.rc, 1);
    EXPECT_TRUE(refused.last().starts_with("Error: ")) << refused.out;
    // The record must outlast a refused change: without it the range would still admit Bob, but no
    // later revoke by e-mail could find it.
    EXPECT_EQ(record_ids(), (std::vector<std::string>{bob}));
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "192.0.2.3/32"}));
}

#ifndef _WIN32
namespace {

// The program running in the background, its output in files.
class Background {
public:
    // The child writes straight to the two files, so the test can read them while it runs. The
    // parent closes its own descriptors after the start, since only the child needs them.
    Background(const std::vector<std::string>& args, const fs::path& dir) : out_(dir / "out") {
        std::vector<std::string> argv = {program_under_test};
        argv.insert(argv.end(), args.begin(), args.end());
        int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int rc = platform::spawn_process(argv, out, err, true, pid_);
        ::close(out);
        ::close(err);
        // A failed start leaves -1, which the destructor takes as nothing to kill.
        if (rc != 0) pid_ = -1;
    }
    // A failed ASSERT leaves the test early, and a follow would run on after it. Killing ends it
    // and waiting reaps it; after a normal wait() pid_ is -1 and nothing is signalled.
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    std::string out() const { return read_text(out_); }
    // Until the output holds text, at most `within`.
    bool wait_for(const std::string& text, milliseconds within) const {
        // Searches all the output so far, not just what is new, so the text has to be unique to
        // the awaited event. The callers see to that by including the new address.
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (out().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }
    void signal(int sig) const { ::kill(pid_, sig); }
    // Returns the exit status, or 128 plus the signal number if a signal ended the process: an
    // unhandled SIGTERM (15) gives 143. Expecting 0 therefore proves that the program handled the
    // signal. An interrupted wait is repeated.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    fs::path out_;
    pid_t pid_ = -1;
};

// Moves on by one character after each match, so overlapping ones count too: "aa" occurs twice in
// "aaa".
int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// The address changes twice; the stop comes while the second change's write is under way, and
// waits for it.
TEST_F(CliTest, FollowReplacesTheAddressOnEachChangeAndStopsBetweenChanges) {
    // The order matters below: vpn-a is handled before vpn-b, so a line about vpn-b also means
    // that vpn-a is done.
    local({"vpn-a||Acme", "vpn-b||Acme"});
    peers_->set_instance("vpn-a", Cidrs{OTHER, "192.0.2.9/32"});
    peers_->set_instance("vpn-b", Cidrs{OTHER});
    registered(person("33333333-3333-4333-8333-333333333331", "vpn-a", "Me", "me@acme.example",
                      "192.0.2.9"));
    registered(person("33333333-3333-4333-8333-333333333332", "vpn-b", "Me", "me@acme.example",
                      "192.0.2.9"));
    const milliseconds within = milliseconds(3000) + test::slack(milliseconds(10000));
    // Declared before the Background that writes into it, so the process is gone before its folder
    // is removed.
    test::TempDir logs;
    Background follow({"follow"}, logs.path());
    // The first check puts the address on both.
    ASSERT_TRUE(follow.wait_for("✅ Connected: vpn-b (203.0.113.7)", within)) << follow.out();
    EXPECT_NE(follow.out().find("✅ Connected: vpn-a (203.0.113.7); replaced 192.0.2.9"),
              std::string::npos);
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "203.0.113.7/32"}));

    // A check that finds the same address sends only the lookup.
    peers_->reset();
    // With the suite's interval of one second this spans about two checks. Only one lookup is
    // demanded, so that a slow machine still passes.
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(peers_->lightsail().requests(), 0);
    EXPECT_EQ(peers_->dynamo().requests(), 0);
    EXPECT_GE(peers_->echo().requests(), 1);

    set_ip("198.51.100.20");
    ASSERT_TRUE(follow.wait_for("✅ Connected: vpn-b (198.51.100.20); replaced 203.0.113.7", within))
        << follow.out();
    // The address replaced is the one from the first check, so the follow must have carried its
    // own change forward.
    EXPECT_NE(follow.out().find("✅ Connected: vpn-a (198.51.100.20); replaced 203.0.113.7"),
              std::string::npos);
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "198.51.100.20/32"}));
    EXPECT_EQ(allow_list("vpn-b"), (Cidrs{OTHER, "198.51.100.20/32"}));

    // The second change: its write waits a moment at the stand-in, and the stop comes then.
    peers_->reset();
    // Stalling the write holds the program inside its update, which gives the signal below a
    // certain moment to arrive.
    peers_->lightsail().control("POST", "/_control/fault",
                                {{"operation", "PutInstancePublicPorts"}, {"stall", 1.0}});
    set_ip("198.51.100.21");
    const auto until = std::chrono::steady_clock::now() + within;
    // Looks for the write among the calls since the reset above; without that reset, one from the
    // change before would count.
    auto writing = [&] {
        for (const auto& op : peers_->lightsail_calls())
            if (op == "PutInstancePublicPorts") return true;
        return false;
    };
    while (!writing() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(10));
    // Asked again after the loop, because the loop also ends when the time is up.
    ASSERT_TRUE(writing());
    follow.signal(SIGTERM);
    EXPECT_EQ(follow.wait(), 0) << follow.out();
    // Read only after the process has ended, so the final lines are in the file.
    const std::string out = follow.out();
    // The change under way was finished; the next instance's was not begun.
    EXPECT_EQ(allow_list("vpn-a"), (Cidrs{OTHER, "198.51.100.21/32"}));
    // Still the address of the change before: the stop was seen between the two instances.
    EXPECT_EQ(allow_list("vpn-b"), (Cidrs{OTHER, "198.51.100.20/32"}));
    EXPECT_EQ(count_of(out, "✅ Connected: vpn-a (198.51.100.21)"), 1) << out;
    EXPECT_EQ(count_of(out, "vpn-b (198.51.100.21)"), 0) << out;
    EXPECT_TRUE(out.ends_with("Stopped following\n")) << out;
    expect_no_lease_held();
}

// SIGINT (Ctrl+C) while the follow only waits ends it at once.
TEST_F(CliTest, FollowEndsAtCtrlCWhileItWaits) {
    local({"vpn-a||Acme"});
    peers_->set_instance("vpn-a", Cidrs{OTHER});
    // Overrides the suite's one second, so after the first check the program has nothing to do but
    // wait for an hour. Ending within the limit below shows that the signal breaks that wait.
    test::ScopedEnv slow("ZOLT_FOLLOW_SECONDS", "3600");
    test::TempDir logs;
    Background follow({"follow", "vpn-a"}, logs.path());
    ASSERT_TRUE(follow.wait_for("✅ Connected: vpn-a (203.0.113.7)",
                                milliseconds(3000) + test::slack(milliseconds(10000))));
    const auto t0 = std::chrono::steady_clock::now();
    follow.signal(SIGINT);
    EXPECT_EQ(follow.wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, test::slack(milliseconds(2000)));
    EXPECT_TRUE(follow.out().ends_with("Stopped following\n")) << follow.out();
    expect_no_lease_held();
}

// Two machines (two data folders, two addresses) connect to one instance at the same moment:
// each replaces only its own old address, and everyone's new one is on the list.
TEST_F(CliTest, TwoConnectsAtOnceFromTwoDataFolders) {
    peers_->set_instance("vpn-a", Cidrs{OTHER, "192.0.2.1/32", "192.0.2.2/32"});
    test::Peer second_echo("echo_peer.py", {}, true, peers_->echo().tls_dir());
    second_echo.control("POST", "/_control/answer",
                        {{"status", 200}, {"body", json({{"ip", "198.51.100.30"}}).dump()}});
    // Each first read waits a little, so that both are inside their update together.
    peers_->lightsail().control(
        "POST", "/_control/fault",
        {{"operation", "GetInstancePortStates"}, {"stall", 0.3}, {"count", 2}});
    test::TempDir logs_a, logs_b;

    local({"vpn-a||Acme"});
    registered(person("44444444-4444-4444-8444-444444444441", "vpn-a", "Ann", "ann@acme.example",
                      "192.0.2.1"));
    // A process keeps the environment it was started with, so the folder and the service address
    // set further down reach only the second program.
    Background a({"connect", "vpn-a"}, logs_a.path());

    // Taking the folder out of data_ keeps it alive; otherwise use_data_folder would delete it
    // under the running program.
    const auto folder_a = std::move(data_);  // A runs on in it
    use_data_folder();
    local({"vpn-a||Acme"});
    registered(person("44444444-4444-4444-8444-444444444442", "vpn-a", "Ben", "ben@acme.example",
                      "192.0.2.2"));
    // Set only after the first program has started, so that one keeps asking the first service.
    test::ScopedEnv echo_b("ZOLT_PUBLIC_IP_URL", (second_echo.url() + "/").c_str());
    Background b({"connect", "vpn-a"}, logs_b.path());

    EXPECT_EQ(a.wait(), 0) << a.out();
    EXPECT_EQ(b.wait(), 0) << b.out();
    EXPECT_TRUE(a.out().ends_with("✅ Connected: vpn-a (203.0.113.7); replaced 192.0.2.1\n"))
        << a.out();
    EXPECT_TRUE(b.out().ends_with("✅ Connected: vpn-a (198.51.100.30); replaced 192.0.2.2\n"))
        << b.out();
    Cidrs rule = allow_list("vpn-a");
    std::sort(rule.begin(), rule.end());
    // If one program had written over the other's change, a new address would be missing here or
    // an old one would be back.
    EXPECT_EQ(rule, (Cidrs{"198.51.100.30/32", OTHER, "203.0.113.7/32"}));
    expect_no_lease_held();
}
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already taken its own options out of argv, so the program's path is
    // argv[1] wherever they stood.
    if (argc < 2) {
        std::fprintf(stderr, "usage: cli_test PROGRAM [gtest options]\n");
        return 2;
    }
    program_under_test = argv[1];
    return RUN_ALL_TESTS();
}
