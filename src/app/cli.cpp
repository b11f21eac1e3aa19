/*
 * Runs the commands without a window: arguments are checked first, then instance names are
 * resolved against the local list, and only then is a command function called. run_command()
 * decides whether argv names a command at all, and run() does the rest in a fixed order: parse,
 * stop request, console sink, Program, names, region and credentials, dispatch. Wrong usage
 * travels as a UsageError to run(), which turns it into status 2 before a command function starts.
 * Results of status and audit go through emit(), and other lines through the console functions.
 */
#include "app/cli.h"

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/diagnostics.h"
#include "app/program.h"
#include "app/settings.h"
#include "aws/cancel.h"
#include "aws/credentials.h"
#include "aws/lightsail.h"
#include "aws/text.h"
#include "firewall/allow_list.h"
#include "firewall/audit.h"
#include "firewall/follow.h"
#include "firewall/public_ip.h"
#include "instances/instance_list.h"
#include "instances/registrations.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "register/claims.h"
#include "register/ownership.h"
#include "register/records.h"

namespace zolt {

namespace {

// Fixed text: the default of 300 seconds and the list of commands are not taken from Settings or
// is_command(), so a change there has to be repeated here.
constexpr std::string_view HELP = R"(Usage: zolt COMMAND [ARGUMENTS]
Without a command the window opens. On Windows the commands run in zolt-cli.exe.

