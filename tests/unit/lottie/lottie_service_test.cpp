// The Lottie service: its requests, the real-time render loop and the frames it hands over,
// with the card's Lottie files read through the storage service.
#include <rlottie_capi.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lottie_i.h"
#include "memmgr.h"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "toolbox/json_config.h"

namespace {

using Pixels = std::vector<uint32_t>;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const std::string wave = read_file(ASSETS "/lottie/apps_assets/lottie_player/wave.json");
const std::string bounce = read_file(ASSETS "/lottie/animations/bounce.json");
const std::string still = read_file(ASSETS "/lottie/animations/still.json");

// A few hundred bytes that would make rlottie build ten million squares.
const std::string repeater =
    R"({"v":"5.7.0","fr":30,"ip":0,"op":60,"w":72,"h":16,"layers":[{"ty":4,"ind":1,"ip":0,"op":60,"st":0,)"
    R"("ks":{},"shapes":[{"ty":"gr","it":[{"ty":"rc","p":{"a":0,"k":[4,4]},"s":{"a":0,"k":[2,2]},"r":{"a":0,"k":0}},)"
    R"({"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}},{"ty":"rp","c":{"a":0,"k":10000000},"o":{"a":0,"k":0},)"
    R"("m":1,"tr":{"ty":"tr","p":{"a":0,"k":[1,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},)"
    R"("so":{"a":0,"k":100},"eo":{"a":0,"k":100}}}]}]}]})";

// rlottie's own rendering of frame `frame` of a 72x16 document.
Pixels reference(const std::string& json, size_t frame) {
    Pixels px(72 * 16);
    Lottie_Animation* a = lottie_animation_from_data(json.c_str(), "reference", "");
    EXPECT_NE(a, nullptr);
    if(a) {
        lottie_animation_render(a, frame, px.data(), 72, 16, 72 * 4);
        lottie_animation_destroy(a);
    }
    return px;
}

// What a task's callback received: the tick and a copy of each frame.
struct Frames {
    std::vector<uint32_t> ticks;
    std::vector<Pixels> pixels;
    size_t size = 72 * 16 * 4;

    static void on_frame(const void* buffer, void* context) {
        Frames* self = static_cast<Frames*>(context);
        self->ticks.push_back(tavo_get_tick());
        const uint32_t* px = static_cast<const uint32_t*>(buffer);
        self->pixels.emplace_back(px, px + self->size / 4);
    }
};

// Boots "StorageSrv" on a card with the Lottie files and starts "LottieSrv".
void run(const std::function<void(LottieService*)>& body) {
    std::string wide = still;
    wide.replace(wide.find("\"w\": 72"), 7, "\"w\": 1000");
    storagetest::Boot boot{storagetest::make_card()};
    ASSERT_TRUE(storagetest::put_files(boot.image, {{"/ext/wave.json", wave},
                                                    {"/ext/bounce.json", bounce},
                                                    {"/ext/still.json", still},
                                                    {"/ext/bad.json", R"({"w":72,"h":16,"fr":30,"ip":0,"op":0})"},
                                                    {"/ext/wide.json", wide},
                                                    {"/ext/repeater.json", repeater}}));
    storagetest::run(boot, [&](Storage*) {
        json_config_install_heap_hooks();
        storagetest::start_thread("LottieSrv", "lottie", [] { lottie_srv(nullptr); });
        body(static_cast<LottieService*>(tavo_record_open(RECORD_LOTTIE)));
    });
}

TEST(LottieService, NextFrameFollowsRealTimeAndWraps) {
    struct Case {
        float current;
        uint32_t elapsed_ms;
        float fps, max_frame, expected;
    };
    const Case cases[] = {
        {0, 0, 30, 59, 0},
        {0, 100, 30, 59, 3},
        {58, 33, 30, 59, 58.99f},
        {58, 30, 30, 59, 58.9f},      // not past the last frame yet
        {58.5f, 33, 30, 59, 0.49f},   // past it: back by the last frame's number
        {59, 100, 30, 59, 3},         // 62 wraps to 3
        {10, 10000, 30, 59, 15},      // a long stall: 310 lands inside the loop, never past it
        {0, 5000, 30, 0, 0},          // a still picture stays at 0
    };
    for(const Case& c : cases) {
        const float next = lottie_service_next_frame(c.current, c.elapsed_ms, c.fps, c.max_frame);
        EXPECT_NEAR(next, c.expected, 1e-3) << c.current << " + " << c.elapsed_ms << " ms";
        EXPECT_LE(next, c.max_frame);
    }
    EXPECT_EQ(lottie_service_frame_period_ms(30), 33u);
    EXPECT_EQ(lottie_service_frame_period_ms(1000), 1u);
    EXPECT_EQ(lottie_service_frame_period_ms(5000), 1u);  // never a 0 ms timer
    EXPECT_EQ(lottie_service_frame_period_ms(0.5f), 2000u);
}

