// Answers the program's modal dialogs from widget tests.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <optional>

namespace zolt::test {

// Watches for modal message boxes and answers each with `button` (Escape for NoButton),
// recording "title|text" of every one it saw.
class DialogAnswerer {
public:
    explicit DialogAnswerer(QMessageBox::StandardButton button) : button_(button) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) last_ = nullptr;  // a later box may reuse the address of an earlier one
            if (!box || box == last_) return;
            last_ = box;
            seen_ << box->windowTitle() + "|" + box->text();
            if (button_ == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else if (auto* b = box->button(button_))
                b->click();
            else
                box->reject();
        });
        timer_.start();
    }
    const QStringList& seen() const { return seen_; }

private:
    QMessageBox::StandardButton button_;
    QTimer timer_;
    QMessageBox* last_ = nullptr;
    QStringList seen_;
};

// Answers the "MFA code" dialog: types the code and presses OK, or presses Cancel (nullopt),
// recording "title|text" of every one it saw. Before the code it tries letters, which the entry
// refuses; ok_enabled_early() tells whether OK took them.
class MfaAnswerer {
public:
    explicit MfaAnswerer(std::optional<QString> code) : code_(std::move(code)) {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog) last_ = nullptr;
            if (!dialog || dialog->objectName() != "mfa_dialog" || dialog == last_) return;
            last_ = dialog;
            seen_ << dialog->windowTitle() + "|" + dialog->findChild<QLabel*>("mfa_text")->text();
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            if (!code_) {
                buttons->button(QDialogButtonBox::Cancel)->click();
                return;
            }
            auto* entry = dialog->findChild<QLineEdit*>("mfa_code_entry");
            QTest::keyClicks(entry, "12ab");
            ok_enabled_early_ |= buttons->button(QDialogButtonBox::Ok)->isEnabled();
            entry->clear();
            QTest::keyClicks(entry, *code_);
            buttons->button(QDialogButtonBox::Ok)->click();
        });
        timer_.start();
    }
    const QStringList& seen() const { return seen_; }
    bool ok_enabled_early() const { return ok_enabled_early_; }

private:
    std::optional<QString> code_;
    QTimer timer_;
    QDialog* last_ = nullptr;
    QStringList seen_;
    bool ok_enabled_early_ = false;
};

}  // namespace zolt::test
