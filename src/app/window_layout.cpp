// The window's layout: the widget factories and the five blocks, top to bottom.
#include "app/window_layout.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include "app/row_table_model.h"
#include "app/status_line.h"
#include "app/window.h"
#include "instances/local_views.h"
#include "register/users_view.h"

namespace zolt {

namespace {

const char* BACKGROUND = "#f9fafb";
const char* TEAL = "#008080";

QFont ui_font(int points, bool bold = false) {
    QFont f("Segoe UI", points, bold ? QFont::Bold : QFont::Normal);
    f.setStyleHint(QFont::SansSerif);  // the toolkit's fallback where Segoe UI is missing
    return f;
}

// Width of n average characters of the font, as text entries are sized.
int chars(const QFont& font, int n) { return QFontMetrics(font).averageCharWidth() * n; }

QLabel* make_label(const QString& text, const QFont& font, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    return l;
}

QGroupBox* make_frame(const QString& caption, QWidget* parent) {
    auto* g = new QGroupBox(caption, parent);
    g->setFont(ui_font(11, true));
    g->setStyleSheet(QString("QGroupBox { border: 1px solid #d0d7de; border-radius: 4px;"
                             " margin-top: 1.1em; }"
                             "QGroupBox::title { subcontrol-origin: margin; left: 8px;"
                             " padding: 0 3px; color: %1; }")
                         .arg(TEAL));
    return g;
}

QPushButton* make_button(const QString& text, const QFont& font, const char* bg, int width_chars,
                         QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(font);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QString("QPushButton { background: %1; color: white; border: none;"
                             " padding: 5px 10px; }"
                             "QPushButton:pressed { background: #2f6f6f; }"
                             "QPushButton:disabled { background: #b0bec5; color: #eceff1; }")
                         .arg(bg));
    b->setFixedWidth(chars(font, width_chars) + 20);
    b->setAccessibleName(QString(text).replace("&&", "&"));
    return b;
}

// A widget as wide as width_chars characters when there is room, and narrower, down to
// min_chars, in a small window, rather than lying over its neighbours.
void give_width(QWidget* w, int width_chars, int min_chars) {
    w->setMinimumWidth(chars(w->font(), min_chars) + 8);
    w->setMaximumWidth(chars(w->font(), width_chars) + 8);
    w->setSizePolicy(QSizePolicy::Expanding, w->sizePolicy().verticalPolicy());
}

// A flat button that reads as a link.
QPushButton* make_link(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setFont(ui_font(10));
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(
        "QPushButton { color: #0b5cad; text-decoration: underline; border: none; padding: 2px; }");
    return b;
}

QLineEdit* make_entry(int width_chars, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setFont(ui_font(11));
    give_width(e, width_chars, 8);
    return e;
}

// Columns share the table's width in proportion to their nominal widths, so that every column,
// "Action" included, stays in view without a horizontal scroll bar.
class ColumnFitter : public QObject {
public:
    ColumnFitter(QTableView* table, QList<int> widths)
        : QObject(table), table_(table), widths_(std::move(widths)) {
        table->viewport()->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Resize) fit();
        return false;
    }

private:
    void fit() {
        int total = 0;
        for (int w : widths_) total += w;
        int available = table_->viewport()->width();
        if (total <= 0 || available <= 0) return;
        int used = 0;
        for (int i = 0; i < widths_.size(); ++i) {
            int w = i + 1 == widths_.size() ? available - used : widths_[i] * available / total;
            table_->setColumnWidth(i, w);
            used += w;
        }
    }

    QTableView* table_;
    QList<int> widths_;
};

// A table that asks for room for a number of rows; the layout may give it fewer.
class RowsTable : public QTableView {
public:
    RowsTable(int rows, QWidget* parent) : QTableView(parent), rows_(rows) {}
    int height_of(int rows) const {
        return horizontalHeader()->sizeHint().height() +
               rows * verticalHeader()->defaultSectionSize() + 2 * frameWidth();
    }
    QSize sizeHint() const override { return {QTableView::sizeHint().width(), height_of(rows_)}; }

private:
    int rows_;
};

// visible_rows: the rows it shows when there is room; min_rows: in the smallest window.
QTableView* make_table(std::span<const Column> columns, int visible_rows, int min_rows,
                       RowTableModel** model, QWidget* parent) {
    QList<int> widths;
    for (const Column& c : columns) widths << c.width;
    auto* t = new RowsTable(visible_rows, parent);
    *model = new RowTableModel(column_headings(columns), t);
    t->setModel(*model);
    t->verticalHeader()->hide();
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setWordWrap(false);
    t->setTextElideMode(Qt::ElideRight);
    t->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    t->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    t->horizontalHeader()->setStretchLastSection(false);
    t->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
    t->horizontalHeader()->setSectionsClickable(false);
    t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    t->verticalHeader()->setDefaultSectionSize(QFontMetrics(t->font()).height() + 8);
    for (int i = 0; i < widths.size(); ++i) t->setColumnWidth(i, widths[i]);
    new ColumnFitter(t, widths);
    t->setMinimumHeight(t->height_of(min_rows));
    return t;
}

