/*
 * Keeps the followed instances open to this machine's current address by running repeated checks
 * as ordinary window actions. A single-shot timer, a ticked box or a network change leads to
 * start_check, which hands run_check to the worker; its result comes back through checked on the
 * event thread, and action_ended then arms the timer for the next round. The flags checking_ and
 * waiting_turn_ tell whose action is ending and whether a check is still owed. The tray half lets
 * this go on after the window is hidden.
 */
#include "app/window_follow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QSignalBlocker>
#include <QStyle>
#include <QTime>
#include <QWidget>
#include <algorithm>

#include "app/action_runner.h"
#include "app/diagnostics.h"
#include "app/program.h"
#include "app/settings.h"
#include "app/status_line.h"
#include "app/window.h"
#include "aws/text.h"
#include "firewall/connect_action.h"
#include "instances/followed.h"
#include "instances/instance_list.h"
#include "platform/platform.h"

#if QT_CONFIG(systemtrayicon)
#include <QSystemTrayIcon>
#endif
#ifdef ZOLT_NETWORK_INFORMATION
#include <QNetworkInformation>
#endif

namespace zolt {

namespace {

const char* const TITLE = "ZOLT - IP Whitelist";

// The window's context for a check: everything goes on to the window, and the changes and
// failures are noted for the tray. Nobody pressed anything, so nothing is asked: a ::/0 stays
// and the text says so, as with `zolt follow`.
class CheckContext : public ActionContext {
public:
    explicit CheckContext(ActionContext& window) : window_(window) {}

    void progress(const std::string& text) override { window_.progress(text); }
    void begin_step(const std::string& text) override { window_.begin_step(text); }
    void end_step() override { window_.end_step(); }
    bool ask(const std::string&, const std::string&) override { return false; }
    void outcome(const std::string& text, Tone tone) override {
        // Only successes and failures become notes; progress and plain outcomes would be noise in
        // the tray.
        if (tone == Tone::success) notes.emplace_back(text, false);
        window_.outcome(text, tone);
    }
    void failed(const std::string& text, FailureDetails details) override {
        notes.emplace_back(text, true);
        window_.failed(text, std::move(details));
    }
    void update_view(const std::function<void()>& change) override { window_.update_view(change); }

