#include "app/details_dialog.h"

#include <QClipboard>
#include <QDialog>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/action_runner.h"
#include "app/failure.h"
#include "app/window.h"

namespace zolt {

DetailsWidgets details_ui;

namespace {

void close_details_dialog() {
    if (!details_ui.dialog) return;
    QDialog* d = details_ui.dialog;
    details_ui = DetailsWidgets{};
    d->hide();
    d->deleteLater();
}

}  // namespace

void open_failure_details() {
    if (action_running() || ui.message_label->text().isEmpty()) return;
    close_details_dialog();
    const QString text = QString::fromStdString(details_text(status_details()));

    auto* d = new QDialog(ui.root);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Details");
    d->resize(720, 360);
    QObject::connect(d, &QObject::destroyed, [d] {
        if (details_ui.dialog == d) details_ui = DetailsWidgets{};
    });
    auto* box = new QVBoxLayout(d);
    // A plain-text view: markup in a service's answer stays text.
    auto* view = new QPlainTextEdit(d);
    view->setReadOnly(true);
    view->setPlainText(text);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setAccessibleName("Details");
    box->addWidget(view, 1);
    auto* buttons = new QHBoxLayout;
    auto* copy = new QPushButton("Copy", d);
    copy->setToolTip("Copy these details, to pass them on");
    auto* close = new QPushButton("Close", d);
    QObject::connect(copy, &QPushButton::clicked,
                     [view] { QGuiApplication::clipboard()->setText(view->toPlainText()); });
    QObject::connect(close, &QPushButton::clicked, d, &QDialog::close);
    buttons->addWidget(copy);
    buttons->addStretch(1);
    buttons->addWidget(close);
    box->addLayout(buttons);
    details_ui = {d, view, copy, close};
    d->show();
    d->raise();
    d->activateWindow();
    close->setFocus();
}

}  // namespace zolt