  zolt connect INSTANCE          Connect & Replace IP: this machine's public address on the
                                 allow-list of INSTANCE, in place of the one it had before
  zolt status                    one line per local instance: SERVER, COMPANY, whether port 443
                                 admits this machine now (admitted or not admitted), the address
  zolt audit INSTANCE --csv      the audit of the allow-list of INSTANCE, as CSV
  zolt revoke EMAIL [INSTANCE]   Revoke every record with this e-mail (only on INSTANCE when
                                 given), one line per record
  zolt follow [INSTANCE...]      keeps running: checks the address every ZOLT_FOLLOW_SECONDS
                                 (default 300) and replaces it on each INSTANCE (default: every
                                 local instance) when it changes; Ctrl+C or SIGTERM ends it
  zolt --version                 the version
  zolt --help                    this text

INSTANCE is a server name from the local instance list (or its whole key, SERVER||COMPANY).
Exit status: 0 done, 1 failed, 2 a usage error (nothing was sent).
)";

// How usage errors name the program: zolt, or zolt-cli on Windows.
const char* program_name = "zolt";

// Not derived from std::exception, so handlers for service failures let it pass; run() catches it
// by its own type.
struct UsageError {
    std::string text;
};

// Data (status lines, CSV) on standard output, whole lines; the console lines then go to the
// error stream.
void emit(std::string_view text) {
    // Writes to std::cout directly and not through print_line(), so the sink that run() sets for
    // status and audit does not divert the data.
    std::cout << text;
    std::cout.flush();
}

// The local list as the instances a usage error names.
std::string known_instances(const std::vector<std::string>& keys,
                            const std::filesystem::path& file) {
    if (keys.empty())
        return "the local instance list (" + platform::path_text(file) +
               ") is empty: add an instance in the window first";
    return "the local instances are: " + joined(server_names(keys), ", ");
}

// The local key that name names: its server name, or the whole key.
std::string find_key(const std::vector<std::string>& keys, const std::string& name,
                     const std::filesystem::path& file) {
    // A whole key is tried over the entire list before server names. With the keys web||A and
    // web||B, "web||B" returns the second at once, while "web" finds both and ends in the usage
    // error that lists them.
    std::vector<std::string> found;
    for (const auto& key : keys)
        if (key == name) return key;
    for (const auto& key : keys)
        if (split_instance_key(key).first == name) found.push_back(key);
    if (found.size() == 1) return found.front();
    if (found.empty())
        throw UsageError{"no local instance \"" + name + "\"; " + known_instances(keys, file)};
    throw UsageError{"\"" + name + "\" is the server of several local instances (" +
                     joined(found, ", ") + "); give the whole key"};
}

// What would make every AWS call fail, found before any is made (as the window does at start):
// the failure's console line and the status text, or nothing.
bool startup_problem(const Settings& settings) {
    // The region comes first, so when both checks would fail only the region is reported. True
    // means the lines are already printed and the caller just has to stop.
    if (auto problem = region_problem(settings)) {
        print_line("Error at start-up: " + *problem);
        print_line("Error: " + *problem);
        return true;
    }
    if (auto missing = aws::missing_credentials(settings.client_config())) {
        const std::string text =
            "No AWS credentials: see \"Use it with your AWS account\" in the README";
        print_line(text + "; " + missing->what());
        print_line(text);
        return true;
    }
    return false;
}

// The address lookup of an action; a failure is reported as the window reports it.
std::optional<std::string> lookup(const Program& program, const char* context) {
    // An empty result means that the failure has been printed, so callers need not report it
    // again.
    try {
        return fetch_public_ip(program.lookup_config());
    } catch (const std::exception& e) {
        print_failure(context, e);
        print_line(std::string("Error: ") + e.what());
        return std::nullopt;
    }
}

// Connect & Replace IP of key with ip, its last line the window's status text.
// The address comes from `address`, which may wait for a lookup started before.
bool connect_key(Program& program, const std::string& key,
                 const std::function<std::string()>& address) {
    // The address function is passed on uncalled, so a lookup failure it throws can surface inside
    // this try and be reported like a service failure, with false as the result.
    try {
        aws::LightsailClient client(program.client_config());
        UpdateOptions options;
        options.table = &program.table;
        options.give_back_later = true;  // when `result` goes, after its text
        // No question can be asked: a ::/0 on the rule stays, and the text says so.
        const ConnectOutcome result = connect_replacing(
            client, &program.table, registrations_file(program.settings.INSTANCE_FILE), key,
            address, options);
        print_line(result.text);
        return true;
    } catch (const std::exception& e) {
        print_failure("Error in replace_ip_public_ports:", e);
        print_line(std::string("Error: ") + e.what());
        return false;
    }
}

int connect_command(Program& program, const std::string& key) {
    // Looked up while the lease is taken; its failure is reported as the lookup's own.
    std::string ip;
    // The task writes ip by reference, so ip is declared first and destroyed last, and it is read
    // only after join(). The configuration is computed here, when the capture is made, so the task
    // itself does not touch program.
    aws::Beside lookup([&ip, config = program.lookup_config()] { ip = fetch_public_ip(config); });
    const bool done = connect_key(program, key, [&] {
        lookup.join();
        return ip;
    });
    return done ? EXIT_DONE : EXIT_FAILED;
}

int status_command(Program& program, const std::vector<std::string>& keys) {
    if (keys.empty()) return EXIT_DONE;  // no line to write, nothing to ask
    // A failed lookup does not end the command: each key still gets its line, with "unknown" and
    // an empty address, and the exit status becomes 1.
    const std::optional<std::string> ip = lookup(program, "Error in status:");
    bool answered = ip.has_value();
    std::map<std::string, std::optional<bool>> admits;  // per server
    aws::LightsailClient client(program.client_config());
    for (const auto& key : keys) {
        const auto [server, company] = split_instance_key(key);
        // A reference into the map, so an answer is kept for later keys of the same server. With
        // web||A and web||B the first asks the service and the second reuses its answer; after a
        // failure the entry stays unset and the second asks again.
        std::optional<bool>& admitted = admits[server];
        if (ip && !admitted) {
            try {
                const nlohmann::json states = client.get_instance_port_states(server);
                // The address counts as admitted if the rule lists it as a single-address /32, or
                // if still_reachable() returns anything for it, so a missing /32 alone does not
                // mean "not admitted".
                admitted = rule_has(rule_of_port_states(states), *ip + "/32") ||
                           !still_reachable(states, *ip).empty();
            } catch (const std::exception& e) {
                print_failure("Error in status:", e);
                answered = false;
            }
        }
        // An unset value is not the same as false: it stands for no address or a failed call, and
        // must not be shown as "not admitted".
        const char* shown = !admitted ? "unknown" : *admitted ? "admitted" : "not admitted";
        emit(server + "\t" + company + "\t" + shown + "\t" + ip.value_or("") + "\n");
    }
    return answered ? EXIT_DONE : EXIT_FAILED;
}

int audit_command(Program& program, const std::string& server) {
    PortRule rule;
    std::vector<VpnUserRecord> records;
    // The rule and the records are both needed, so if either read fails no CSV is written, not
    // even its beginning.
    try {
        aws::LightsailClient client(program.client_config());
        rule = read_rule(client, server);
        records = program.table.read_all_records();
    } catch (const std::exception& e) {
        print_failure("Error in audit_allow_list:", e);
        print_line(std::string("Error: ") + e.what());
        return EXIT_FAILED;
    }
    // As in the window, the address only adds "this machine".
    std::string my_ip;
    // A failure here leaves my_ip empty and the audit goes on, still ending with status 0.
    try {
        my_ip = fetch_public_ip(program.lookup_config());
    } catch (const std::exception& e) {
        print_line("Audit of " + server + " without this machine's address: " + e.what());
        print_trace("audit_allow_list", e);
    }
    emit(audit_csv(
        audit_rows(rule, records, server, my_ip, unix_seconds_now(), program.settings.stale_days)));
    return EXIT_DONE;
}

int revoke_command(Program& program, const std::vector<std::string>& keys, const std::string& email,
                   const std::optional<std::string>& server) {
    // The records the window's users view shows: those of the local instances.
    std::vector<std::string> scope;
    // Without a server every local key is in scope; with one, the keys of other servers drop out.
    for (const auto& key : keys)
        if (!server || split_instance_key(key).first == *server) scope.push_back(key);
    const std::set<InstancePair> pairs = local_pairs(scope);
    std::vector<VpnUserRecord> records;
    try {
        records = program.table.read_all_records(&pairs);
    } catch (const std::exception& e) {
        print_failure("Error scanning DynamoDB:", e);
        print_line(std::string("Error reading DynamoDB: ") + e.what());
        return EXIT_FAILED;
    }
    // The given e-mail and each record's are trimmed and lowered alike, so letter case and
    // surrounding blanks make no difference.
    const std::string wanted = lower(std::string(trim(email)));
    // A record that cannot be revoked does not stop the loop. With three matches and two deletions
    // the command ends with status 1, since the two counts differ.
    int matched = 0, revoked = 0;
    for (const auto& r : sort_records(std::move(records))) {
        if (lower(std::string(trim(r.userEmail))) != wanted) continue;
        ++matched;
        aws::LightsailClient client(program.client_config());
        const RevokeOwnedOutcome result =
            revoke_owned(client, program.table, r.id, r.server, shown_ip(r), {}, true);
        if (result.deleted) {
            ++revoked;
            print_line(result.text);
        } else {
            print_line("Error: " + result.text);  // its console lines are printed already
        }
    }
    // Finding nothing is a failure, so a script can notice a mistyped e-mail by the exit status.
    if (matched == 0) {
        print_line("No record with the e-mail " + email +
                   (server ? " on " + *server : std::string(" on the local instances")));
        return EXIT_FAILED;
    }
    return revoked == matched ? EXIT_DONE : EXIT_FAILED;
}

int follow_command(Program& program, const std::vector<std::string>& keys, FollowStop& stop) {
    const int seconds = program.settings.follow_seconds;
    print_line("Following this machine's address on " + joined(server_names(keys), ", ") +
               ": checking it every " + std::to_string(seconds) + " s");
    Follow follow(keys, std::chrono::seconds(seconds));
    // Each check looks the address up through the first callback, and the second applies it to one
    // key. The address is known by then, so the function given to connect_key() just returns it.
    // The callbacks hold references to locals, which live until run_follow() returns.
    run_follow(
        follow, [&program] { return lookup(program, "Error in follow:"); },
        [&program](const std::string& key, const std::string& ip) {
            return connect_key(program, key, [&ip] { return ip; });
        },
        stop,
        [&follow](const FollowCheck& check) {
            // The ordinary wait is not announced. With an interval of 300 s a wait of 300 prints
            // nothing, and one of 600 prints "Trying again in 600 s".
            if (check.wait > follow.interval())
                print_line(
                    "Trying again in " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::seconds>(check.wait).count()) +
                    " s");
        });
    print_line("Stopped following");
    return EXIT_DONE;
}

