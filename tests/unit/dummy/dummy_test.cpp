// The dummy application as the system starts it: through the loader's requests, by appid or name,
// with or without arguments; what it shows read from the gui's frame buffers.
#include <gtest/gtest.h>

#include "gui_fixture.hpp"
#include "loader.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"

namespace {

void on_loader_event(const void* message, void* context) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) {
        tavo_semaphore_release(static_cast<TavoSemaphore*>(context));
    }
}

// "Gui", "AudioSrv" and "LoaderSrv"; `body` gets the loader and a semaphore released whenever
// the loader reports its application stopped.
void with_loader(const std::function<void(guitest::Rig&, Loader*, TavoSemaphore*)>& body) {
    guitest::run([&](guitest::Rig& rig) {
        guitest::start_audio();
        guitest::start("LoaderSrv", "loader", loader_srv);
        auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
        TavoSemaphore* stopped = tavo_semaphore_alloc(8, 0);
        tavo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, stopped);
        body(rig, loader, stopped);
    });
}

void expect_shown(guitest::Rig& rig, const std::pair<guitest::Bytes, guitest::Bytes>& expected) {
    EXPECT_EQ(guitest::frame_of(rig, GuiDisplayIdFront), expected.first);
    EXPECT_EQ(guitest::frame_of(rig, GuiDisplayIdBack), expected.second);
}

// By appid or by name, with or without arguments: what it shows, and whether Back ends it or
// only the loader's stop request does.
TEST(Dummy, StartedByTheLoaderShowsItsTextOnBothDisplaysUntilBackOrTheLoaderEndsIt) {
    struct Case {
        const char* name;
        const char* args;
        const char* text;
        bool back_ends_it;
    };
    const Case cases[] = {
        {"dummy", nullptr, "Hello There", true},
        {"Dummy", "Status", "Status", false},
    };
    with_loader([&](guitest::Rig& rig, Loader* loader, TavoSemaphore* stopped) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.text);
            const auto expected = guitest::centred_text(rig, c.text);
            ASSERT_FALSE(guitest::blank(expected.first));
            ASSERT_FALSE(guitest::blank(expected.second));
            TavoString* error = tavo_string_alloc();
            EXPECT_EQ(loader_start(loader, c.name, c.args, error), LoaderStatusOk);
            EXPECT_STREQ(tavo_string_get_cstr(error), "App started");
            tavo_string_free(error);
            guitest::refresh();
            EXPECT_TRUE(loader_is_locked(loader));
            expect_shown(rig, expected);
            guitest::publish(rig, InputKeyBack, InputTypeShort);
            if(c.back_ends_it) {
                ASSERT_EQ(tavo_semaphore_acquire(stopped, 2000), TavoStatusOk);
            } else {
                guitest::refresh();
                EXPECT_NE(tavo_semaphore_acquire(stopped, 0), TavoStatusOk);
                EXPECT_TRUE(loader_is_locked(loader));
                expect_shown(rig, expected);
                EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
                ASSERT_EQ(tavo_semaphore_acquire(stopped, 2000), TavoStatusOk);
            }
            EXPECT_FALSE(loader_is_locked(loader));
            guitest::refresh();
            EXPECT_TRUE(guitest::blank(guitest::frame_of(rig, GuiDisplayIdFront)));
            EXPECT_TRUE(guitest::blank(guitest::frame_of(rig, GuiDisplayIdBack)));
        }
    });
}

}  // namespace
