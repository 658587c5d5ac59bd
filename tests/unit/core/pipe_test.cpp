/*
 * Tests pipes between two sides, Alice and Bob: bulk transfer, event loop callbacks, copying up to
 * a terminator, use as standard input and output, and misuse. What one side sends the other
 * receives, and a freed side leaves its partner with a broken pipe that can still be drained. In
 * the callback tests a helper thread acts on the far side while the test's own thread runs the
 * event loop. Teardown keeps an order: join the helper, detach the side from its loop, free the
 * side, then free the loop.
 */
#include <string>
#include <vector>

#include <containers/pipe.h>

#include "core_fixture.hpp"
#include "tavo_kernel.h"

namespace {

// Asks for exactly what is buffered, so it does not wait for more and yields an empty string when
// nothing is there.
std::string drain(PipeSide* side) {
    std::string text(pipe_bytes_available(side), '\0');
    EXPECT_EQ(pipe_receive(side, text.data(), text.size()), text.size());
    return text;
}

// A multiple of the chunk size, so the echo thread ends after exactly 256 rounds. Both sizes
// exceed the 1024-byte pipe, so transfers have to wait for each other and proceed in parts.
constexpr size_t total = 1 << 20;
constexpr size_t chunk = 4096;

TEST(Pipe, OneMebibyteRoundTripThroughTwoThreads) {
    tavotest::run([] {
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        std::vector<uint8_t> sent(total), echoed(total);
        // i * 7 alone repeats every 256 bytes, and a lost or swapped piece of such a length would
        // go unnoticed. The second term shifts the pattern: byte 0 is 0, byte 1024 is 4 and byte
        // 4096 is 16.
        for(size_t i = 0; i < total; i++) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
        TavoThread* echo = tavotest::spawn("echo", TavoThreadPriorityNormal, [&] {
            std::vector<uint8_t> buffer(chunk);
            for(size_t done = 0; done < total; done += chunk) {
                ASSERT_EQ(pipe_receive(pipe.bobs_side, buffer.data(), chunk), chunk);
                ASSERT_EQ(pipe_send(pipe.bobs_side, buffer.data(), chunk), chunk);
            }
        });
        // Sending needs its own thread. If this one sent everything before reading, both
        // directions would fill up and all would wait forever.
        TavoThread* sender = tavotest::spawn("sender", TavoThreadPriorityNormal, [&] {
            EXPECT_EQ(pipe_send(pipe.alices_side, sent.data(), total), total);
        });
        EXPECT_EQ(pipe_receive(pipe.alices_side, echoed.data(), total), total);
        EXPECT_TRUE(echoed == sent);
        // Both threads use the pipe and the local buffers by reference, so they must end before
        // any of it is freed.
        for(TavoThread* thread : {echo, sender}) {
            tavo_thread_join(thread);
            tavo_thread_free(thread);
        }
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

// Context of the broken callback: the count of its calls, and the loop so it can stop it.
struct Survivor {
    TavoEventLoop* loop;
    int broken_calls;
};

// Bounded: a callback that kept coming would otherwise never let the loop go idle.
constexpr int broken_calls_limit = 3;

TEST(Pipe, BrokenIsSeenFromEitherSideOnce) {
    struct Case {
        const char* name;
        bool free_bob;
        TavoEventLoopEvent flags;
    };
    const Case cases[] = {
        {"Bob freed, Alice survives, edge", true, TavoEventLoopEventFlagEdge},
        {"Alice freed, Bob survives, level", false, TavoEventLoopEvent(0)},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            PipeSideBundle pipe = pipe_alloc(64, 1);
            PipeSide* survivor = c.free_bob ? pipe.alices_side : pipe.bobs_side;
            PipeSide* leaver = c.free_bob ? pipe.bobs_side : pipe.alices_side;
            // Fresh for each case, so the count starts at zero and the loop holds nothing from the
            // case before.
            Survivor state{tavo_event_loop_alloc(), 0};
            pipe_attach_to_event_loop(survivor, state.loop);
            pipe_set_callback_context(survivor, &state);
            pipe_set_broken_callback(survivor, [](PipeSide*, void* context) {
                auto* s = static_cast<Survivor*>(context);
                if(++s->broken_calls == broken_calls_limit) tavo_event_loop_stop(s->loop);
            }, c.flags);
            // Ends the loop at 50 ticks, well after the far side goes at 10. Stopping at the first
            // callback instead would hide a second one.
            TavoEventLoopTimer* until = tavo_event_loop_timer_alloc(
                state.loop, [](void* loop) { tavo_event_loop_stop(static_cast<TavoEventLoop*>(loop)); },
                TavoEventLoopTimerTypeOnce, state.loop);
            tavo_event_loop_timer_start(until, 50);
            // Sent before the side is freed, so data is still waiting when the pipe breaks.
            EXPECT_EQ(pipe_send(leaver, "abcd", 4), 4u);
            // Waits first, so that the pipe breaks while the loop is already running.
            TavoThread* other = tavotest::spawn("leaver", TavoThreadPriorityHigh, [leaver] {
                tavo_delay_tick(10);
                pipe_free(leaver);
            });
            tavo_event_loop_run(state.loop);
            // Both flag settings expect a single call, even though the broken state lasts and a
            // level callback might be expected to repeat.
            EXPECT_EQ(state.broken_calls, 1);
            EXPECT_EQ(pipe_state(survivor), PipeStateBroken);

            // A send fails at once; a receive still delivers what was buffered, then returns short.
            uint32_t start = tavo_get_tick();
            EXPECT_EQ(pipe_send(survivor, "x", 1), 0u);
            EXPECT_EQ(tavo_get_tick(), start);
            // Larger than the 4 bytes waiting, so the receive has to come back short instead of
            // waiting for the rest.
            char buffer[10];
            EXPECT_EQ(pipe_receive(survivor, buffer, sizeof(buffer)), 4u);
            EXPECT_EQ(std::string(buffer, 4), "abcd");
            EXPECT_LE(tavo_get_tick() - start, 100u);

            tavo_thread_join(other);
            tavo_thread_free(other);
            tavo_event_loop_timer_free(until);
            // Must come before the free: freeing an attached side crashes, as the last test here
            // shows.
            pipe_detach_from_event_loop(survivor);
            pipe_free(survivor);
            tavo_event_loop_free(state.loop);
        }
    });
}

// Context of the data callback: the side it should be called with, the bytes read so far and the
// number of calls.
struct Reader {
    PipeSide* side;
    std::string text;
    int calls;
};

// Each call takes one byte: a level callback is called again while bytes wait, an edge one once
// per arrival.
TEST(Pipe, DataArrivedCallbackRunsInTheLoopWithItsSideAndContext) {
    struct Case {
        const char* name;
        TavoEventLoopEvent flags;
        const char* text;
        size_t left;
    };
    // The writer sends "ab" and later "c". The level callback runs until all three are read. The
    // edge one runs once per send, taking a and then b, so c stays in the pipe.
    const Case cases[] = {
        {"level: until drained", TavoEventLoopEvent(0), "abc", 0},
        {"edge: once per arrival", TavoEventLoopEventFlagEdge, "ab", 1},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            PipeSideBundle pipe = pipe_alloc(64, 1);
            TavoEventLoop* loop = tavo_event_loop_alloc();
            Reader reader{pipe.alices_side, "", 0};
            pipe_attach_to_event_loop(pipe.alices_side, loop);
            pipe_set_callback_context(pipe.alices_side, &reader);
            pipe_set_data_arrived_callback(pipe.alices_side, [](PipeSide* side, void* context) {
                auto* r = static_cast<Reader*>(context);
                EXPECT_EQ(side, r->side);
                char byte;
                if(pipe_receive(side, &byte, 1) == 1) r->text += byte;
                r->calls++;
            }, c.flags);
            // The pauses let the loop handle the first arrival before the second, which would
            // otherwise merge into one. The last pause leaves time for the final callback before
            // the loop is stopped.
            TavoThread* writer = tavotest::spawn("writer", TavoThreadPriorityHigh, [&] {
                tavo_delay_tick(5);
                pipe_send(pipe.bobs_side, "ab", 2);
                tavo_delay_tick(5);
                pipe_send(pipe.bobs_side, "c", 1);
                tavo_delay_tick(5);
                tavo_event_loop_stop(loop);
            });
            tavo_event_loop_run(loop);
            EXPECT_EQ(reader.text, c.text);
            // Each call takes one byte, so the calls must match the text length. An extra call on
            // an empty pipe would show here.
            EXPECT_EQ(reader.calls, static_cast<int>(strlen(c.text)));
            EXPECT_EQ(pipe_bytes_available(pipe.alices_side), c.left);
            tavo_thread_join(writer);
            tavo_thread_free(writer);
            pipe_detach_from_event_loop(pipe.alices_side);
            pipe_free(pipe.alices_side);
            pipe_free(pipe.bobs_side);
            tavo_event_loop_free(loop);
        }
    });
}

