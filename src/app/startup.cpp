#include "app/startup.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <chrono>

#include "app/diagnostics.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/window.h"
#include "aws/dynamodb.h"
#include "firewall/audit_view.h"
#include "firewall/connect_action.h"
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

}  // namespace

void open_main_window(Program& program) {
    set_program(&program);
    install_mfa_prompt();
    build_main_window();
    bind_handlers();
    populate_instance_dropdown();
    update_local_table();
    update_all_users_table();
}

int run_program(int argc, char** argv) {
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

    // The program reads no arguments of its own; Qt sees only the program name.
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
