// Answers the program's modal dialogs from widget tests.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <memory>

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

}  // namespace zolt::test
