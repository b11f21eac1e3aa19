// Answers the program's modal dialogs from widget tests.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <optional>

#include "support/mouse.h"

namespace zolt::test {

// Presses a dialog's button at its place, once the dialog's window is on the screen. A dialog
// that never shows fails the test and is closed, so that its loop ends.
inline void press_when_exposed(QAbstractButton* b) {
    QWidget* dialog = b->window();
    if (QTest::qWaitForWindowExposed(dialog)) {
        click_centre(b);
        return;
    }
    QTest::qFail("the dialog was not exposed", __FILE__, __LINE__);
    if (auto* d = qobject_cast<QDialog*>(dialog)) d->reject();
}

// While it lives, answers every message box as it is shown with `button` (Escape for
// NoButton), recording "title|text" of each. The answer is queued from the box's Show event, so
// it runs in the box's own event loop, the first thing that loop does.
class DialogAnswerer : public QObject {
public:
    explicit DialogAnswerer(QMessageBox::StandardButton button,
                            std::function<void()> before_answer = nullptr)
        : button_(button), before_answer_(std::move(before_answer)) {
        qApp->installEventFilter(this);
    }
    ~DialogAnswerer() override { qApp->removeEventFilter(this); }

    const QStringList& seen() const { return seen_; }

    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* box = qobject_cast<QMessageBox*>(watched);
        if (event->type() != QEvent::Show || !box) return false;
        seen_ << box->windowTitle() + "|" + box->text();
        QTimer::singleShot(0, box, [this, box] {
            if (before_answer_) before_answer_();
            if (button_ == QMessageBox::NoButton)
                QTest::keyClick(box, Qt::Key_Escape);
            else if (auto* b = box->button(button_))
                press_when_exposed(b);
            else
                box->reject();
        });
        return false;
    }

private:
    QMessageBox::StandardButton button_;
    std::function<void()> before_answer_;
    QStringList seen_;
};

// Answers the "MFA code" dialog: types the code and presses OK, or presses Cancel (nullopt),
// recording "title|text" of every one it saw. Before the code it tries letters, which the entry
// refuses; ok_enabled_early() tells whether OK took them.
class MfaAnswerer : public QObject {
public:
    explicit MfaAnswerer(std::optional<QString> code) : code_(std::move(code)) {
        qApp->installEventFilter(this);
    }
    ~MfaAnswerer() override { qApp->removeEventFilter(this); }

    const QStringList& seen() const { return seen_; }
    bool ok_enabled_early() const { return ok_enabled_early_; }

    // Like DialogAnswerer: queued from the dialog's Show event, run by its own event loop.
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (event->type() != QEvent::Show || !dialog || dialog->objectName() != "mfa_dialog")
            return false;
        seen_ << dialog->windowTitle() + "|" + dialog->findChild<QLabel*>("mfa_text")->text();
        QTimer::singleShot(0, dialog, [this, dialog] {
            auto* buttons = dialog->findChild<QDialogButtonBox*>();
            if (!code_) {
                press_when_exposed(buttons->button(QDialogButtonBox::Cancel));
                return;
            }
            auto* entry = dialog->findChild<QLineEdit*>("mfa_code_entry");
            QTest::keyClicks(entry, "12ab");
            ok_enabled_early_ |= buttons->button(QDialogButtonBox::Ok)->isEnabled();
            entry->clear();
            QTest::keyClicks(entry, *code_);
            press_when_exposed(buttons->button(QDialogButtonBox::Ok));
        });
        return false;
    }

private:
    std::optional<QString> code_;
    QStringList seen_;
    bool ok_enabled_early_ = false;
};

}  // namespace zolt::test
