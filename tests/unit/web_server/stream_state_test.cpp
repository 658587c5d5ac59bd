// The screen stream's client states and display counts, without the network.
#include <gtest/gtest.h>

#include "http_api/http_api_stream_state.h"

namespace {

constexpr uint8_t kFront = 0;
constexpr uint8_t kBack = 1;

StreamClientStatus fresh_client() {
    return {STREAM_DISPLAY_NONE, StreamClientStateIdle};
}

// One client and one set of counts run through the whole test, so each expectation depends on the
// calls before it. The reply text tells which branch was taken, and the counts and mode show its
// effect.
TEST(StreamState, DisplayRequestsAnswerAndMoveTheCounts) {
    StreamCounts counts{0, 0, ApiStreamingModeIdle};
    StreamClientStatus client = fresh_client();
    EXPECT_STREQ(stream_client_request_display(&client, &counts, kFront), "Start streaming...");
    EXPECT_EQ(counts.front_clients_count, 1);
    EXPECT_EQ(counts.mode, ApiStreamingModeSingleScreen);
    EXPECT_STREQ(stream_client_request_display(&client, &counts, kFront), "Same screen ignore");
    EXPECT_EQ(counts.front_clients_count, 1);
    // Switching moves the client from one count to the other, front 1 to 0 and back 0 to 1. The
    // total stays 1, so the mode remains single screen.
    EXPECT_STREQ(stream_client_request_display(&client, &counts, kBack), "Change screen");
    EXPECT_EQ(counts.front_clients_count, 0);
    EXPECT_EQ(counts.back_clients_count, 1);
    EXPECT_EQ(counts.mode, ApiStreamingModeSingleScreen);
    EXPECT_EQ(client.display_id, kBack);
    // The request takes a wider type than the stored display id. Cut down to uint8_t before the
    // range check, 256 would become 0 and pass as the front display. A refused value must leave
    // both the client and the counts as they were.
    for(long wrong : {2L, -1L, 256L}) {
        EXPECT_STREQ(stream_client_request_display(&client, &counts, wrong), "Wrong display value") << wrong;
    }
    EXPECT_EQ(client.display_id, kBack);
    EXPECT_EQ(counts.back_clients_count, 1);

    StreamClientStatus other = fresh_client();
    EXPECT_STREQ(stream_client_request_display(&other, &counts, kFront), "Start streaming...");
    EXPECT_EQ(counts.mode, ApiStreamingModeDualScreen);
    // The counts go from one client on each display to the back one alone, so removal has to work
    // out the mode again as well as lower a count.
    stream_counts_remove(&counts, &other);
    EXPECT_EQ(counts.mode, ApiStreamingModeSingleScreen);
    EXPECT_EQ(counts.front_clients_count + counts.back_clients_count, 1);
    // A client that never chose is counted for neither.
    StreamClientStatus idle = fresh_client();
    stream_counts_remove(&counts, &idle);
    EXPECT_EQ(counts.back_clients_count, 1);
}

TEST(StreamState, ClientsWaitingForTheirPongCannotChooseADisplay) {
    StreamCounts counts{0, 0, ApiStreamingModeIdle};
    StreamClientStatus client = fresh_client();
    stream_client_heartbeat(&client);
    EXPECT_EQ(client.state, StreamClientStateRequestingPing);
    EXPECT_STREQ(stream_client_request_display(&client, &counts, kFront), "Unknown client state");
    EXPECT_EQ(counts.front_clients_count, 0);
    // The answer leads back to Idle here because no display was chosen before the ping. A client
    // that had chosen one returns to Active, as the next test shows.
    stream_client_answered(&client);
    EXPECT_EQ(client.state, StreamClientStateIdle);
    EXPECT_STREQ(stream_client_request_display(&client, &counts, kFront), "Start streaming...");
}

TEST(StreamState, HeartbeatPingsThenClosesAClientThatDoesNotAnswer) {
    StreamCounts counts{0, 0, ApiStreamingModeIdle};
    StreamClientStatus client = fresh_client();
    stream_client_request_display(&client, &counts, kBack);
    // The second argument is the display whose frame is at hand: a client gets a frame only for
    // the display it chose.
    EXPECT_EQ(stream_client_wakeup(&client, kBack), StreamWakeupSendFrame);
    EXPECT_EQ(stream_client_wakeup(&client, kFront), StreamWakeupNothing);

    stream_client_heartbeat(&client);
    // The heartbeat only marks the ping as due. The wakeup hands out the ping and moves the client
    // to WaitingPong in the same call, so a second wakeup does not send it again.
    EXPECT_EQ(stream_client_wakeup(&client, kBack), StreamWakeupSendPing);
    EXPECT_EQ(client.state, StreamClientStateWaitingPong);
    EXPECT_EQ(stream_client_wakeup(&client, kBack), StreamWakeupNothing);  // no frames while waiting
    stream_client_answered(&client);
    EXPECT_EQ(client.state, StreamClientStateActive);

    stream_client_heartbeat(&client);
    stream_client_wakeup(&client, kBack);
    // This heartbeat finds the client still in WaitingPong, with no answer since the last ping,
    // and gives it up. The next wakeup then asks for the close.
    stream_client_heartbeat(&client);
    EXPECT_EQ(client.state, StreamClientStateInvalid);
    EXPECT_EQ(stream_client_wakeup(&client, kBack), StreamWakeupClose);
    // A further heartbeat must not bring an Invalid client back to a state where it would be
    // pinged again.
    stream_client_heartbeat(&client);
    EXPECT_EQ(client.state, StreamClientStateInvalid);
}

TEST(StreamState, NextDisplayFollowsTheMode) {
    const struct {
        StreamCounts counts;
        uint8_t current;
        uint8_t next;
    } cases[] = {
        {{0, 0, ApiStreamingModeIdle}, kFront, kFront},
        {{0, 0, ApiStreamingModeIdle}, kBack, kBack},
        {{1, 0, ApiStreamingModeSingleScreen}, kBack, kFront},
        {{0, 2, ApiStreamingModeSingleScreen}, kFront, kBack},
        {{1, 1, ApiStreamingModeDualScreen}, kFront, kBack},
        {{1, 3, ApiStreamingModeDualScreen}, kBack, kFront},
    };
    // Idle keeps the current display, and single screen picks the one that has clients, whichever
    // was current. Dual screen alternates, and the number of clients on each side does not matter:
    // with 1 and 3, back is still followed by front.
    for(const auto& c : cases) {
        EXPECT_EQ(stream_next_display(&c.counts, c.current), c.next)
            << int(c.counts.mode) << " " << int(c.current);
    }
}

}  // namespace
