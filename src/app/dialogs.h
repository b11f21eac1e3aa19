// The window's modal questions: a warning, a yes/no and the dialog "MFA code". One is open at a
// time (a question asked inside another's event loop stacks on it); closing the window answers
// the open one No. Event thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <optional>

class QDialog;
class QWidget;

namespace zolt {

class Dialogs {
public:
    // parent: the window the questions are shown over.
    explicit Dialogs(QWidget* parent = nullptr) : parent_(parent) {}

    void warn(const QString& title, const QString& text);
    bool ask_yes_no(const QString& title, const QString& text);
    // The current code of the MFA device serial for profile's role, or nullopt when cancelled.
    // OK takes six digits.
    std::optional<QString> ask_mfa_code(const QString& profile, const QString& serial);
    // The open question (a yes/no, a warning or the "MFA code" dialog) is answered No, or
    // cancelled.
    void answer_open_question_no();

private:
    int ask(QDialog& dialog);

    QWidget* parent_;
    QPointer<QDialog> open_question_;
};

}  // namespace zolt
