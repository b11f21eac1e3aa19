#include "app/window.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "app/action_controls.h"
#include "app/action_runner.h"
#include "app/details_dialog.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/row_table_model.h"
#include "aws/credentials.h"
#include "aws/error.h"
#include "firewall/allow_list.h"
#include "firewall/public_ip.h"

namespace zolt {

Widgets ui;
const QStringList local_columns = {"Instance", "Company", "Action"};
const QStringList all_columns = {"Server", "Company", "Name", "Email", "IP", "Country", "Action"};
int message_lifetime_ms = 10000;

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

QLineEdit* make_entry(int width_chars, QWidget* parent) {
    auto* e = new QLineEdit(parent);
    QFont f = ui_font(11);
    e->setFont(f);
    e->setFixedWidth(chars(f, width_chars) + 8);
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

QTableView* make_table(const QStringList& columns, const QList<int>& widths, int visible_rows,
                       RowTableModel** model, QWidget* parent) {
    auto* t = new QTableView(parent);
    *model = new RowTableModel(columns, t);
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
    int height = t->horizontalHeader()->sizeHint().height() +
                 visible_rows * t->verticalHeader()->defaultSectionSize() + 2 * t->frameWidth();
    t->setMinimumHeight(height);
    return t;
}

class ClickFilter : public QObject {
public:
    ClickFilter(QTableView* table, std::function<void(const TableClick&)> handler)
        : QObject(table), table_(table), handler_(std::move(handler)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        // Every table click starts an action; while one runs the click only selects.
        if (event->type() == QEvent::MouseButtonPress && !action_running()) {
            auto* me = static_cast<QMouseEvent*>(event);
            if (me->button() == Qt::LeftButton) {
                auto* w = static_cast<QWidget*>(watched);
                handler_(TableClick{table_, w->mapTo(table_, me->position().toPoint())});
            }
        }
        return false;
    }

private:
    QTableView* table_;
    std::function<void(const TableClick&)> handler_;
};

// The status line: one line at a fixed height whatever the text, so that nothing below it moves.
// A text too long for it is painted cut, ending in "…"; text() and the tooltip keep all of it.
class StatusLine : public QLabel {
public:
    // Two lines: beside the Connect button one line holds too little of a failure to be useful.
    static constexpr int LINES = 2;

    StatusLine(const QFont& font, QWidget* parent) : QLabel(parent) {
        setFont(font);
        setTextFormat(Qt::PlainText);
        setWordWrap(false);
        setContentsMargins(10, 0, 10, 0);
        setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        setTextInteractionFlags(Qt::NoTextInteraction);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setFixedHeight(LINES * QFontMetrics(font).lineSpacing());
    }

    // The text as painted: line breaks as spaces, broken at a space into at most two lines, the
    // second cut to the width.
    QString shown() const {
        QString flat = text();
        for (QChar& c : flat)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        const QFontMetrics fm = fontMetrics();
        const int width = contentsRect().width();
        if (fm.horizontalAdvance(flat) <= width) return flat;
        int fit = 0;  // the longest prefix that fits
        while (fit < flat.size() && fm.horizontalAdvance(flat.left(fit + 1)) <= width) ++fit;
        int cut = flat.lastIndexOf(' ', fit);
        if (cut <= 0) cut = fit;
        return flat.left(cut) + '\n' +
               fm.elidedText(flat.mid(cut).trimmed(), Qt::ElideRight, width);
    }

    QSize sizeHint() const override { return {0, height()}; }
    QSize minimumSizeHint() const override { return {0, height()}; }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) open_failure_details();
        QLabel::mousePressEvent(event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        p.drawText(contentsRect(), static_cast<int>(alignment()), shown());
    }
};

// Changes with every message, so that a step's text knows whether a newer one replaced it.
int message_generation = 0;
// While the window waits for an action to end before it closes, the status line says why.
QString held_text;

// The facts of the failure the status line shows, if it shows one.
std::optional<FailureDetails> shown_failure;

void set_failure(std::optional<FailureDetails> failure) {
    shown_failure = std::move(failure);
    ui.details_link->setVisible(shown_failure.has_value());
}

void set_status(const QString& given, const QString& fg,
                std::optional<FailureDetails> failure = std::nullopt) {
    const QString& text = held_text.isEmpty() ? given : held_text;
    if (!held_text.isEmpty()) failure.reset();
    set_failure(std::move(failure));
    ui.message_label->setText(text);
    ui.message_label->setCursor(text.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    ui.message_label->setToolTip(text);
    QPalette pal = ui.message_label->palette();
    pal.setColor(QPalette::WindowText, QColor(fg));
    ui.message_label->setPalette(pal);
    ++message_generation;
    // The network calls run on the actions' thread, so the event loop paints it right away.
    ui.message_label->update();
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

void build_headings(QVBoxLayout* col, QWidget* root) {
    ui.heading = make_label("IP Whitelist VPN", ui_font(22, true), root);
    ui.heading->setStyleSheet(QString("color: %1;").arg(TEAL));
    ui.subheading = make_label("Manage Instance Whitelist for VPN Access", ui_font(11), root);
    ui.subheading->setStyleSheet("color: #666;");
    col->addSpacing(16);
    col->addWidget(ui.heading, 0, Qt::AlignHCenter);
    col->addSpacing(4);
    col->addWidget(ui.subheading, 0, Qt::AlignHCenter);
    col->addSpacing(10 + 6);
}

void build_form_block(QVBoxLayout* col, QWidget* root) {
    ui.form_frame = make_frame("Add Local Instance", root);
    QGridLayout* form = make_grid(ui.form_frame);
    const char* captions[] = {"Instance Name", "Company", "Staff Name", "Staff Email", "Country"};
    const int widths[] = {20, 18, 18, 24, 14};
    QLabel* caption_labels[5];
    for (int i = 0; i < 5; ++i) {
        caption_labels[i] = make_caption(captions[i], ui.form_frame);
        form->addWidget(caption_labels[i], 0, i, Qt::AlignLeft);
    }
    QLineEdit** entries[] = {&ui.instance_entry, &ui.company_entry, &ui.staff_entry,
                             &ui.email_entry, &ui.country_entry};
    for (int i = 0; i < 5; ++i) {
        *entries[i] = make_entry(widths[i], ui.form_frame);
        caption_labels[i]->setBuddy(*entries[i]);
        (*entries[i])->setAccessibleName(captions[i]);
        form->addLayout(padded(*entries[i]), 1, i);
    }
    ui.add_button = make_button("Add Instance", ui_font(10, true), "#4CAF50", 14, ui.form_frame);
    form->addLayout(button_cell(ui.add_button), 1, 5);
    form->setColumnStretch(6, 1);
    col->addWidget(ui.form_frame);
    col->addSpacing(6 + 6);
}

void build_connect_block(QVBoxLayout* col, QWidget* root) {
    ui.connect_frame = make_frame("Whitelist My IP", root);
    QGridLayout* conn = make_grid(ui.connect_frame);
    auto* select_caption = make_caption("Select Instance (server||company)", ui.connect_frame);
    conn->addWidget(select_caption, 0, 0, Qt::AlignLeft);
    ui.instance_menu = new QComboBox(ui.connect_frame);
    ui.instance_menu->setEditable(false);
    ui.instance_menu->setFont(ui_font(11));
    ui.instance_menu->setFixedWidth(chars(ui.instance_menu->font(), 48));
    ui.instance_menu->setAccessibleName("Select Instance (server||company)");
    select_caption->setBuddy(ui.instance_menu);
    conn->addLayout(padded(ui.instance_menu), 1, 0);
    ui.connect_btn =
        make_button("Connect && Replace IP", ui_font(11, true), TEAL, 30, ui.connect_frame);
    conn->addLayout(button_cell(ui.connect_btn), 1, 1);
    ui.message_label = new StatusLine(ui_font(11), ui.connect_frame);
    conn->addWidget(ui.message_label, 1, 2);
    conn->setColumnStretch(2, 1);
    ui.details_link = new QPushButton("Details", ui.connect_frame);
    ui.details_link->setFont(ui_font(10));
    ui.details_link->setFlat(true);
    ui.details_link->setCursor(Qt::PointingHandCursor);
    ui.details_link->setStyleSheet(
        "QPushButton { color: #0b5cad; text-decoration: underline; border: none; padding: 2px; }");
    // Hidden while no failure shows, but keeping its place: the line's width never changes.
    QSizePolicy keep = ui.details_link->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    ui.details_link->setSizePolicy(keep);
    ui.details_link->hide();
    QObject::connect(ui.details_link, &QPushButton::clicked, [] { open_failure_details(); });
    conn->addWidget(ui.details_link, 1, 3);
    // The Audit button has its own cell at the right end, so the status line stops short of it.
    ui.audit_btn = make_button("Audit", ui_font(11, true), "#546e7a", 8, ui.connect_frame);
    auto* audit_cell = new QHBoxLayout;
    audit_cell->setContentsMargins(10, 0, 0, 0);  // at the frame's right edge, as before
    audit_cell->addWidget(ui.audit_btn);
    // In the Audit button's place while an action only reads (app/action_controls.cpp).
    ui.cancel_btn = make_button("Cancel", ui_font(11, true), "#b23b3b", 8, ui.connect_frame);
    ui.cancel_btn->hide();
    audit_cell->addWidget(ui.cancel_btn);
    conn->addLayout(audit_cell, 1, 4);
    col->addWidget(ui.connect_frame);
    col->addSpacing(6 + 10);

    ui._message_hide_after_id = new QTimer(root);
    ui._message_hide_after_id->setSingleShot(true);
    ui._message_hide_after_id->setTimerType(Qt::PreciseTimer);
    QObject::connect(ui._message_hide_after_id, &QTimer::timeout, [] {
        set_failure(std::nullopt);
        ui.message_label->setText(QString());
        ui.message_label->setCursor(Qt::ArrowCursor);
        ui.message_label->setToolTip(QString());
    });
}

void build_local_block(QVBoxLayout* col, QWidget* root) {
    ui.local_table_frame = make_frame("Local Instances", root);
    auto* local_box = new QVBoxLayout(ui.local_table_frame);
    local_box->setContentsMargins(10, 10, 10, 10);
    ui.local_table =
        make_table(local_columns, {300, 220, 80}, 4, &ui.local_model, ui.local_table_frame);
    ui.local_table->setMaximumHeight(ui.local_table->minimumHeight());
    ui.local_table->setAccessibleName("Local Instances");
    local_box->addWidget(ui.local_table);
    col->addWidget(ui.local_table_frame, 0);
    col->addSpacing(0 + 10);
}

void build_all_users_block(QVBoxLayout* col, QWidget* root) {
    ui.all_table_frame = make_frame("All VPN Users", root);
    auto* all_box = new QVBoxLayout(ui.all_table_frame);
    all_box->setContentsMargins(10, 10, 10, 10);
    ui.all_users_table = make_table(all_columns, {160, 160, 160, 240, 120, 120, 120}, 8,
                                    &ui.all_users_model, ui.all_table_frame);
    ui.all_users_table->setAccessibleName("All VPN Users");
    all_box->addWidget(ui.all_users_table);
    col->addWidget(ui.all_table_frame, 1);
    col->addSpacing(10);
}

}  // namespace

void build_main_window() {
    auto* root = new QWidget;
    ui.root = root;
    root->setWindowTitle("ZOLT - IP Whitelist");
    root->resize(1100, 740);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, QColor(BACKGROUND));
    root->setPalette(pal);
    root->setAutoFillBackground(true);

    auto* col = new QVBoxLayout(root);
    col->setContentsMargins(10, 0, 10, 0);
    col->setSpacing(0);
    build_headings(col, root);
    build_form_block(col, root);
    build_connect_block(col, root);
    build_local_block(col, root);
    build_all_users_block(col, root);
    build_action_controls();
}

void destroy_main_window() {
    // An action's texts go to these widgets: it ends first.
    end_action_controls();
    // So does a watch for late requests: it finishes a repair under way and leaves what it
    // still watched recorded in the register for the next copy.
    stop_watches();
    delete ui.root;
    ui = Widgets{};
    held_text.clear();
    shown_failure.reset();
}

namespace {

Program* window_program = nullptr;

}  // namespace

Program& program() {
    if (!window_program) throw std::logic_error("no program for the window's actions");
    return *window_program;
}

void set_program(Program* given) { window_program = given; }

QString instance_var() { return ui.instance_menu->currentText(); }

std::optional<QString> selected_instance() {
    const QString selection = instance_var().trimmed();
    if (selection.isEmpty()) {
        show_warning("Warning", "Select an instance first!");
        return std::nullopt;
    }
    return selection;
}

std::string lookup_public_ip() {
    show_message("Getting your public IP...", "black");
    return fetch_public_ip(program().settings.lookup_config());
}

void show_message(const QString& text, const QString& fg) {
    if (!in_event_thread()) {
        // Queued behind what the action handed over before, so the texts keep their order; the
        // worker need not wait for the paint.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [text, fg] { show_message(text, fg); },
            Qt::QueuedConnection);
        return;
    }
    set_status(text, fg);
    // Restarting cancels the previous clear, so an old timer never clears a newer message.
    ui._message_hide_after_id->start(message_lifetime_ms);
}

