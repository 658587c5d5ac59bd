// The canvas application as the system starts it (through the loader), drawn on by the test thread
// in the web server's place; what it shows read from the gui's frame buffers.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "canvas_app.h"
#include "gui_fixture.hpp"
#include "loader.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"

namespace {

// Timer expiries land on the tick they are due; a little room either side for the gui's refresh.
constexpr uint32_t margin_ms = 100;
constexpr uint32_t record_wait_ms = 2000;

void on_loader_event(const void* message, void* context) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) {
        tavo_semaphore_release(static_cast<TavoSemaphore*>(context));
    }
}

struct Canvas {
    guitest::Rig& rig;
    Loader* loader;
    TavoSemaphore* stopped;

    // Starts the application and waits for its record.
    void start() {
        TavoString* error = tavo_string_alloc();
        ASSERT_EQ(loader_start(loader, "Canvas", nullptr, error), LoaderStatusOk) << tavo_string_get_cstr(error);
        tavo_string_free(error);
        ASSERT_NE(tavo_record_open_timeout(RECORD_CANVAS, record_wait_ms), nullptr);
        tavo_record_close(RECORD_CANVAS);
    }

    // Draws while holding the record, as the draw route does; `closing` gets canvas_is_closing.
    bool show(const char* app_id, const CanvasElementsArray& elements, bool* closing = nullptr) {
        auto* canvas = static_cast<CanvasApp*>(tavo_record_open_timeout(RECORD_CANVAS, 0));
        if(canvas == nullptr) {
            ADD_FAILURE() << "no canvas";
            return false;
        }
        const bool shown = canvas_show_elements(canvas, app_id, &elements);
        if(closing) *closing = canvas_is_closing(canvas);
        tavo_record_close(RECORD_CANVAS);
        return shown;
    }

    bool ended(uint32_t max_ms) {
        return tavo_semaphore_acquire(stopped, max_ms) == TavoStatusOk;
    }

    bool shows(GuiDisplayId display) {
        return !guitest::blank(guitest::frame_of(rig, display));
    }
};

void with_canvas(const std::function<void(Canvas&)>& body) {
    guitest::run([&](guitest::Rig& rig) {
        guitest::start("LoaderSrv", "loader", loader_srv);
        auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
        TavoSemaphore* stopped = tavo_semaphore_alloc(8, 0);
        tavo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, stopped);
        Canvas canvas{rig, loader, stopped};
        body(canvas);
    });
}

CanvasElement text(const char* id, const char* text, uint32_t timeout, GuiDisplayId display) {
    CanvasElement element{};
    element.element_id = id;
    element.timeout = timeout;
    element.display = display;
    element.type = CanvasElementTypeText;
    element.text.text_str = text;
    return element;
}

// The path need not exist: an image that cannot be decoded shows the placeholder.
CanvasElement image(const char* id, TavoString* path, uint32_t timeout, GuiDisplayId display) {
    CanvasElement element{};
    element.element_id = id;
    element.timeout = timeout;
    element.display = display;
    element.type = CanvasElementTypeImage;
    element.image.file_path = path;
    return element;
}

CanvasElementsArray elements(std::initializer_list<CanvasElement> list) {
    return CanvasElementsArray(list);
}

void wait_ms(uint32_t ms) {
    tavo_delay_ms(ms);
}

TEST(Canvas, TimedElementsShowUntilTheyExpireAndTheLastExpiryEndsTheApplication) {
    with_canvas([](Canvas& c) {
        c.start();
        TavoString* missing = tavo_string_alloc_set_str("/ext/no/such/picture.bin");
        ASSERT_TRUE(c.show("app", elements({text("hello", "Hello", 2, GuiDisplayIdFront),
                                            image("picture", missing, 2, GuiDisplayIdBack)})));
        guitest::refresh();
        EXPECT_TRUE(c.shows(GuiDisplayIdFront));
        EXPECT_TRUE(c.shows(GuiDisplayIdBack));
        wait_ms(2000 - 2 * margin_ms);
        EXPECT_TRUE(c.shows(GuiDisplayIdFront));
        EXPECT_FALSE(c.ended(0));
        ASSERT_TRUE(c.ended(2 * margin_ms + margin_ms));
        guitest::refresh();
        EXPECT_FALSE(c.shows(GuiDisplayIdFront));
        EXPECT_FALSE(c.shows(GuiDisplayIdBack));
        EXPECT_FALSE(tavo_record_exists(RECORD_CANVAS));
        tavo_string_free(missing);
    });
}

