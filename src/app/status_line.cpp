#include "app/status_line.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include "app/action_runner.h"

namespace zolt {

int message_lifetime_ms = 10000;

QColor tone_colour(Tone tone) {
    switch (tone) {
        case Tone::success:
            return QColor("green");
        case Tone::removal:
            return QColor("red");
        case Tone::plain:
            break;
    }
    return QColor("black");
}

StatusLine::StatusLine(const QFont& font, QWidget* parent)
    : QLabel(parent), clear_timer_(new QTimer(this)) {
    setFont(font);
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setContentsMargins(10, 0, 10, 0);
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setTextInteractionFlags(Qt::NoTextInteraction);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setFixedHeight(LINES * QFontMetrics(font).lineSpacing());
    clear_timer_->setSingleShot(true);
    clear_timer_->setTimerType(Qt::PreciseTimer);
    connect(clear_timer_, &QTimer::timeout, this, [this] { clear_line(); });
}

void StatusLine::set_details_link(QPushButton* link) { details_link_ = link; }

void StatusLine::set_open_details(std::function<void()> open_details) {
    open_details_ = std::move(open_details);
}

void StatusLine::show_message(const QString& text, const QColor& colour) {
    assert_event_thread("StatusLine::show_message");
    set_status(text, colour);
    start_clear();
}

void StatusLine::show_failure(const QString& text, FailureDetails details) {
    assert_event_thread("StatusLine::show_failure");
    set_status(text, QColor("red"), std::move(details));
    start_clear();
}

void StatusLine::start_clear() {
    // Restarting cancels the previous clear, so an old timer never clears a newer message. An
    // action's own text is cleared only after the action's end; a port left closed (or open) to
    // everyone stays said, with its details, until the next action's text replaces it.
    if (action_generation_ < 0 && !says_port_exposed(text().toStdString()))
        clear_timer_->start(message_lifetime_ms);
    else
        clear_timer_->stop();
}

void StatusLine::begin_action() {
    assert_event_thread("StatusLine::begin_action");
    // A text from before the action keeps its pending clear.
    action_generation_ = generation_ + 1;
    if (text().isEmpty() && failure_) set_failure(std::nullopt);
}

void StatusLine::end_action() {
    assert_event_thread("StatusLine::end_action");
    const bool said_something = generation_ >= action_generation_;
    action_generation_ = -1;
    if (said_something && !text().isEmpty() && !says_port_exposed(text().toStdString()))
        clear_timer_->start(message_lifetime_ms);
}

void StatusLine::hold(const QString& text) {
    held_text_.clear();
    show_message(text, Tone::plain);
    held_text_ = text;
}

StatusLine::Covered StatusLine::begin_step(const QString& step) {
    assert_event_thread("StatusLine::begin_step");
    Covered covered{text(), palette().color(QPalette::WindowText), failure_, 0};
    set_status(step, QColor("black"));
    covered.generation = generation_;
    return covered;
}

void StatusLine::end_step(Covered covered) {
    assert_event_thread("StatusLine::end_step");
    if (covered.generation != generation_) return;
    set_status(covered.text, covered.colour, std::move(covered.failure));
}

QString StatusLine::shown() const {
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
    return flat.left(cut) + '\n' + fm.elidedText(flat.mid(cut).trimmed(), Qt::ElideRight, width);
}

FailureDetails StatusLine::details() const {
    FailureDetails d = failure_.value_or(FailureDetails{});
    if (!text().isEmpty()) d.text = text().toStdString();
    return d;
}

void StatusLine::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && open_details_) open_details_();
    QLabel::mousePressEvent(event);
}

void StatusLine::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.drawText(contentsRect(), static_cast<int>(alignment()), shown());
}

void StatusLine::set_failure(std::optional<FailureDetails> failure) {
    failure_ = std::move(failure);
    if (!details_link_) return;
    details_link_->setVisible(failure_.has_value());
    details_link_->setToolTip(failure_ ? QString::fromStdString(failure_->text) : QString());
}

void StatusLine::set_status(const QString& given, const QColor& colour,
                            std::optional<FailureDetails> failure) {
    const QString& shown_text = held_text_.isEmpty() ? given : held_text_;
    if (!held_text_.isEmpty()) failure.reset();
    if (failure) failure->text = shown_text.toStdString();  // kept after the text has cleared
    set_failure(std::move(failure));
    setText(shown_text);
    setCursor(shown_text.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    setToolTip(shown_text);
    QPalette pal = palette();
    pal.setColor(QPalette::WindowText, colour);
    setPalette(pal);
    ++generation_;
    // The network calls run on the actions' thread, so the event loop paints it right away.
    update();
}

void StatusLine::clear_line() {
    // The text of the action under way stays until its end; a text from before goes on time.
    if (action_generation_ >= 0 && generation_ >= action_generation_) return;
    // A failure's link stays until the next action, so the last failure can still be read.
    setText(QString());
    setCursor(Qt::ArrowCursor);
    setToolTip(QString());
}

}  // namespace zolt