QString shown_status_text() { return static_cast<StatusLine*>(ui.message_label)->shown(); }

void show_failure(const QString& text, FailureDetails details) {
    if (!in_event_thread()) {
        // Queued like show_message, so that it keeps its place among the action's texts.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [text, details = std::move(details)] { show_failure(text, details); },
            Qt::QueuedConnection);
        return;
    }
    set_status(text, "red", std::move(details));
    // A port left closed (or open) to everyone stays said, with its details, until the next
    // action's text replaces it.
    if (says_port_exposed(text.toStdString()))
        ui._message_hide_after_id->stop();
    else
        ui._message_hide_after_id->start(message_lifetime_ms);
}

FailureDetails status_details() {
    FailureDetails d = shown_failure.value_or(FailureDetails{});
    d.text = ui.message_label->text().toStdString();
    return d;
}

StepText::StepText(const QString& text) {
    on_event_thread([&] {
        text_ = ui.message_label->text();
        colour_ = ui.message_label->palette().color(QPalette::WindowText);
        failure_ = shown_failure;
        set_status(text, "black");
        generation_ = message_generation;
    });
}

StepText::~StepText() {
    on_event_thread([&] {
        if (generation_ != message_generation || !ui.message_label) return;
        set_status(text_, colour_.name(), std::move(failure_));
    });
}