// A redraw restarts the element's clock with its new timeout; 0 keeps it until the canvas ends.
TEST(Canvas, ARedrawRestartsOrCancelsTheTimeoutAndBackEndsTheApplicationClearingBothDisplays) {
    with_canvas([](Canvas& c) {
        c.start();
        ASSERT_TRUE(c.show("app", elements({text("front", "F", 5, GuiDisplayIdFront),
                                            text("back", "B", 2, GuiDisplayIdBack)})));
        wait_ms(1000);
        ASSERT_TRUE(c.show("app", elements({text("back", "B", 0, GuiDisplayIdBack)})));
        wait_ms(2000);
        ASSERT_TRUE(c.show("app", elements({text("front", "F", 10, GuiDisplayIdFront)})));
        wait_ms(10000 - margin_ms);
        EXPECT_TRUE(c.shows(GuiDisplayIdFront));
        EXPECT_TRUE(c.shows(GuiDisplayIdBack));
        wait_ms(2 * margin_ms);
        guitest::refresh();
        EXPECT_FALSE(c.shows(GuiDisplayIdFront));
        EXPECT_TRUE(c.shows(GuiDisplayIdBack));
        EXPECT_FALSE(c.ended(0));
        guitest::publish(c.rig, InputKeyBack, InputTypeShort);
        ASSERT_TRUE(c.ended(record_wait_ms));
        guitest::refresh();
        EXPECT_FALSE(c.shows(GuiDisplayIdBack));
    });
}

TEST(Canvas, TheFirstAppIdOwnsTheCanvasAndAnotherOneChangesNothing) {
    with_canvas([](Canvas& c) {
        c.start();
        ASSERT_TRUE(c.show("first", elements({text("a", "A", 0, GuiDisplayIdFront)})));
        guitest::refresh();
        const guitest::Bytes front = guitest::frame_of(c.rig, GuiDisplayIdFront);
        EXPECT_FALSE(c.show("second", elements({text("a", "Other", 0, GuiDisplayIdFront),
                                                text("b", "B", 0, GuiDisplayIdBack)})));
        EXPECT_FALSE(c.show("second", elements({})));
        // The whole text, and its case: neither a part of it nor a longer one owns it.
        for(const char* other : {"firs", "first2", "First", ""}) {
            EXPECT_FALSE(c.show(other, elements({text("b", "B", 0, GuiDisplayIdBack)}))) << other;
        }
        guitest::refresh();
        EXPECT_EQ(guitest::frame_of(c.rig, GuiDisplayIdFront), front);
        EXPECT_FALSE(c.shows(GuiDisplayIdBack));
        EXPECT_TRUE(c.show("first", elements({})));
        EXPECT_EQ(loader_stop(c.loader), LoaderStatusOk);
        ASSERT_TRUE(c.ended(record_wait_ms));
    });
}

// The elements before a failing one stay drawn; the ones after it are not drawn.
TEST(Canvas, ADrawStopsAtItsFirstFailingElement) {
    with_canvas([](Canvas& c) {
        c.start();
        TavoString* missing = tavo_string_alloc_set_str("/ext/none.bin");
        EXPECT_FALSE(c.show("app", elements({image("x", missing, 0, GuiDisplayIdFront),
                                             text("x", "X", 0, GuiDisplayIdFront),
                                             text("after", "After", 0, GuiDisplayIdBack)})));
        guitest::refresh();
        EXPECT_TRUE(c.shows(GuiDisplayIdFront));
        EXPECT_FALSE(c.shows(GuiDisplayIdBack));

        // Full: a new id fails, a known one is still redrawn.
        CanvasElementsArray full;
        std::string ids[CANVAS_ELEMENTS_MAX];
        for(int i = 1; i < CANVAS_ELEMENTS_MAX; i++) {
            ids[i] = "element " + std::to_string(i);
            full.push_back(text(ids[i].c_str(), "", 0, GuiDisplayIdFront));
        }
        EXPECT_TRUE(c.show("app", full));
        EXPECT_FALSE(c.show("app", elements({text("one too many", "B", 0, GuiDisplayIdBack)})));
        EXPECT_TRUE(c.show("app", elements({image("x", missing, 0, GuiDisplayIdFront)})));
        guitest::refresh();
        EXPECT_FALSE(c.shows(GuiDisplayIdBack));

        // Ids of any length are the canvas's own copies.
        const std::string long_id(2000, 'i');
        EXPECT_TRUE(c.show("app", elements({text(ids[1].c_str(), long_id.c_str(), 0, GuiDisplayIdFront)})));
        EXPECT_EQ(loader_stop(c.loader), LoaderStatusOk);
        ASSERT_TRUE(c.ended(record_wait_ms));
        tavo_string_free(missing);
    });
}