TEST(LottieService, SixtyFramesInTwoSecondsPlayAtThirtyAFrameAndWrap) {
    run([](LottieService* service) {
        Frames frames;
        LottieServiceTask* task = lottie_service_task_alloc(service, Frames::on_frame, &frames);
        LottieServiceTaskInfo info{};
        EXPECT_FALSE(lottie_service_task_get_info(task, &info));
        EXPECT_FALSE(lottie_service_task_start(task));
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/bounce.json"));
        ASSERT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_width, 72);
        EXPECT_EQ(info.canvas_height, 16);
        EXPECT_EQ(info.canvas_buf_size, 72u * 16 * 4);
        EXPECT_FLOAT_EQ(task->fps, 30);
        EXPECT_FLOAT_EQ(task->max_frame, 59);
        const uint32_t start = tavo_get_tick();
        ASSERT_TRUE(lottie_service_task_start(task));
        tavo_delay_ms(2500);
        lottie_service_task_free(task);
        const size_t count = frames.ticks.size();
        tavo_delay_ms(200);
        EXPECT_EQ(frames.ticks.size(), count);  // nothing after the free

        // One frame at once, then one every 33 ms.
        ASSERT_GE(count, 70u);
        EXPECT_LE(count, 78u);
        EXPECT_LE(frames.ticks[0] - start, 1u);
        for(size_t i = 2; i < count; i++) EXPECT_EQ(frames.ticks[i] - frames.ticks[i - 1], 33u) << i;
        // Each frame is the one real time gives since the start, looping after frame 59.
        float current = 0;
        uint32_t last = start;
        bool wrapped = false;
        for(size_t i = 0; i < count; i++) {
            const float before = current;
            current = lottie_service_next_frame(current, frames.ticks[i] - last, 30, 59);
            last = frames.ticks[i];
            wrapped |= current < before;
            ASSERT_EQ(frames.pixels[i], reference(bounce, size_t(std::round(current)))) << "callback " << i;
        }
        EXPECT_TRUE(wrapped);
        EXPECT_NE(frames.pixels[0], frames.pixels[15]);
    });
}

TEST(LottieService, AStillPictureRendersOnceWithoutATimer) {
    run([](LottieService* service) {
        Frames frames;
        LottieServiceTask* task = lottie_service_task_alloc(service, Frames::on_frame, &frames);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/bounce.json"));
        ASSERT_TRUE(lottie_service_task_start(task));
        tavo_delay_ms(100);
        // A new source and a second start: the one-frame picture stops the timer.
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/still.json"));
        EXPECT_FLOAT_EQ(task->max_frame, 0);
        const size_t before = frames.ticks.size();
        ASSERT_TRUE(lottie_service_task_start(task));
        tavo_delay_ms(500);
        ASSERT_EQ(frames.ticks.size(), before + 1);
        EXPECT_EQ(frames.pixels.back(), reference(still, 0));
        lottie_service_task_free(task);
    });
}

TEST(LottieService, MovingTheSlotChangesTheFrame) {
    run([](LottieService* service) {
        Frames frames;
        LottieServiceTask* task = lottie_service_task_alloc(service, Frames::on_frame, &frames);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/wave.json"));
        EXPECT_FALSE(lottie_service_task_override_slot(task, R"({"nothing":{"p":{"a":0,"k":[0,3]}}})"));
        ASSERT_TRUE(lottie_service_task_override_slot(task, R"({"wave_offset":{"p":{"a":0,"k":[0,3]}}})"));
        ASSERT_TRUE(lottie_service_task_start(task));
        tavo_delay_ms(10);
        lottie_service_task_free(task);
        ASSERT_GE(frames.pixels.size(), 1u);
        // Frame 0 of the wave, three rows lower.
        const Pixels plain = reference(wave, 0);
        const Pixels& moved = frames.pixels[0];
        EXPECT_NE(moved, plain);
        for(size_t y = 3; y < 16; y++)
            for(size_t x = 0; x < 72; x++) ASSERT_EQ(moved[y * 72 + x], plain[(y - 3) * 72 + x]) << x << "," << y;
    });
}

