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

#include "app/failure.h"
#include "app/status_line.h"
#include "app/window.h"

namespace zolt {

void DetailsDialog::close() {
    if (!w_.dialog) return;
    QDialog* d = w_.dialog;
    w_ = DetailsWidgets{};
    d->hide();
    d->deleteLater();
}

void DetailsDialog::open() {
    if (window_.action_running() || !window_.status().has_details()) return;
    close();
    const QString text = QString::fromStdString(details_text(window_.status().details()));

    auto* d = new QDialog(window_.widgets().root);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->setWindowTitle("Details");
    d->resize(720, 360);
    QObject::connect(d, &QObject::destroyed, [this, d] {
        if (w_.dialog == d) w_ = DetailsWidgets{};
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
    w_ = {d, view, copy, close};
    d->show();
    d->raise();
    d->activateWindow();
    close->setFocus();
}

}  // namespace zolt
