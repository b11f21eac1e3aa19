#include "app/startup.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "app/settings.h"
#include "app/window.h"

namespace zolt {

int run_program(int argc, char** argv) {
    std::filesystem::path env_file = resource_path(".env");
    std::cout << "Loading .env from: " << env_file.string() << std::endl;
    load_dotenv(env_file);
    settings = read_settings();

    try {
        create_app_folder(settings);
    } catch (const std::exception& e) {
        std::cerr << "Cannot create the data folder " << settings.APP_FOLDER.string() << ": "
                  << e.what() << std::endl;
        return 1;
    }

    // The program reads no arguments of its own; Qt sees only the program name.
    int qt_argc = argc > 0 ? 1 : 0;
    QApplication app(qt_argc, argv);
    build_main_window();
    ui.root->show();
#ifdef ZOLT_TEST_HOOKS
    // For the start-up benchmark and tests: report when the window is shown, then quit.
    if (const char* t0 = std::getenv("ZOLT_EXEC_T0_NS")) {
        QTimer::singleShot(0, &app, [t0] {
            auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
            std::cout << "window shown after " << (now - std::atoll(t0)) / 1000 << " us"
                      << std::endl;
            if (std::getenv("ZOLT_QUIT_AFTER_SHOWN")) QApplication::quit();
        });
    }
#endif
    int rc = app.exec();
    destroy_main_window();
    return rc;
}

}  // namespace zolt
