// "Keep me connected" in the window: the check box beside the selector, the instances it follows
// (follow.json), the checks of the address every ZOLT_FOLLOW_SECONDS and when the network changes,
// each an action of the window's runner that waits its turn, and the tray that keeps following
// after the window is closed. The checks themselves are the core's Follow (firewall/follow.h).
// Event thread only, but for the check's work, which runs on the worker.
#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "firewall/follow.h"

class QSystemTrayIcon;

namespace zolt {

class ActionContext;
class MainWindow;

// After a network change the new address needs a moment to settle.
inline constexpr std::chrono::milliseconds FOLLOW_NETWORK_SETTLE{2000};

class WindowFollow : public QObject {
public:
    explicit WindowFollow(MainWindow& window);
    ~WindowFollow() override;

    // Binds the check box and the selector, reads follow.json and starts following what it names.
    void open();

    // The followed instances of the local list, in its order.
    std::vector<std::string> followed_keys() const;
    // A check as soon as no other action runs.
    void check_now();
    // The network changed: a check after FOLLOW_NETWORK_SETTLE, unless checks keep failing, whose
    // next try stays where it is.
    void network_changed();
    // The wait until the next check, while one is due; nullopt while a check runs or waits its
    // turn, or nothing is followed.
    std::optional<std::chrono::milliseconds> next_wait() const;
    // A check waits for another action to end.
    bool waiting_turn() const { return waiting_turn_; }

    // The window is asked to close: with a tray on the desktop and something followed, asks once
    // whether to keep following from the tray, and if so hides the window there. True when the
    // window stays (hidden in the tray).
    bool keep_in_tray();
    QSystemTrayIcon* tray() const { return tray_; }

private:
    void toggled(bool on);
    void show_selection();
    void schedule(std::chrono::milliseconds wait);
    void start_check();
    void run_check(ActionContext& context);
    void checked(const FollowCheck& result, const std::vector<std::pair<std::string, bool>>& notes);
    void action_ended();
    void show_tray();
    void update_tray();
    void watch_network();

    MainWindow& window_;
    Follow follow_;
    std::set<std::string> followed_;  // as in follow.json
    QTimer timer_;
    bool waiting_turn_ = false;  // a check waits for another action
    bool checking_ = false;      // the running action is a check
    bool failing_ = false;       // the last check failed: its next try is not brought forward
    std::optional<FollowCheck> last_;
    QString last_checked_;              // when the last check ended, "14:02"
    QString last_note_;                 // the last change or failure, for the tray's tooltip
    std::optional<bool> keep_in_tray_;  // the answer to the question, once asked
    bool quitting_ = false;             // "Quit" in the tray
    QSystemTrayIcon* tray_ = nullptr;
};

}  // namespace zolt
