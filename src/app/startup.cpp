#include "app/startup.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <string_view>

#include "app/diagnostics.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/credentials.h"
#include "aws/dynamodb.h"
#include "firewall/audit_view.h"
#include "firewall/connect_action.h"
#include "instances/instance_list.h"
#include "instances/local_views.h"
#include "platform/platform.h"
#include "register/add_action.h"
#include "register/records.h"
#include "register/users_view.h"

namespace zolt {

namespace {

// The window's events: three buttons, two table clicks (the status line's timer is its own; the
// audit dialog binds its own).
void bind_handlers() {
    QObject::connect(ui.add_button, &QPushButton::clicked, [] { add_instance(); });
    QObject::connect(ui.connect_btn, &QPushButton::clicked, [] { replace_ip_public_ports(); });
    QObject::connect(ui.audit_btn, &QPushButton::clicked, [] { audit_allow_list(); });
    bind_table_click(ui.local_table, on_local_table_click);
    bind_table_click(ui.all_users_table, on_all_users_table_click);
}

// What would make every AWS call fail, found before any is made: a malformed region, or no
// credentials anywhere. Shown on the status line; true when there is such a problem.
bool show_startup_problem() {
    const Settings& settings = program().settings;
    if (auto problem = region_problem(settings)) {
        print_line("Error at start-up: " + *problem);
        FailureDetails details;
        details.action = action_title("start-up");
        show_failure("Error: " + QString::fromStdString(*problem), details);
        return true;
    }
    if (auto missing = aws::missing_credentials(settings.client_config())) {
        const QString text =
            "No AWS credentials: see \"Use it with your AWS account\" in the README";
        print_line(text.toStdString() + "; " + missing->what());
        FailureDetails details;
        details.action = action_title("start-up");
        details.cause = missing->what();  // the places tried, for whoever sets the account up
        show_failure(text, details);
        return true;
    }
    return false;
}

}  // namespace

void open_main_window(Program& program) {
    set_program(&program);
    install_mfa_prompt();
    build_main_window();
    bind_handlers();
    // Once per window: an unreadable list is set aside here, so the views below read it empty.
    program.instance_list_problem = open_instance_list(program.settings.INSTANCE_FILE).problem;
    populate_instance_dropdown();
    update_local_table();
    // Nothing to read the register with: the first failure a person meets says what to do.
    if (!show_startup_problem()) update_all_users_table();
}

int run_program(int argc, char** argv) {
    // The one argument read: "--version" prints the version and ends; others change nothing.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            print_line("ZOLT IP Whitelist " + program_version());
            return 0;
        }
    std::filesystem::path env_file = resource_path(".env");
    print_line("Loading .env from: " + platform::path_text(env_file));
    load_dotenv(env_file);
    Program program(read_settings());
    const Settings& settings = program.settings;

    try {
        create_app_folder(settings);
    } catch (const std::exception& e) {
        print_error_line("Cannot create the data folder " +
                         platform::path_text(settings.APP_FOLDER) + ": " + e.what());
        return 1;
    }

    // Qt sees only the program name.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    open_main_window(program);
    ui.root->show();
    // For the start-up benchmark and tests (set only in test builds): report when the window
    // is shown, then quit.
    if (settings.shown_report_t0_ns) {
        QTimer::singleShot(
            0, &app, [t0 = *settings.shown_report_t0_ns, quit = settings.quit_after_shown] {
                auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
                print_line("window shown after " + std::to_string((now - t0) / 1000) + " us");
                if (quit) QApplication::quit();
            });
    }
    int rc = app.exec();
    destroy_main_window();
    set_program(nullptr);
    return rc;
}

}  // namespace zolt