bool is_command(std::string_view word) {
    // parse() and run() both treat a word without a branch of its own as follow, so a command
    // added here needs a branch in each of them.
    for (std::string_view c : {"connect", "status", "audit", "revoke", "follow"})
        if (word == c) return true;
    return false;
}

// The command's arguments, checked before anything is read or sent.
struct Invocation {
    std::string word;
    std::vector<std::string> names;  // INSTANCE arguments
    std::string email;
};

Invocation parse(int argc, char** argv) {
    Invocation in;
    // Relies on argc being at least 2, which run_command() has checked.
    in.word = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (!is_command(in.word)) throw UsageError{"unknown command \"" + in.word + "\""};
    // Both bounds are inclusive, and args is counted as it stands at the call, so options must be
    // taken out before it.
    auto count = [&](std::size_t low, std::size_t high, const char* form) {
        if (args.size() < low || args.size() > high)
            throw UsageError{std::string(args.size() < low ? "missing" : "too many") +
                             " arguments; usage: zolt " + form};
    };
    if (in.word == "connect") {
        count(1, 1, "connect INSTANCE");
        in.names = args;
    } else if (in.word == "status") {
        count(0, 0, "status");
    } else if (in.word == "audit") {
        // Removed before the count, so --csv may stand before or after INSTANCE: "audit web --csv"
        // and "audit --csv web" both leave one argument.
        const bool csv = std::erase(args, "--csv") > 0;
        count(1, 1, "audit INSTANCE --csv");
        if (!csv) throw UsageError{"the audit is written as CSV only: add --csv"};
        in.names = args;
    } else if (in.word == "revoke") {
        count(1, 2, "revoke EMAIL [INSTANCE]");
        in.email = args[0];
        // The comparison in revoke_command() trims both sides, so a blank e-mail would match every
        // record in scope whose own e-mail is blank.
        if (trim(in.email).empty()) throw UsageError{"the e-mail is empty"};
        in.names.assign(args.begin() + 1, args.end());
    } else {
        // Only follow gets here; it takes any number of names, and none stands for all local
        // instances.
        in.names = args;
    }
    // By now --csv is gone, so a name that begins with a dash is reported as an unknown option and
    // not as an unknown instance.
    for (const auto& name : in.names)
        if (name.starts_with("-")) throw UsageError{"unknown option \"" + name + "\""};
    return in;
}