namespace {

// The question on screen; closing the window answers it with No.
QPointer<QDialog> open_question;

int ask(QDialog& dialog) {
    QPointer<QDialog> outer = open_question;
    open_question = &dialog;
    const int answer = dialog.exec();
    open_question = outer;
    return answer;
}

}  // namespace

void show_warning(const QString& title, const QString& text) {
    if (!in_event_thread()) return on_event_thread([&] { show_warning(title, text); });
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, ui.root);
    box.setTextFormat(Qt::PlainText);
    ask(box);
}

bool ask_yes_no(const QString& title, const QString& text) {
    if (!in_event_thread()) return on_event_thread([&] { return ask_yes_no(title, text); });
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    ui.root);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    return ask(box) == QMessageBox::Yes;
}

void answer_open_question_no() {
    if (open_question) open_question->reject();
}

void hold_status(const QString& text) {
    held_text.clear();
    show_message(text, "black");
    held_text = text;
}

std::optional<QString> ask_mfa_code(const QString& profile, const QString& serial) {
    if (!in_event_thread()) return on_event_thread([&] { return ask_mfa_code(profile, serial); });
    QDialog dialog(ui.root);
    dialog.setObjectName("mfa_dialog");
    dialog.setWindowTitle("MFA code");
    auto* text = new QLabel("Profile \"" + profile +
                                "\" assumes a role that needs the current code of\n" + serial + ":",
                            &dialog);
    text->setObjectName("mfa_text");
    text->setTextFormat(Qt::PlainText);
    auto* entry = new QLineEdit(&dialog);
    entry->setObjectName("mfa_code_entry");
    entry->setEchoMode(QLineEdit::Password);
    entry->setMaxLength(6);
    entry->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,6}"), entry));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    QObject::connect(entry, &QLineEdit::textChanged,
                     [ok](const QString& t) { ok->setEnabled(t.size() == 6); });
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    auto* layout = new QVBoxLayout(&dialog);
    layout->addWidget(text);
    layout->addWidget(entry);
    layout->addWidget(buttons);
    // An action asks while the busy cursor is up; the dialog wants the normal one.
    QApplication::setOverrideCursor(Qt::ArrowCursor);
    const bool given = ask(dialog) == QDialog::Accepted;
    QApplication::restoreOverrideCursor();
    if (!given) return std::nullopt;
    return entry->text();
}

