#include "instances/local_views.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableView>
#include <QtTest>
#include <csignal>
#include <fstream>
#include <sstream>

#include "app/program.h"
#include "app/row_table_model.h"
#include "app/window.h"
#include "instances/instance_list.h"
#include "support/mouse.h"
#include "support/peer.h"
#include "support/table.h"
#include "support/window.h"

using namespace zolt;

namespace {

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

QStringList choices() {
    QStringList out;
    for (int i = 0; i < test::ui().instance_menu->count(); ++i)
        out << test::ui().instance_menu->itemText(i);
    return out;
}

QPoint cell_centre(int row, int col) {
    auto* t = test::ui().local_table;
    return t->visualRect(t->model()->index(row, col)).center();
}

void click_local(QPoint at, bool on_heading = false) {
    auto* t = test::ui().local_table;
    test::click_at(on_heading ? t->horizontalHeader()->viewport() : t->viewport(), at);
}

}  // namespace

class LocalViewsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<test::TempDir> dir_;
    std::unique_ptr<Program> program_;

    void refresh() {
        populate_instance_dropdown(test::window());
        update_local_table(test::window());
    }

private slots:
    void init() {
        dir_ = std::make_unique<test::TempDir>();
        Settings own;
        own.APP_FOLDER = dir_->path();
        own.INSTANCE_FILE = own.APP_FOLDER / "instances.json";
        program_ = std::make_unique<Program>(own);
        test::set_program(program_.get());
        test::build_main_window().bind_handlers();
        test::ui().root->show();
        QVERIFY(QTest::qWaitForWindowExposed(test::ui().root));
    }
    void cleanup() {
        test::destroy_main_window();
        test::set_program(nullptr);
        program_.reset();
        dir_.reset();
    }

    void missing_file_gives_empty_views() {
        refresh();
        QCOMPARE(test::ui().instance_menu->count(), 0);
        QCOMPARE(test::window().instance_var(), QString());
        QCOMPARE(test::ui().local_model->rowCount(), 0);
    }

    void keys_show_in_both_views() {
        save_instances(test::program().settings.INSTANCE_FILE,
                       {"vpn-a||Acme", "srv", "vpn-b||Co||x"});
        refresh();
        QCOMPARE(choices(), (QStringList{"vpn-a||Acme", "srv||", "vpn-b||Co||x"}));
        QCOMPARE(test::window().instance_var(), QString("vpn-a||Acme"));
        QCOMPARE(test::ui().local_model->rowCount(), 3);
        QCOMPARE(test::shown_row(test::ui().local_model, 1), (QStringList{"srv", "", "Delete"}));
        QCOMPARE(test::ui().local_model->hidden(1), QStringList{"srv"});
        QCOMPARE(test::shown_row(test::ui().local_model, 2),
                 (QStringList{"vpn-b", "Co||x", "Delete"}));
    }

    void only_the_action_cell_deletes() {
        save_instances(test::program().settings.INSTANCE_FILE, {"vpn-a||Acme", "srv"});
        refresh();
        const std::string before = file_text(test::program().settings.INSTANCE_FILE);
        click_local(cell_centre(0, 0));
        click_local(cell_centre(0, 1));
        click_local(QPoint(20, 5), true);
        click_local(QPoint(
            20,
            test::ui().local_table->visualRect(test::ui().local_model->index(1, 0)).bottom() + 8));
        QCOMPARE(file_text(test::program().settings.INSTANCE_FILE), before);
        QCOMPARE(test::ui().message_label->text(), QString());

        click_local(cell_centre(1, 2));  // 'srv', a key without a company
        QCOMPARE(load_instances(test::program().settings.INSTANCE_FILE),
                 std::vector<std::string>{"vpn-a||Acme"});
        QCOMPARE(test::ui().message_label->text(), QString("⛔ Deleted local instance: srv"));
        QCOMPARE(test::ui().message_label->palette().color(QPalette::WindowText), QColor("red"));
        QCOMPARE(test::ui().local_model->rowCount(), 1);
    }

    void deleting_the_selection_selects_the_first_left() {
        save_instances(test::program().settings.INSTANCE_FILE, {"a||1", "b||2", "c||3"});
        refresh();
        test::ui().instance_menu->setCurrentIndex(1);
        delete_local_instance(test::window(), "b||2");
        QCOMPARE(test::window().instance_var(), QString("a||1"));
        delete_local_instance(test::window(), "a||1");
        delete_local_instance(test::window(), "c||3");
        QCOMPARE(test::window().instance_var(), QString());
        QCOMPARE(file_text(test::program().settings.INSTANCE_FILE), std::string("[]"));
    }

    void key_gone_meanwhile_does_nothing() {
        save_instances(test::program().settings.INSTANCE_FILE, {"a||1"});
        refresh();
        save_instances(test::program().settings.INSTANCE_FILE, {});  // emptied by another program
        click_local(cell_centre(0, 2));
        QCOMPARE(test::ui().message_label->text(), QString());
        QCOMPARE(test::ui().local_model->rowCount(), 1);  // not rebuilt: nothing changed
    }

    void failed_save_is_reported_and_keeps_the_file() {
        save_instances(test::program().settings.INSTANCE_FILE, {"a||1", "b||2"});
        refresh();
        const std::string before = file_text(test::program().settings.INSTANCE_FILE);
#ifdef _WIN32
        // Windows has no file size limit; a read-only file makes the replace fail.
        SetFileAttributesW(test::program().settings.INSTANCE_FILE.c_str(), FILE_ATTRIBUTE_READONLY);
        delete_local_instance(test::window(), "a||1");
        SetFileAttributesW(test::program().settings.INSTANCE_FILE.c_str(), FILE_ATTRIBUTE_NORMAL);
#else
        // A file size limit makes the write fail even for root, while reading still works.
        signal(SIGXFSZ, SIG_IGN);
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit tiny = old;
        tiny.rlim_cur = 4;
        setrlimit(RLIMIT_FSIZE, &tiny);
        delete_local_instance(test::window(), "a||1");
        setrlimit(RLIMIT_FSIZE, &old);
#endif
        QVERIFY2(test::ui().message_label->text().startsWith("Error: "),
                 qPrintable(test::ui().message_label->text()));
        QCOMPARE(test::ui().message_label->palette().color(QPalette::WindowText), QColor("red"));
        // Its details, as every action's failure has them.
        QVERIFY(test::ui().details_link->isVisible());
        QCOMPARE(test::status().details().action, std::string("Delete (Local Instances)"));
        QCOMPARE(file_text(test::program().settings.INSTANCE_FILE), before);
        QCOMPARE(test::ui().local_model->rowCount(), 2);
    }
};

QTEST_MAIN(LocalViewsTest)
#include "local_views_test.moc"