    // Filled on the worker and read on the event thread only inside update_view, while the worker
    // waits, so it needs no lock.
    std::vector<std::pair<std::string, bool>> notes;  // text, whether it is a failure

private:
    ActionContext& window_;
};

}  // namespace

WindowFollow::WindowFollow(MainWindow& window)
    : window_(window), follow_({}, std::chrono::seconds(window.program().settings.follow_seconds)) {
    // Single shot, so a slow check can't overlap the next: the timer is armed again only once the
    // check's action has ended.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { start_check(); });
}

WindowFollow::~WindowFollow() {
#if QT_CONFIG(systemtrayicon)
    // The icon has no parent and is deleted here; it is null if the tray was never shown. Its menu
    // belongs to the root widget, which the window deletes after this object.
    delete tray_;
#endif
}

void WindowFollow::open() {
    const Widgets& w = window_.widgets();
    const std::filesystem::path file = followed_file(window_.program().settings.INSTANCE_FILE);
    FollowedRead read = load_followed(file);
    if (!read.problem.empty())
        print_error_line("Could not read the followed instances " + platform::path_text(file) +
                         ": " + read.problem);
    followed_ = std::move(read.keys);
    connect(w.follow_box, &QCheckBox::toggled, this, [this](bool on) { toggled(on); });
    connect(w.instance_menu, &QComboBox::currentTextChanged, this, [this] { show_selection(); });
    // Connected before the first start_check below, whose end must reach action_ended or no
    // further check would be scheduled.
    connect(&window_.runner(), &ActionRunner::idle, this, [this] { action_ended(); });
    show_selection();
    watch_network();
    if (!followed_keys().empty()) start_check();
}

// The followed keys that are still in the instance list, in list order and without repeats: a list
// of a, b, a, c with c and a followed gives a, c. A followed key missing from the list stays in
// followed_ but is not checked.
std::vector<std::string> WindowFollow::followed_keys() const {
    std::vector<std::string> keys;
    for (const auto& key : load_instances(window_.program().settings.INSTANCE_FILE))
        if (followed_.contains(key) && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    return keys;
}

void WindowFollow::show_selection() {
    QCheckBox* box = window_.widgets().follow_box;
    const QString key = window_.instance_var();
    // Without the blocker, merely selecting another instance would emit toggled, which saves the
    // file and may start a check.
    const QSignalBlocker quiet(box);
    box->setEnabled(!key.isEmpty());
    box->setChecked(followed_.contains(key.toStdString()));
}

void WindowFollow::toggled(bool on) {
    const std::string key = window_.instance_var().toStdString();
    if (key.empty()) return;
    if (on)
        followed_.insert(key);
    else
        followed_.erase(key);
    const std::filesystem::path file = followed_file(window_.program().settings.INSTANCE_FILE);
    try {
        // The set in memory has already changed, so when saving fails the choice still holds until
        // the program ends.
        save_followed(file, followed_);
    } catch (const std::exception& e) {
        print_line(std::string("Error in follow: ") + e.what());
        FailureDetails details;
        details.action = action_title("follow");
        window_.status().show_failure(QString("Error: ") + e.what(), details);
    }
    if (on) {
        check_now();  // the new instance is given the address at once
    } else if (followed_keys().empty()) {
        // Reached only when the last followed instance is dropped; while others remain, the timer
        // keeps its pace. A check already running is left to finish, and the one scheduled after
        // it finds no keys and stops there.
        timer_.stop();
        waiting_turn_ = false;
        update_tray();
    }
}

void WindowFollow::check_now() { start_check(); }

void WindowFollow::network_changed() {
    // After a failed check the wait already set stands, so a flapping network can't cause a string
    // of failures.
    if (failing_ || checking_ || waiting_turn_ || followed_keys().empty()) return;
    // A network change only brings the next check forward. A check due sooner keeps its time, so a
    // burst of changes doesn't keep pushing it back.
    if (!timer_.isActive() || timer_.remainingTime() > FOLLOW_NETWORK_SETTLE.count())
        schedule(FOLLOW_NETWORK_SETTLE);
}

std::optional<std::chrono::milliseconds> WindowFollow::next_wait() const {
    if (!timer_.isActive()) return std::nullopt;
    // The whole wait as it was set, not the time left of it.
    return std::chrono::milliseconds(timer_.interval());
}

void WindowFollow::schedule(std::chrono::milliseconds wait) {
    timer_.start(static_cast<int>(wait.count()));
}

// Event thread only. Leaves by one of three ways: nothing followed, so the cycle ends; another
// action running, so the check is owed; or a check started.
void WindowFollow::start_check() {
    timer_.stop();
    const std::vector<std::string> keys = followed_keys();
    if (keys.empty()) {
        waiting_turn_ = false;
        return;
    }
    // One action at a time: the check waits for the running one (action_ended starts it).
    if (window_.action_running()) {
        waiting_turn_ = true;
        return;
    }
    waiting_turn_ = false;
    // Safe to change here because no action is running, so the worker is not using follow_.
    follow_.set_keys(keys);
    // Empty until checked stores a result, which is how action_ended recognises a check that was
    // cut short.
    last_.reset();
    checking_ = true;
    window_.run([this](ActionContext& context) { run_check(context); },
                QString::fromStdString(joined(server_names(keys), ", ")));
}

// On the actions' thread; the event thread does not touch follow_ while a check runs.
void WindowFollow::run_check(ActionContext& context) {
    Program& program = window_.program();
    CheckContext check(context);
    const FollowCheck result = follow_.check(
        [&]() -> std::optional<std::string> {
            try {
                return lookup_public_ip(check, program.lookup_config());
            } catch (const std::exception& e) {
                // A failed lookup becomes a reported failure and an empty address instead of
                // ending the whole check.
                report_failure(check, "Error in follow:", e);
                return std::nullopt;
            }
        },
        [&](const std::string& key, const std::string& ip) {
            return connect_with_address(window_, check, key, ip);
        });
    // Waits for the event thread, so the references to these locals stay valid, and last_ is set
    // before action_ended runs. An exception leaving follow_.check skips this line and leaves
    // last_ empty.
    context.update_view([&] { checked(result, check.notes); });
}

void WindowFollow::checked(const FollowCheck& result,
                           const std::vector<std::pair<std::string, bool>>& notes) {
    last_ = result;
    // One failed instance is enough: an address found but one of three instances failed still
    // counts as failing.
    failing_ = !result.ip || !result.failed.empty();
    last_checked_ = QTime::currentTime().toString("HH:mm");
    // A check without notes keeps the previous text, so the tooltip goes on showing the last thing
    // that happened.
    if (!notes.empty()) last_note_ = QString::fromStdString(notes.back().first);
#if QT_CONFIG(systemtrayicon)
    // Messages pop up only while the icon is visible; with the window open, the status line has
    // already shown them.
    if (tray_ && tray_->isVisible())
        for (const auto& [text, failure] : notes)
            tray_->showMessage(TITLE, QString::fromStdString(text),
                               failure ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
#endif
}

void WindowFollow::action_ended() {
    // The signal comes at the end of any action; only a check's own end sets the next wait.
    if (checking_) {
        checking_ = false;
        // A cancelled check tells nothing: the next one comes after the interval.
        schedule(last_ ? last_->wait : follow_.interval());
        update_tray();
    }
    // Queued, so that whoever waits for this end sees it before the check begins.
    if (waiting_turn_)
        QTimer::singleShot(0, this, [this] {
            // Both may have changed since this was queued. Dropping the last instance clears
            // waiting_turn_; if another action got in first, the flag stays set and that action's
            // end tries again.
            if (waiting_turn_ && !window_.action_running()) start_check();
        });
}

// True means the window was hidden and must not close; false lets the close go on. Nothing
// followed, no tray on the desktop or a "Quit" under way gives false without a question.
bool WindowFollow::keep_in_tray() {
#if QT_CONFIG(systemtrayicon)
    if (quitting_ || followed_keys().empty() || !QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    // Empty means not asked yet. Either answer is kept for this object's life, so a later close
    // doesn't ask again.
    if (!keep_in_tray_) {
        const std::string servers = joined(server_names(followed_keys()), ", ");
        keep_in_tray_ = window_.dialogs().ask_yes_no(
            "Keep me connected",
            QString::fromStdString("Keep following this machine's address on " + servers +
                                   " from the tray after the window closes?"));
    }
    if (!*keep_in_tray_) return false;
    show_tray();
    // The application ends by the tray's "Quit" now, not with its last window.
    QApplication::setQuitOnLastWindowClosed(false);
    window_.widgets().root->hide();
    return true;
#else
    return false;
#endif
}

void WindowFollow::show_tray() {
#if QT_CONFIG(systemtrayicon)
    // The icon and its menu are built on first use and reused after "Open" has hidden them.
    if (!tray_) {
        QWidget* root = window_.widgets().root;
        tray_ = new QSystemTrayIcon(root->style()->standardIcon(QStyle::SP_DriveNetIcon));
        auto* menu = new QMenu(root);
        // Must stay the first entry: a click on the icon triggers the menu's first action.
        menu->addAction("Open", this, [this, root] {
            tray_->hide();
            QApplication::setQuitOnLastWindowClosed(true);
            root->show();
            root->raise();
            root->activateWindow();
        });
        menu->addAction("Quit", this, [this] {
            // Set before quit(), so that keep_in_tray refuses to hold the window while the
            // application ends.
            quitting_ = true;
            tray_->hide();
            // The window's end cancels a read and lets an allow-list change finish.
            QApplication::quit();
        });
        tray_->setContextMenu(menu);
        connect(tray_, &QSystemTrayIcon::activated, this, [menu](auto reason) {
            if (reason == QSystemTrayIcon::Trigger) menu->actions().first()->trigger();
        });
    }
    update_tray();
    tray_->show();
#endif
}

// Does nothing until show_tray has built the icon. Before the first check the tooltip is one line;
// later it may read "Keeping connected: web, db" and below it "Last check failed at 14:05".
void WindowFollow::update_tray() {
#if QT_CONFIG(systemtrayicon)
    if (!tray_) return;
    const std::vector<std::string> keys = followed_keys();
    QString tip =
        keys.empty()
            ? QString("Following nothing")
            : QString::fromStdString("Keeping connected: " + joined(server_names(keys), ", "));
    if (!last_checked_.isEmpty()) {
        tip += "\n" + QString(failing_ ? "Last check failed at " : "Checked at ") + last_checked_;
        // The address is added only after a check that fully worked; last_ is empty while a new
        // one runs.
        if (last_ && last_->ip && !failing_) tip += " (" + QString::fromStdString(*last_->ip) + ")";
    }
    if (!last_note_.isEmpty()) tip += "\n" + last_note_;
    tray_->setToolTip(tip);
#endif
}

void WindowFollow::watch_network() {
#ifdef ZOLT_NETWORK_INFORMATION
    // Without a network backend the checks simply rest on the timer.
    if (!QNetworkInformation::instance() && !QNetworkInformation::loadDefaultBackend()) return;
    QNetworkInformation* info = QNetworkInformation::instance();
    connect(info, &QNetworkInformation::reachabilityChanged, this, [this](auto reachability) {
        // Going offline is ignored, since a check could only fail then; a change of medium, such
        // as cable to Wi-Fi, counts as it may bring a new address.
        if (reachability == QNetworkInformation::Reachability::Online) network_changed();
    });
    connect(info, &QNetworkInformation::transportMediumChanged, this,
            [this] { network_changed(); });
#endif
}

}  // namespace zolt
