#include "app/startup.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <string_view>

#include "app/diagnostics.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/window.h"
#include "platform/platform.h"

namespace zolt {

std::unique_ptr<MainWindow> open_main_window(Program& program) {
    auto window = std::make_unique<MainWindow>(&program);
    window->open();
    return window;
}

int run_program(int argc, char** argv) {
    // The one argument read: "--version" prints the version and ends; others change nothing.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--version") {
            print_line("ZOLT IP Whitelist " + program_version());
            return 0;
        }
    Program program(settings_of_this_run());
    const Settings& settings = program.settings;
    if (!make_app_folder(settings)) return 1;

    // Qt sees only the program name.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    std::unique_ptr<MainWindow> window = open_main_window(program);
    window->widgets().root->show();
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
    window.reset();
    return rc;
}

}  // namespace zolt
