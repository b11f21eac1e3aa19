// The follow's decisions with a scripted address and scripted Connects: which instances it
// connects at each check, how long it waits, and how a stop ends its loop.
#include "firewall/follow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "aws/cancel.h"

using namespace zolt;
using std::chrono::milliseconds;
using Keys = std::vector<std::string>;

namespace {

const milliseconds SECOND{1000};

}  // namespace

TEST(FollowWait, TheIntervalThenDoublingWhileFailingUpToAMinute) {
    const struct {
        milliseconds interval;
        int failures;
        milliseconds wait;
    } cases[] = {
        {5 * SECOND, 0, 5 * SECOND},     {5 * SECOND, 1, 5 * SECOND},
        {5 * SECOND, 2, 10 * SECOND},    {5 * SECOND, 4, 40 * SECOND},
        {5 * SECOND, 5, 60 * SECOND},    {5 * SECOND, 1000, 60 * SECOND},
        {300 * SECOND, 0, 300 * SECOND}, {300 * SECOND, 7, 300 * SECOND},
        {45 * SECOND, 2, 60 * SECOND},
    };
    for (const auto& c : cases)
        EXPECT_EQ(follow_wait(c.interval, c.failures), c.wait)
            << c.interval.count() << " ms, " << c.failures << " failures";
}

// A scripted world: the address the lookup gives and the keys whose Connect fails.
struct World {
    std::optional<std::string> ip = "203.0.113.7";
    Keys failing;
    Keys connects;  // "key=ip" in order
    Follow::Lookup lookup() {
        return [this] { return ip; };
    }
    Follow::Connect connect() {
        return [this](const std::string& key, const std::string& given) {
            connects.push_back(key + "=" + given);
            return std::find(failing.begin(), failing.end(), key) == failing.end();
        };
    }
    Keys take() { return std::exchange(connects, {}); }
};

TEST(Follow, ConnectsEachInstanceOnceForEachAddressAndRetriesOnlyWhatFailed) {
    World w;
    Follow follow({"a||X", "b||X"}, 10 * SECOND);

    FollowCheck first = follow.check(w.lookup(), w.connect());
    EXPECT_EQ(w.take(), (Keys{"a||X=203.0.113.7", "b||X=203.0.113.7"}));
    EXPECT_FALSE(first.changed);
    EXPECT_EQ(first.wait, 10 * SECOND);

    // The same address: nothing to do.
    FollowCheck same = follow.check(w.lookup(), w.connect());
    EXPECT_TRUE(w.take().empty());
    EXPECT_FALSE(same.changed);
    EXPECT_EQ(same.wait, 10 * SECOND);

    // A change, and b refuses: a check that failed, so the wait grows, and only b is tried again.
    w.ip = "198.51.100.20";
    w.failing = {"b||X"};
    FollowCheck changed = follow.check(w.lookup(), w.connect());
    EXPECT_TRUE(changed.changed);
    EXPECT_EQ(w.take(), (Keys{"a||X=198.51.100.20", "b||X=198.51.100.20"}));
    EXPECT_EQ(changed.failed, Keys{"b||X"});
    EXPECT_EQ(changed.wait, 10 * SECOND);
    follow.check(w.lookup(), w.connect());
    EXPECT_EQ(w.take(), Keys{"b||X=198.51.100.20"});
    EXPECT_EQ(follow.check(w.lookup(), w.connect()).wait, 40 * SECOND);
    w.take();

    // The lookup failing counts too; the first success brings the interval back.
    w.failing.clear();
    w.ip.reset();
    EXPECT_EQ(follow.check(w.lookup(), w.connect()).wait, 60 * SECOND);
    EXPECT_TRUE(w.take().empty());
    w.ip = "198.51.100.20";
    FollowCheck recovered = follow.check(w.lookup(), w.connect());
    EXPECT_EQ(w.take(), Keys{"b||X=198.51.100.20"});
    EXPECT_FALSE(recovered.changed);
    EXPECT_EQ(recovered.wait, 10 * SECOND);

    // A key added later is connected at the next check; a dropped one is forgotten.
    follow.set_keys({"b||X", "c||X"});
    follow.check(w.lookup(), w.connect());
    EXPECT_EQ(w.take(), Keys{"c||X=198.51.100.20"});
    follow.set_keys({"a||X", "b||X", "c||X"});
    follow.check(w.lookup(), w.connect());
    EXPECT_EQ(w.take(), Keys{"a||X=198.51.100.20"});
}

TEST(Follow, AStopBetweenTwoConnectsLeavesTheRestForLater) {
    World w;
    Follow follow({"a||X", "b||X"}, SECOND);
    bool stop = false;
    auto connect = [&](const std::string& key, const std::string& ip) {
        stop = true;  // comes while a's change runs
        return w.connect()(key, ip);
    };
    FollowCheck check = follow.check(w.lookup(), connect, [&] { return stop; });
    EXPECT_TRUE(check.stopped);
    EXPECT_EQ(w.take(), Keys{"a||X=203.0.113.7"});
    follow.check(w.lookup(), w.connect());
    EXPECT_EQ(w.take(), Keys{"b||X=203.0.113.7"});
}

// The loop: a stop during a wait ends it at once; one during a lookup cancels the lookup (it
// only reads); one after a Connect began writing lets that Connect finish.
TEST(Follow, RunEndsAtAStopAndNeverInTheMiddleOfAWrite) {
    {
        World w;
        Follow follow({"a||X"}, milliseconds(3600000));
        FollowStop stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(milliseconds(50));
            stop.request();
        });
        int checks = 0;
        run_follow(follow, w.lookup(), w.connect(), stop, [&](const FollowCheck&) { ++checks; });
        stopper.join();
        EXPECT_EQ(checks, 1);
        EXPECT_EQ(w.take(), Keys{"a||X=203.0.113.7"});
    }
    {
        Follow follow({"a||X"}, SECOND);
        FollowStop stop;
        std::atomic<bool> looking{false};
        auto lookup = [&]() -> std::optional<std::string> {
            looking = true;
            for (;;) aws::sleep_unless_cancelled(milliseconds(5));  // an answer that never comes
        };
        std::thread stopper([&] {
            while (!looking) std::this_thread::yield();
            stop.request();
        });
        int checks = 0;
        run_follow(
            follow, lookup, [](const std::string&, const std::string&) { return true; }, stop,
            [&](const FollowCheck&) { ++checks; });
        stopper.join();
        EXPECT_EQ(checks, 0);
    }
    {
        Follow follow({"a||X", "b||X"}, SECOND);
        FollowStop stop;
        Keys done;
        auto connect = [&](const std::string& key, const std::string&) {
            aws::begin_write();
            stop.request();  // refused for this change: it has begun writing
            aws::sleep_unless_cancelled(milliseconds(20));
            done.push_back(key);
            return true;
        };
        World w;
        run_follow(follow, w.lookup(), connect, stop);
        EXPECT_EQ(done, Keys{"a||X"});
    }
}
