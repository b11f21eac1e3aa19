// Answers the program's modal dialogs from widget tests.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <functional>

namespace zolt::test {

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
                b->click();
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

}  // namespace zolt::test