TEST(Pipe, CopyUntilFindsOverlappingTerminators) {
    struct Case {
        const char* terminator;
        const char* input;
        bool breaks; // the writer goes away after the input
        bool result;
        const char* forwarded;
        const char* left;
    };
    // The terminator is dropped, what precedes it is forwarded and what follows stays in the
    // input. In "aaab" the third a breaks the match of "aab", yet the last two still begin a new
    // one, so only the first a is forwarded. In "abaabab" the match falls back to one a after the
    // first three bytes.
    const Case cases[] = {
        {"\r\n", "a\rb\r\nrest", false, true, "a\rb", "rest"},
        {"aab", "aaab", false, true, "a", ""},
        {"abab", "abaabab", false, true, "aba", ""},
        {"\n", "abc", true, false, "abc", ""},
    };
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.input);
            PipeSideBundle in = pipe_alloc(64, 1);
            PipeSideBundle out = pipe_alloc(64, 1);
            // The input fits in the 64-byte pipes, so sending, copying and draining can follow one
            // another in a single thread.
            pipe_send(in.alices_side, c.input, strlen(c.input));
            // Without a terminator in the input, only a broken pipe can end the copy. It then
            // returns false, with what it read already forwarded.
            if(c.breaks) pipe_free(in.alices_side);
            EXPECT_EQ(pipe_copy_until(in.bobs_side, out.alices_side, c.terminator), c.result);
            EXPECT_EQ(drain(out.bobs_side), c.forwarded);
            EXPECT_EQ(drain(in.bobs_side), c.left);
            if(!c.breaks) pipe_free(in.alices_side);
            pipe_free(in.bobs_side);
            pipe_free(out.alices_side);
            pipe_free(out.bobs_side);
        }
    });
}

