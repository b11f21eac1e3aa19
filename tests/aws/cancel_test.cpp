// Work beside an action's thread: it runs under the action's token and its failure reaches the
// action at the join.
#include "aws/cancel.h"

#include <gtest/gtest.h>

#include <stdexcept>

using zolt::aws::Beside;
using zolt::aws::CancelScope;
using zolt::aws::CancelToken;

TEST(Beside, RunsUnderTheCallersTokenAndRethrowsAtTheJoin) {
    CancelToken token;
    CancelScope scope(&token);
    token.cancel();
    bool saw_cancel = false;
    Beside beside([&] { saw_cancel = zolt::aws::cancel_requested(); });
    beside.join();
    EXPECT_TRUE(saw_cancel);

    // A cancelled wait beside ends as the action's own would.
    Beside waits([] { zolt::aws::sleep_unless_cancelled(std::chrono::seconds(30)); });
    EXPECT_THROW(waits.join(), zolt::aws::Cancelled);

    Beside fails([] { throw std::runtime_error("no answer from the echo service"); });
    try {
        fails.join();
        ADD_FAILURE() << "the failure was dropped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no answer from the echo service");
    }
    EXPECT_NO_THROW(fails.join());  // said once

    // Outside any action: no token, and empty work starts nothing.
    CancelScope none(nullptr);
    bool ran = false, cancelled = true;
    {
        Beside plain([&] {
            ran = true;
            cancelled = zolt::aws::cancel_requested();
        });
    }  // joined by its destructor
    EXPECT_TRUE(ran);
    EXPECT_FALSE(cancelled);
    Beside empty{std::function<void()>()};
    EXPECT_NO_THROW(empty.join());
}
