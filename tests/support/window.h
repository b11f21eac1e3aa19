// The main window around the presses of widget tests: opened as start-up opens it, the Add
// entries typed, the status line read.
#pragma once

#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStringList>
#include <QTest>

#include "app/details_dialog.h"
#include "app/program.h"
#include "app/startup.h"
#include "app/status_line.h"
#include "app/table_click.h"
#include "app/window.h"
#include "firewall/audit_view.h"
#include "support/actions.h"
#include "support/program.h"

namespace zolt::test {

// The window the test opened.
inline MainWindow& window() {
    if (!window_slot()) throw std::logic_error("the test has no window open");
    return *window_slot();
}
inline const Widgets& ui() { return window().widgets(); }
inline StatusLine& status() { return window().status(); }
inline const AuditWidgets& audit_ui() { return window().audit().widgets(); }
inline const DetailsWidgets& details_ui() { return window().details().widgets(); }
inline bool action_running() { return window_slot() && window_slot()->action_running(); }

// The window with the test's current Program, built but not filled or shown.
inline MainWindow& build_main_window() {
    window_slot() = std::make_unique<MainWindow>(current_program());
    return *window_slot();
}

// The window as start-up opens it, not shown yet.
inline MainWindow& open_window(Program& program) {
    window_slot().reset();
    current_program() = &program;
    window_slot() = zolt::open_main_window(program);
    return *window_slot();
}

// Waits for a running action, then destroys the window.
inline void destroy_main_window() { window_slot().reset(); }

// Opens the window with `program` as start-up does, shows it and lets the start-up refresh end.
// False, and the test fails, when the window is not exposed or the refresh does not end.
inline bool show_main_window(Program& program) {
    open_window(program);
    ui().root->show();
    if (!QTest::qWaitForWindowExposed(ui().root)) {
        QTest::qFail("the window was not exposed", __FILE__, __LINE__);
        return false;
    }
    return wait_for_actions();
}

// Types the five Add entries: instance, company, staff name, e-mail and country.
inline void fill_add_entries(const QStringList& values) {
    QLineEdit* entries[] = {ui().instance_entry, ui().company_entry, ui().staff_entry,
                            ui().email_entry, ui().country_entry};
    for (int i = 0; i < 5; ++i) entries[i]->setText(values.value(i));
}

// The colour of the status line's text.
inline QColor message_colour() { return ui().message_label->palette().color(QPalette::WindowText); }

// True when the status line starts with `prefix`; else the test fails, naming the line.
inline bool message_starts_with(const QString& prefix) {
    const QString text = ui().message_label->text();
    return QTest::qVerify(text.startsWith(prefix), "the status line's start", qPrintable(text),
                          __FILE__, __LINE__);
}

}  // namespace zolt::test
