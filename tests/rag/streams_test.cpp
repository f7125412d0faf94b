#include "rag/streams.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace orvik::rag {
namespace {

TEST(StreamControls, ANewerStreamTakesTheIdOver) {
    const std::string id = "controls-takeover";
    core::StopSender first;
    register_stream_control(id, first);
    std::optional<StreamControlGuard> first_guard(std::in_place, id, first);
    EXPECT_FALSE(first.receiver().stopped());

    core::StopSender second;
    register_stream_control(id, second);
    std::optional<StreamControlGuard> second_guard(std::in_place, id, second);
    EXPECT_TRUE(first.receiver().stopped());
    EXPECT_FALSE(second.receiver().stopped());

    // The older call's clean-up leaves the newer entry.
    first_guard.reset();
    EXPECT_TRUE(has_stream_control(id));
    cancel_stream(id);
    EXPECT_TRUE(second.receiver().stopped());
    // A cancel never removes the entry and does not mark chat streams.
    EXPECT_TRUE(has_stream_control(id));
    EXPECT_FALSE(is_stream_cancelled(id));
    second_guard.reset();
    EXPECT_FALSE(has_stream_control(id));
}

TEST(StreamControls, CancelWithoutAnAnswerMarksTheChatStream) {
    const std::string id = "controls-chat";
    EXPECT_FALSE(is_stream_cancelled(id));
    cancel_stream(id);
    EXPECT_TRUE(is_stream_cancelled(id));
    EXPECT_FALSE(has_stream_control(id));
    // A chat stream starting under the id clears the mark; its end removes it.
    set_stream_cancelled(id, false);
    EXPECT_FALSE(is_stream_cancelled(id));
    cancel_stream(id);
    EXPECT_TRUE(is_stream_cancelled(id));
    clear_active_stream(id);
    EXPECT_FALSE(is_stream_cancelled(id));
    clear_active_stream(id);  // absent: nothing to do
}

TEST(StreamControls, SignalsCompareByCell) {
    core::StopSender a;
    core::StopSender copy = a;
    core::StopSender b;
    EXPECT_TRUE(a.same_signal(copy));
    EXPECT_FALSE(a.same_signal(b));
}

}  // namespace
}  // namespace orvik::rag
