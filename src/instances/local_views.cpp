#include "instances/local_views.h"

#include <QComboBox>
#include <algorithm>

#include "app/diagnostics.h"
#include "app/program.h"
#include "app/row_table_model.h"
#include "app/window.h"
#include "instances/instance_list.h"

namespace zolt {

namespace {

QString display_form(const std::string& key) {
    auto [server, company] = split_instance_key(key);
    return QString::fromStdString(server + "||" + company);
}

}  // namespace

void populate_instance_dropdown() {
    QStringList choices;
    for (const auto& key : load_instances(program().settings.INSTANCE_FILE))
        choices << display_form(key);
    ui.instance_menu->clear();
    // Only while the list is empty: with a placeholder set, an added item is not selected.
    ui.instance_menu->setPlaceholderText(choices.isEmpty() ? "Add an instance first" : "");
    ui.instance_menu->addItems(choices);
    // After every rebuild the first instance is selected, whatever was chosen before.
    ui.instance_menu->setCurrentIndex(choices.isEmpty() ? -1 : 0);
}

void update_local_table() {
    ui.local_model->clear_rows();
    std::vector<TableRow> rows;
    for (const auto& key : load_instances(program().settings.INSTANCE_FILE)) {
        auto [server, company] = split_instance_key(key);
        rows.push_back({{server, company, "Delete"}, {key}});
    }
    ui.local_model->append_rows(std::move(rows));
}

void on_local_table_click(const TableClick& event) {
    CellHit hit = identify_cell(event);
    if (hit.row < 0 || hit.column != 3) return;
    delete_local_instance(ui.local_model->hidden(hit.row).value(0));
}

void delete_local_instance(const QString& record_id) {
    const std::string key = record_id.toStdString();
    try {
        auto data = load_instances(program().settings.INSTANCE_FILE);
        auto it = std::find(data.begin(), data.end(), key);
        if (it == data.end()) return;
        data.erase(it);
        save_instances(program().settings.INSTANCE_FILE, data);
        populate_instance_dropdown();
        update_local_table();
        show_message("⛔ Deleted local instance: " + record_id, "red");
    } catch (const std::exception& e) {
        print_line(std::string("Error deleting local instance: ") + e.what());
        show_message(QString("Error: ") + QString::fromUtf8(e.what()), "red");
    }
}

}  // namespace zolt
