#include "instances/local_views.h"

#include <QComboBox>
#include <algorithm>

#include "app/action_context.h"
#include "app/program.h"
#include "app/status_line.h"
#include "app/table_click.h"
#include "app/window.h"
#include "instances/instance_list.h"
#include "register/users_view.h"

namespace zolt {

namespace {

QString display_form(const std::string& key) {
    auto [server, company] = split_instance_key(key);
    return QString::fromStdString(server + "||" + company);
}

}  // namespace

TableRow local_row(const std::string& key) {
    auto [server, company] = split_instance_key(key);
    std::vector<std::string> cells(std::size(LOCAL_COLUMNS));
    cells[column(LocalColumn::instance)] = std::move(server);
    cells[column(LocalColumn::company)] = std::move(company);
    cells[column(LocalColumn::action)] = "Delete";
    return {std::move(cells), {key}};
}

void populate_instance_dropdown(MainWindow& window) {
    QStringList choices;
    for (const auto& key : load_instances(window.program().settings.INSTANCE_FILE))
        choices << display_form(key);
    QComboBox* menu = window.widgets().instance_menu;
    menu->clear();
    // Only while the list is empty: with a placeholder set, an added item is not selected.
    menu->setPlaceholderText(choices.isEmpty() ? "Add an instance first" : "");
    menu->addItems(choices);
    // After every rebuild the first instance is selected, whatever was chosen before.
    menu->setCurrentIndex(choices.isEmpty() ? -1 : 0);
}

void update_local_table(MainWindow& window) {
    RowTableModel* model = window.widgets().local_model;
    model->clear_rows();
    std::vector<TableRow> rows;
    for (const auto& key : load_instances(window.program().settings.INSTANCE_FILE))
        rows.push_back(local_row(key));
    model->append_rows(std::move(rows));
}

void on_local_table_click(MainWindow& window, const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (!hit.in(column(LocalColumn::action))) return;
    delete_local_instance(window, window.widgets().local_model->hidden(hit.row).value(0));
}

void delete_local_instance(MainWindow& window, const QString& record_id) {
    const std::string key = record_id.toStdString();
    const auto& file = window.program().settings.INSTANCE_FILE;
    try {
        auto data = load_instances(file);
        auto it = std::find(data.begin(), data.end(), key);
        if (it == data.end()) return;
        data.erase(it);
        save_instances(file, data);
        populate_instance_dropdown(window);
        update_local_table(window);
        keep_local_users(window);
        window.status().show_message("⛔ Deleted local instance: " + record_id, Tone::removal);
    } catch (const std::exception& e) {
        // On the event thread, through the same context as every action's failure.
        report_failure(window.context(), "Error deleting local instance:", e);
    }
}

}  // namespace zolt