// Frames hold their content 10 px from the border; grids put no space between their cells.
QGridLayout* make_grid(QGroupBox* frame) {
    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    return grid;
}

QLabel* make_caption(const QString& text, QWidget* parent) {
    auto* l = make_label(text, ui_font(10), parent);
    l->setContentsMargins(6, 0, 6, 0);
    return l;
}

// A widget with 6 px of space on every side, as the entries and the selector have.
QLayout* padded(QWidget* w) {
    auto* cell = new QVBoxLayout;
    cell->setContentsMargins(6, 6, 6, 6);
    cell->addWidget(w);
    return cell;
}

// A button with 10 px of space left and right.
QLayout* button_cell(QPushButton* b) {
    auto* cell = new QHBoxLayout;
    cell->setContentsMargins(10, 0, 10, 0);
    cell->addWidget(b);
    return cell;
}

void build_headings(Widgets& w, QVBoxLayout* col, QWidget* root) {
    w.heading = make_label("IP Whitelist VPN", ui_font(22, true), root);
    w.heading->setStyleSheet(QString("color: %1;").arg(TEAL));
    w.subheading = make_label("Manage Instance Whitelist for VPN Access", ui_font(11), root);
    w.subheading->setStyleSheet("color: #666;");
    col->addSpacing(16);
    col->addWidget(w.heading, 0, Qt::AlignHCenter);
    col->addSpacing(4);
    col->addWidget(w.subheading, 0, Qt::AlignHCenter);
    col->addSpacing(10 + 6);
}

void build_form_block(Widgets& w, QVBoxLayout* col, QWidget* root) {
    w.form_frame = make_frame("Add Local Instance", root);
    QGridLayout* form = make_grid(w.form_frame);
    const char* captions[] = {"Instance Name", "Company", "Staff Name", "Staff Email", "Country"};
    const int widths[] = {20, 18, 18, 24, 14};
    QLabel* caption_labels[5];
    for (int i = 0; i < 5; ++i) {
        caption_labels[i] = make_caption(captions[i], w.form_frame);
        form->addWidget(caption_labels[i], 0, i, Qt::AlignLeft);
    }
    QLineEdit** entries[] = {&w.instance_entry, &w.company_entry, &w.staff_entry, &w.email_entry,
                             &w.country_entry};
    for (int i = 0; i < 5; ++i) {
        *entries[i] = make_entry(widths[i], w.form_frame);
        caption_labels[i]->setBuddy(*entries[i]);
        (*entries[i])->setAccessibleName(captions[i]);
        form->addLayout(padded(*entries[i]), 1, i);
    }
    w.add_button = make_button("Add Instance", ui_font(10, true), "#4CAF50", 14, w.form_frame);
    form->addLayout(button_cell(w.add_button), 1, 5);
    for (int i = 0; i < 5; ++i) form->setColumnStretch(i, widths[i]);
    form->setColumnStretch(6, 1);
    col->addWidget(w.form_frame);
    col->addSpacing(6 + 6);
}

void build_connect_block(Widgets& w, QVBoxLayout* col, QWidget* root) {
    w.connect_frame = make_frame("Whitelist My IP", root);
    QGridLayout* conn = make_grid(w.connect_frame);
    auto* select_caption = make_caption("Select Instance (server||company)", w.connect_frame);
    conn->addWidget(select_caption, 0, 0, Qt::AlignLeft);
    // Over the Connect button, beside the selector: in the selector's own column it would widen
    // that column, and with it the window's smallest width.
    w.follow_box = new QCheckBox("Keep me connected", w.connect_frame);
    w.follow_box->setFont(ui_font(10));
    // No taller than the caption, so that the row keeps its height.
    w.follow_box->setMaximumHeight(select_caption->sizeHint().height());
    conn->addWidget(w.follow_box, 0, 1, Qt::AlignLeft);
    w.instance_menu = new QComboBox(w.connect_frame);
    w.instance_menu->setEditable(false);
    w.instance_menu->setFont(ui_font(11));
    give_width(w.instance_menu, 48, 20);
    w.instance_menu->setAccessibleName("Select Instance (server||company)");
    select_caption->setBuddy(w.instance_menu);
    conn->addLayout(padded(w.instance_menu), 1, 0);
    conn->setColumnStretch(0, 10);  // the selector widens first, to its 48 characters
    w.connect_btn =
        make_button("Connect && Replace IP", ui_font(11, true), TEAL, 30, w.connect_frame);
    conn->addLayout(button_cell(w.connect_btn), 1, 1);
    conn->setColumnStretch(2, 1);
    w.message_label = new StatusLine(ui_font(11), w.connect_frame);
    w.details_link = make_link("Details", w.connect_frame);
    // Hidden while no failure shows, but keeping its place: the line's width never changes.
    QSizePolicy keep = w.details_link->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    w.details_link->setSizePolicy(keep);
    w.details_link->hide();
    w.message_label->set_details_link(w.details_link);
    // The status line has a row of its own under the controls, the frame's whole width: beside
    // them it held some 190 px, too little for what a failure says to do.
    auto* status_row = new QHBoxLayout;
    status_row->setContentsMargins(0, 2, 0, 0);
    status_row->addWidget(w.message_label, 1);
    status_row->addWidget(w.details_link, 0, Qt::AlignVCenter);
    conn->addLayout(status_row, 2, 0, 1, -1);
    // The Audit button has its own cell at the right end of the controls' row.
    w.audit_btn = make_button("Audit", ui_font(11, true), "#546e7a", 8, w.connect_frame);
    auto* audit_cell = new QHBoxLayout;
    audit_cell->setContentsMargins(10, 0, 0, 0);  // at the frame's right edge, as before
    audit_cell->addWidget(w.audit_btn);
    // In the Audit button's place while an action only reads (app/action_controls.cpp).
    w.cancel_btn = make_button("Cancel", ui_font(11, true), "#b23b3b", 8, w.connect_frame);
    w.cancel_btn->hide();
    audit_cell->addWidget(w.cancel_btn);
    conn->addLayout(audit_cell, 1, 4);
    col->addWidget(w.connect_frame);
    col->addSpacing(6 + 10);
}

