/*
 * Builds each modal question on the stack and runs it through ask, which records the open dialog
 * for as long as its nested event loop runs. The public questions differ in the widgets they set
 * up and in how they read the result. While exec blocks its caller, answer_open_question_no can
 * reach the recorded dialog from inside that loop and reject it.
 */
#include "app/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "app/action_runner.h"

namespace zolt {

int Dialogs::ask(QDialog& dialog) {
    assert_event_thread("Dialogs::ask");
    // Keeps the question this one was asked inside, so that it counts as the open one again
    // afterwards. The QPointer turns null should that dialog be destroyed meanwhile.
    QPointer<QDialog> outer = open_question_;
    open_question_ = &dialog;
    const int answer = dialog.exec();
    open_question_ = outer;
    return answer;
}

void Dialogs::warn(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, parent_);
    box.setTextFormat(Qt::PlainText);
    ask(box);
}

bool Dialogs::ask_yes_no(const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    parent_);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    // Whatever is not Yes counts as No, including the result that reject() leaves.
    return ask(box) == QMessageBox::Yes;
}

void Dialogs::answer_open_question_no() {
    // Only the innermost question is rejected; an outer one stays open.
    if (open_question_) open_question_->reject();
}

std::optional<QString> Dialogs::ask_mfa_code(const QString& profile, const QString& serial) {
    QDialog dialog(parent_);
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
    // Shorter entries must pass the validator, or a code could not be typed digit by digit; the
    // length is checked below.
    entry->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,6}"), entry));
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setEnabled(false);
    // "12345" leaves OK disabled, "123456" enables it, and deleting a digit disables it again.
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
    // Override cursors stack, so this removes just the arrow and brings the busy cursor back.
    QApplication::restoreOverrideCursor();
    if (!given) return std::nullopt;
    return entry->text();
}

}  // namespace zolt