// More timed elements than any queue of requests would hold, in one draw: none waits, each
// expires, the last ends the application.
TEST(Canvas, FortyTimedElementsInOneDrawNeitherWaitNorOutliveTheirTimeout) {
    with_canvas([](Canvas& c) {
        c.start();
        CanvasElementsArray many;
        std::string ids[40];
        for(int i = 0; i < 40; i++) {
            ids[i] = "t" + std::to_string(i);
            many.push_back(text(ids[i].c_str(), ".", 1, i % 2 ? GuiDisplayIdBack : GuiDisplayIdFront));
        }
        const uint32_t before = tavo_get_tick();
        EXPECT_TRUE(c.show("app", many));
        EXPECT_LT(tavo_get_tick() - before, 1000U);
        ASSERT_TRUE(c.ended(1000 + 2 * margin_ms));
    });
}

// Timeouts whose milliseconds pass 32 bits: the element stays (the timer is clamped to the
// longest one the loop holds) instead of going within a second.
TEST(Canvas, ATimeoutBeyondThirtyTwoBitMillisecondsKeepsItsElement) {
    with_canvas([](Canvas& c) {
        c.start();
        ASSERT_TRUE(c.show("app", elements({text("wraps", "W", 4294968, GuiDisplayIdFront),
                                            text("longest", "L", 4294967295U, GuiDisplayIdBack)})));
        wait_ms(10000);
        guitest::refresh();
        EXPECT_TRUE(c.shows(GuiDisplayIdFront));
        EXPECT_TRUE(c.shows(GuiDisplayIdBack));
        EXPECT_FALSE(c.ended(0));
        EXPECT_EQ(loader_stop(c.loader), LoaderStatusOk);
        ASSERT_TRUE(c.ended(record_wait_ms));
    });
}

// A caller holding the record around the last expiry: its draw either lands (and keeps the
// canvas) or gets false while the canvas reports closing; either way the application ends once
// the record is free and nothing hangs.
TEST(Canvas, ADrawRacingTheLastExpiryDrawsOrIsRefusedAsClosing) {
    with_canvas([](Canvas& c) {
        int refused = 0;
        for(uint32_t offset : {990U, 998U, 999U, 1000U, 1001U, 1002U, 1500U}) {
            SCOPED_TRACE(offset);
            c.start();
            ASSERT_TRUE(c.show("app", elements({text("short", "S", 1, GuiDisplayIdFront)})));
            auto* canvas = static_cast<CanvasApp*>(tavo_record_open(RECORD_CANVAS));
            wait_ms(offset);
            const CanvasElementsArray late = elements({text("late", "L", 0, GuiDisplayIdBack)});
            const bool shown = canvas_show_elements(canvas, "app", &late);
            EXPECT_NE(shown, canvas_is_closing(canvas));
            tavo_record_close(RECORD_CANVAS);
            if(shown) {
                EXPECT_EQ(loader_stop(c.loader), LoaderStatusOk);
            } else {
                refused++;
            }
            ASSERT_TRUE(c.ended(record_wait_ms));
            guitest::refresh();
            EXPECT_FALSE(c.shows(GuiDisplayIdBack));
        }
        EXPECT_GT(refused, 0);
        EXPECT_LT(refused, 7);
    });
}

TEST(Canvas, TheBoundedOpenGivesNullOnceItsTimeIsUpAndHoldsNothing) {
    with_canvas([](Canvas& c) {
        const uint32_t before = tavo_get_tick();
        EXPECT_EQ(tavo_record_open_timeout(RECORD_CANVAS, 500), nullptr);
        EXPECT_GE(tavo_get_tick() - before, 500U);
        // Not held: the canvas can start, end and destroy its record.
        c.start();
        EXPECT_EQ(loader_stop(c.loader), LoaderStatusOk);
        ASSERT_TRUE(c.ended(record_wait_ms));
        EXPECT_FALSE(tavo_record_exists(RECORD_CANVAS));
    });
}

}  // namespace