// The third frame's hand-off takes 300 ms: the task renders no more and says why.
TEST(LottieService, AFrameOverItsTimeBudgetEndsTheAnimation) {
    run([](LottieService* service) {
        struct Slow {
            int frames = 0;
            static void on_frame(const void*, void* context) {
                if(++static_cast<Slow*>(context)->frames == 3) tavo_delay_ms(300);
            }
        } slow;
        tavotest::LogCapture log;
        LottieServiceTask* task = lottie_service_task_alloc(service, Slow::on_frame, &slow);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/bounce.json"));
        ASSERT_TRUE(lottie_service_task_start(task));
        tavo_delay_ms(1000);
        EXPECT_EQ(slow.frames, 3);
        EXPECT_NE(log.text.find(" ms, over its 200 ms: animation stopped"), std::string::npos)
            << log.text;
        lottie_service_task_free(task);
    });
}

// Freed at every tick of its first two frame periods, by a thread of the service's priority and
// by a more urgent one: the free lands on a due frame timer and on the queued first frame.
TEST(LottieService, ATaskFreedAsItsFrameFallsDueRendersNoMore) {
    run([](LottieService* service) {
        for(const TavoThreadPriority priority : {TavoThreadPriorityNormal, TavoThreadPriorityHigh}) {
            TavoThread* churn = tavotest::spawn("churn", priority, [service] {
                for(uint32_t delay = 0; delay <= 70; delay++) {
                    Frames frames;
                    LottieServiceTask* task = lottie_service_task_alloc(service, Frames::on_frame, &frames);
                    ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/bounce.json"));
                    ASSERT_TRUE(lottie_service_task_start(task));
                    tavo_delay_ms(delay);
                    lottie_service_task_free(task);
                    const size_t count = frames.ticks.size();
                    frames.ticks.clear();
                    frames.pixels.clear();
                    tavo_delay_ms(40);
                    ASSERT_TRUE(frames.ticks.empty()) << "freed after " << delay << " ms, " << count << " frames";
                }
            });
            tavo_thread_join(churn);
            tavo_thread_free(churn);
        }
    });
}

TEST(LottieService, RefusedSourcesFailCleanlyAndFreeingReturnsTheMemory) {
    run([](LottieService* service) {
        Frames frames;
        // The storage service's first use allocates for good.
        LottieServiceTask* task = lottie_service_task_alloc(service, Frames::on_frame, &frames);
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/wave.json"));
        lottie_service_task_free(task);
        const size_t heap = memmgr_get_free_heap();
        task = lottie_service_task_alloc(service, Frames::on_frame, &frames);
        LottieServiceTaskInfo info{};
        for(const char* path : {"/ext/missing.json", "/ext/bad.json", "/ext/wide.json", "/ext/repeater.json"}) {
            EXPECT_FALSE(lottie_service_task_set_source(task, path)) << path;
            EXPECT_FALSE(lottie_service_task_get_info(task, &info)) << path;
            EXPECT_FALSE(lottie_service_task_start(task)) << path;
        }
        // Unreadable: the task keeps its source. Too large once loaded: it has none.
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/wave.json"));
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/bad.json"));
        EXPECT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_FALSE(lottie_service_task_set_source(task, "/ext/wide.json"));
        EXPECT_FALSE(lottie_service_task_get_info(task, &info));
        ASSERT_TRUE(lottie_service_task_set_source(task, "/ext/wave.json"));
        ASSERT_TRUE(lottie_service_task_get_info(task, &info));
        EXPECT_EQ(info.canvas_buf_size, 72u * 16 * 4);
        ASSERT_TRUE(lottie_service_task_start(task));
        tavo_delay_ms(100);
        lottie_service_task_free(task);
        EXPECT_EQ(memmgr_get_free_heap(), heap);
        EXPECT_GE(frames.pixels.size(), 3u);
    });
}

}  // namespace