void build_local_block(Widgets& w, QVBoxLayout* col, QWidget* root) {
    w.local_table_frame = make_frame("Local Instances", root);
    auto* local_box = new QVBoxLayout(w.local_table_frame);
    local_box->setContentsMargins(10, 10, 10, 10);
    w.local_table = make_table(LOCAL_COLUMNS, 4, 2, &w.local_model, w.local_table_frame);
    w.local_table->setMaximumHeight(w.local_table->sizeHint().height());
    w.local_table->setAccessibleName("Local Instances");
    local_box->addWidget(w.local_table);
    col->addWidget(w.local_table_frame, 0);
    col->addSpacing(0 + 10);
}

// Over the users table's empty rows: why the register has not been read, and "Retry".
void build_register_problem(Widgets& w) {
    QWidget* viewport = w.all_users_table->viewport();
    auto* place = new QVBoxLayout(viewport);  // "Reading the register..." shows here too
    w.register_problem = new QWidget(viewport);
    w.register_problem->setObjectName("register_problem");
    auto* row = new QHBoxLayout(w.register_problem);
    w.register_problem_text = make_label(QString(), ui_font(10), w.register_problem);
    w.register_problem_text->setWordWrap(true);
    w.register_problem_text->setMinimumWidth(chars(w.register_problem_text->font(), 50));
    w.register_problem_text->setAlignment(Qt::AlignCenter);
    w.register_problem_text->setStyleSheet("color: #b23b3b;");
    w.register_retry = make_link("Retry", w.register_problem);
    row->addStretch(1);
    row->addWidget(w.register_problem_text, 0);
    row->addWidget(w.register_retry, 0, Qt::AlignVCenter);
    row->addStretch(1);
    place->addWidget(w.register_problem);
    w.register_problem->hide();
}

void build_all_users_block(Widgets& w, QVBoxLayout* col, QWidget* root) {
    w.all_table_frame = make_frame("All VPN Users", root);
    auto* all_box = new QVBoxLayout(w.all_table_frame);
    all_box->setContentsMargins(10, 10, 10, 10);
    w.all_users_table = make_table(USERS_COLUMNS, 8, 2, &w.all_users_model, w.all_table_frame);
    w.all_users_table->setAccessibleName("All VPN Users");
    all_box->addWidget(w.all_users_table);
    build_register_problem(w);
    col->addWidget(w.all_table_frame, 1);
    col->addSpacing(10);
}

}  // namespace

void lay_out_window(Widgets& w) {
    auto* root = new QWidget;
    w.root = root;
    root->setWindowTitle("ZOLT - IP Whitelist");
    root->resize(1100, 740);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, QColor(BACKGROUND));
    root->setPalette(pal);
    root->setAutoFillBackground(true);

    auto* col = new QVBoxLayout(root);
    col->setContentsMargins(10, 0, 10, 0);
    col->setSpacing(0);
    build_headings(w, col, root);
    build_form_block(w, col, root);
    build_connect_block(w, col, root);
    build_local_block(w, col, root);
    build_all_users_block(w, col, root);
    // Kept at the layout's own minimum: for a moment while Cancel takes the Audit button's place
    // both are shown, and the window's minimum must not follow.
    root->setMinimumSize(root->minimumSizeHint());
}

}  // namespace zolt
