#include <string>
#include <vector>

#include <containers/pipe.h>

#include "core_fixture.hpp"
#include "tavo_kernel.h"

namespace {

std::string drain(PipeSide* side) {
    std::string text(pipe_bytes_available(side), '\0');
    EXPECT_EQ(pipe_receive(side, text.data(), text.size()), text.size());
    return text;
}

constexpr size_t total = 1 << 20;
constexpr size_t chunk = 4096;

TEST(Pipe, OneMebibyteRoundTripThroughTwoThreads) {
    tavotest::run([] {
        PipeSideBundle pipe = pipe_alloc(1024, 1);
        std::vector<uint8_t> sent(total), echoed(total);
        for(size_t i = 0; i < total; i++) sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
        TavoThread* echo = tavotest::spawn("echo", TavoThreadPriorityNormal, [&] {
            std::vector<uint8_t> buffer(chunk);
            for(size_t done = 0; done < total; done += chunk) {
                ASSERT_EQ(pipe_receive(pipe.bobs_side, buffer.data(), chunk), chunk);
                ASSERT_EQ(pipe_send(pipe.bobs_side, buffer.data(), chunk), chunk);
            }
        });
        TavoThread* sender = tavotest::spawn("sender", TavoThreadPriorityNormal, [&] {
            EXPECT_EQ(pipe_send(pipe.alices_side, sent.data(), total), total);
        });
        EXPECT_EQ(pipe_receive(pipe.alices_side, echoed.data(), total), total);
        EXPECT_TRUE(echoed == sent);
        for(TavoThread* thread : {echo, sender}) {
            tavo_thread_join(thread);
            tavo_thread_free(thread);
        }
        pipe_free(pipe.bobs_side);
        pipe_free(pipe.alices_side);
    });
}

struct Survivor {
    TavoEventLoop* loop;
    int broken_calls;
};

TEST(Pipe, BrokenIsSeenFromEitherSide) {
    struct Case {
        const char* name;
        bool free_bob;
    };
    const Case cases[] = {{"Bob freed, Alice survives", true}, {"Alice freed, Bob survives", false}};
    tavotest::run([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            PipeSideBundle pipe = pipe_alloc(64, 1);
            PipeSide* survivor = c.free_bob ? pipe.alices_side : pipe.bobs_side;
            PipeSide* leaver = c.free_bob ? pipe.bobs_side : pipe.alices_side;
            Survivor state{tavo_event_loop_alloc(), 0};
            pipe_attach_to_event_loop(survivor, state.loop);
            pipe_set_callback_context(survivor, &state);
            pipe_set_broken_callback(survivor, [](PipeSide*, void* context) {
                auto* s = static_cast<Survivor*>(context);
                s->broken_calls++;
                tavo_event_loop_stop(s->loop);
            }, TavoEventLoopEventFlagEdge);
            EXPECT_EQ(pipe_send(leaver, "abcd", 4), 4u);
            TavoThread* other = tavotest::spawn("leaver", TavoThreadPriorityHigh, [leaver] {
                tavo_delay_tick(10);
                pipe_free(leaver);
            });
            tavo_event_loop_run(state.loop);
            EXPECT_EQ(state.broken_calls, 1);
            EXPECT_EQ(pipe_state(survivor), PipeStateBroken);

            // A send fails at once; a receive still delivers what was buffered, then returns short.
            uint32_t start = tavo_get_tick();
            EXPECT_EQ(pipe_send(survivor, "x", 1), 0u);
            EXPECT_EQ(tavo_get_tick(), start);
            char buffer[10];
            EXPECT_EQ(pipe_receive(survivor, buffer, sizeof(buffer)), 4u);
            EXPECT_EQ(std::string(buffer, 4), "abcd");
            EXPECT_LE(tavo_get_tick() - start, 100u);

            tavo_thread_join(other);
            tavo_thread_free(other);
            pipe_detach_from_event_loop(survivor);
            pipe_free(survivor);
            tavo_event_loop_free(state.loop);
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
            pipe_send(in.alices_side, c.input, strlen(c.input));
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
        TavoThread* command = tavotest::spawn("command", TavoThreadPriorityNormal, [&] {
            pipe_install_as_stdio(pipe.bobs_side);
            const int c = __firmware_getchar();
            __firmware_printf("got %c\n", c);
        });
        pipe_send(pipe.alices_side, "z", 1);
        char reply[6];
        EXPECT_EQ(pipe_receive(pipe.alices_side, reply, sizeof(reply)), sizeof(reply));
        EXPECT_EQ(std::string(reply, sizeof(reply)), "got z\n");
        tavo_thread_join(command);
        tavo_thread_free(command);
        pipe_free(pipe.alices_side);
        pipe_free(pipe.bobs_side);
    });
}

TEST(PipeDeathTest, MisuseCrashes) {
    struct Case {
        const char* name;
        void (*misuse)();
    };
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