TEST(Pipe, InstalledAsStandardInputAndOutput) {
    tavotest::run([] {
        PipeSideBundle pipe = pipe_alloc(64, 1);
        int after_break = 0;
        TavoThread* command = tavotest::spawn("command", TavoThreadPriorityNormal, [&] {
            // Done inside the command thread, whose getchar and printf then go through Bob's side.
            pipe_install_as_stdio(pipe.bobs_side);
            const int c = __firmware_getchar();
            __firmware_printf("got %c\n", c);
            after_break = __firmware_getchar();  // blocks until the other side goes
        });
        pipe_send(pipe.alices_side, "z", 1);
        char reply[6];
        // The reply has to arrive while the command still lives, since it cannot end before this
        // side is freed.
        EXPECT_EQ(pipe_receive(pipe.alices_side, reply, sizeof(reply)), sizeof(reply));
        EXPECT_EQ(std::string(reply, sizeof(reply)), "got z\n");
        // Gives the second getchar time to return wrongly. The thread must still be there, waiting
        // for input, when the delay is over.
        tavo_delay_ms(300);
        EXPECT_EQ(tavo_thread_get_state(command), TavoThreadStateRunning);
        pipe_free(pipe.alices_side);
        tavo_thread_join(command);
        // Starts at 0, so EOF proves that the read was ended by the break. It is looked at only
        // after the join, when the thread can no longer write it.
        EXPECT_EQ(after_break, EOF);
        tavo_thread_free(command);
        pipe_free(pipe.bobs_side);
    });
}

TEST(PipeDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
    // All cases share one message, so each is valid apart from a single mistake. The first two
    // attach the side before going wrong, and the third skips just that step. The direction
    // follows from which callback is set, so the caller may not pass it as a flag.
    const Case cases[] = {
        {"direction in the callback flags",
         [] {
             PipeSideBundle pipe = pipe_alloc(8, 1);
             pipe_attach_to_event_loop(pipe.alices_side, tavo_event_loop_alloc());
             pipe_set_data_arrived_callback(pipe.alices_side, [](PipeSide*, void*) {}, TavoEventLoopEventIn);
         }},
        {"free while attached",
         [] {
             PipeSideBundle pipe = pipe_alloc(8, 1);
             pipe_attach_to_event_loop(pipe.alices_side, tavo_event_loop_alloc());
             pipe_free(pipe.alices_side);
         }},
        {"callback on a detached side",
         [] { pipe_set_broken_callback(pipe_alloc(8, 1).bobs_side, [](PipeSide*, void*) {}, TavoEventLoopEvent(0)); }},
    };
    for(const Case& c : cases) {
        EXPECT_EXIT(tavotest::run(c.misuse), ::testing::ExitedWithCode(3), "tavo_check failed") << c.name;
    }
}

}  // namespace