void install_mfa_prompt() {
    aws::set_mfa_prompt([](const std::string& profile,
                           const std::string& serial) -> std::optional<std::string> {
        auto code = ask_mfa_code(QString::fromStdString(profile), QString::fromStdString(serial));
        if (!code) return std::nullopt;
        return code->toStdString();
    });
}

void report_failure(const char* context, const std::exception& e, const QString& shown_prefix) {
    const std::string_view where(context);
    const std::string trace_where(where.substr(0, where.find_last_not_of(':') + 1));
    // "Error in add_instance:" was caught in add_instance.
    std::string_view action = trace_where;
    for (std::string_view lead : {"Error in ", "Error "})
        if (action.starts_with(lead)) {
            action.remove_prefix(lead.size());
            break;
        }
    FailureDetails details = describe_failure(action, e);
    // AWS's words and the request id are what whoever runs the account needs; too long for the
    // status line, so they are on the console and in the details.
    print_line(std::string(where) + " " + e.what() + console_extras(details));
    print_trace(trace_where, e);
    show_failure(QString::fromStdString(shown_failure_text(shown_prefix.toStdString(), e.what())),
                 std::move(details));
}

CellHit identify_cell(const TableClick& event) {
    CellHit hit;
    QTableView* t = event.table;
    QPoint vp = t->viewport()->mapFrom(t, event.pos);
    if (!t->viewport()->rect().contains(vp)) return hit;  // heading, scroll bar or border
    hit.row = t->rowAt(vp.y());
    int logical = t->columnAt(vp.x());
    hit.column = logical < 0 ? 0 : t->horizontalHeader()->visualIndex(logical) + 1;
    return hit;
}

void bind_table_click(QTableView* table, std::function<void(const TableClick&)> handler) {
    auto* filter = new ClickFilter(table, std::move(handler));
    table->viewport()->installEventFilter(filter);
    table->horizontalHeader()->viewport()->installEventFilter(filter);
}

}  // namespace zolt
