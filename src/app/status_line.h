// The status line of the window: one line's place at a fixed height whatever the text, its
// colour, its pending clear, the facts of the failure it shows (which its "Details" link opens)
// and the text held while the window waits to close. Event thread only.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <functional>
#include <optional>

#include "app/action_context.h"
#include "app/failure.h"

class QPushButton;
class QTimer;

namespace zolt {

// How long a status message stays; tests shorten it.
extern int message_lifetime_ms;

// The colour of a tone on the status line: black, green, red.
QColor tone_colour(Tone tone);

class StatusLine : public QLabel {
public:
    // Two lines: beside the Connect button one line holds too little of a failure to be useful.
    static constexpr int LINES = 2;

    StatusLine(const QFont& font, QWidget* parent);

    // "Details", beside the line while it shows a failure; opening the details is open_details.
    void set_details_link(QPushButton* link);
    void set_open_details(std::function<void()> open_details);

    // Shows text in colour for message_lifetime_ms. A text too long for the line ends in "…"
    // there and is whole in text() and the tooltip.
    void show_message(const QString& text, const QColor& colour);
    void show_message(const QString& text, Tone tone = Tone::plain) {
        show_message(text, tone_colour(tone));
    }
    // A failure in red, whose details the "Details" link then opens.
    void show_failure(const QString& text, FailureDetails details);
    // From now until the window is destroyed, the line shows text whatever else comes.
    void hold(const QString& text);

    // While an action runs its texts stay: the lifetime of the last one starts at the action's
    // end. The start also drops a failure whose text has cleared (its link stayed until now).
    void begin_action();
    void end_action();
    // Whether the details dialog has something to show: a text, or the last failure's link.
    bool has_details() const { return !text().isEmpty() || failure_.has_value(); }

    // What a step's text covered, to be given back when the step ends.
    struct Covered {
        QString text;
        QColor colour;
        std::optional<FailureDetails> failure;
        int generation = 0;
    };
    // The black text of a step that may wait, shown at once (the pending clear is left running).
    Covered begin_step(const QString& text);
    // The line shows again what the step covered, unless a newer message came.
    void end_step(Covered covered);

    // The text as painted: line breaks as spaces, broken at a space into at most two lines, the
    // second cut to the width.
    QString shown() const;
    // What the details dialog shows of the line now: its whole text, and the facts of the
    // failure when it shows one (or showed it last: its text cleared, its link stays).
    FailureDetails details() const;
    // The pending clear of the line.
    const QTimer& clear_timer() const { return *clear_timer_; }

    QSize sizeHint() const override { return {0, height()}; }
    QSize minimumSizeHint() const override { return {0, height()}; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void set_failure(std::optional<FailureDetails> failure);
    void set_status(const QString& given, const QColor& colour,
                    std::optional<FailureDetails> failure = std::nullopt);
    void clear_line();
    void start_clear();

    QTimer* clear_timer_;
    QPushButton* details_link_ = nullptr;
    std::function<void()> open_details_;
    // Changes with every message, so that a step's text knows whether a newer one replaced it.
    int generation_ = 0;
    // The running action's first generation; -1 while none runs.
    int action_generation_ = -1;
    // While the window waits for an action to end before it closes, the line says why.
    QString held_text_;
    // The facts of the failure the line shows, if it shows one.
    std::optional<FailureDetails> failure_;
};

}  // namespace zolt