int usage_error(const std::string& word, const std::string& text) {
    const std::string name = program_name;
    // An empty word leaves just the program's name in front, as for an unknown command; otherwise
    // the line begins like "zolt connect: ".
    print_error_line(name + (word.empty() ? "" : " " + word) + ": " + text);
    print_error_line("Run \"" + name + " --help\" for the commands.");
    return EXIT_USAGE;
}

int run(int argc, char** argv) {
    Invocation in;
    try {
        in = parse(argc, argv);
    } catch (const UsageError& e) {
        // parse() threw before in was assigned, so the word is taken from argv again, and named
        // only if it is a command.
        return usage_error(is_command(argv[1]) ? argv[1] : "", e.text);
    }
    // Before any other thread starts: a stop then only ends the follow between two changes.
    FollowStop stop;
    if (in.word == "follow") platform::on_stop_request([&stop] { stop.request(); });
    // Status and the audit write data on standard output; their console lines go with the
    // details.
    if (in.word == "status" || in.word == "audit")
        set_console_sink({[](std::string_view text) { std::cerr << text << std::flush; }, {}});

    // Built after the sink is in place, so for status and audit console lines printed from here on
    // already go to the error stream.
    Program program(settings_of_this_run());
    const Settings& settings = program.settings;
    if (!make_app_folder(settings)) return EXIT_FAILED;

    const std::vector<std::string> keys = open_instance_list(settings.INSTANCE_FILE).keys;
    std::vector<std::string> chosen;
    try {
        for (const auto& name : in.names)
            chosen.push_back(find_key(keys, name, settings.INSTANCE_FILE));
        // An empty local list is a usage error here because there is nothing to follow, whereas
        // status ends with 0 in that case.
        if (in.word == "follow" && in.names.empty()) {
            if (keys.empty()) throw UsageError{known_instances(keys, settings.INSTANCE_FILE)};
            chosen = keys;
        }
    } catch (const UsageError& e) {
        return usage_error(in.word, e.text);
    }
    // Comes after the names are resolved, so a wrong name gives status 2 even when credentials are
    // missing.
    if (startup_problem(settings)) return EXIT_FAILED;

    // connect and audit have exactly one entry in chosen: parse() demands one name, and find_key()
    // returns a key or throws.
    if (in.word == "connect") return connect_command(program, chosen.front());
    if (in.word == "status") return status_command(program, keys);
    if (in.word == "audit") return audit_command(program, split_instance_key(chosen.front()).first);
    // An empty chosen means that no INSTANCE was given, and the missing server widens the search
    // to all local instances.
    if (in.word == "revoke")
        return revoke_command(program, keys, in.email,
                              chosen.empty()
                                  ? std::nullopt
                                  : std::optional(split_instance_key(chosen.front()).first));
    return follow_command(program, chosen, stop);
}

}  // namespace

std::optional<int> run_command(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view word = argv[1];
    // Tested before the general dash check below, which would otherwise hand --help to the window.
    if (word == "--help" || word == "-h") {
        emit(HELP);
        return EXIT_DONE;
    }
    // An option (--version, or one this program does not know) leaves the window to start.
    if (word.empty() || word.starts_with("-")) return std::nullopt;
    return run(argc, argv);
}

int run_console_program(int argc, char** argv) {
    // Set before run_command(), so that usage errors found there already carry this name.
    program_name = "zolt-cli";
    if (auto rc = run_command(argc, argv)) return *rc;
    // Reached with no argument, an empty first word or a leading option. --version is accepted in
    // any position after that, not just the first.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            print_line("ZOLT IP Whitelist " + program_version());
            return EXIT_DONE;
        }
    print_error_line(argc < 2 ? "zolt-cli: a command is needed (the window is zolt.exe)"
                              : "zolt-cli: unknown option \"" + std::string(argv[1]) + "\"");
    print_error_line("Run \"zolt-cli --help\" for the commands.");
    return EXIT_USAGE;
}

}  // namespace zolt
