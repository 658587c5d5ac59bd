// The desktop as the system runs it: the loader starts what it asks for, the gui shows it, the
// mode switch moves in the coprocessor model and reaches it through the input service.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <sim/host/board.hpp>
#include <sim/radio/link.hpp>

#include "desktop.h"
#include "gui_fixture.hpp"
#include "loader.h"
#include "menu.h"
#include "tavo_fixture.hpp"
#include "tavo_hal_serial_control.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"

extern "C" int32_t intercom_srv(void*);
extern "C" int32_t input_srv(void*);
extern "C" int32_t desktop_srv(void*);

namespace {

// The overlay's fade and the desktop's two 300 ms steps, with room for the loader and the gui.
constexpr uint32_t switch_done_ms = 1000;

struct Desk {
    guitest::Rig& rig;
    Loader* loader;
    Desktop* desktop;
    TavoSemaphore* stopped;
    tavotest::LogCapture& log;
};

void on_loader_event(const void* message, void* context) {
    if(static_cast<const LoaderEvent*>(message)->type == LoaderEventTypeApplicationStopped) {
        tavo_semaphore_release(static_cast<TavoSemaphore*>(context));
    }
}

void open_board_and_radio() {
    char dir[] = "/tmp/desktoptest-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string error;
    ASSERT_TRUE(sim::host::board_open(dir, true, &error)) << error;
    ASSERT_TRUE(sim::radio::radio_start(ZELKORA_RADIO, &error)) << error;
}

TavoPubSub* start_input() {
    tavo_hal_serial_control_init();
    guitest::start("IntercomSrv", "intercom", intercom_srv);
    guitest::start("InputSrv", "input", input_srv);
    return static_cast<TavoPubSub*>(tavo_record_open(RECORD_INPUT_EVENTS));
}

std::string radio(const std::string& line) {
    std::string answer;
    sim::radio::radio_control(line, [&answer](const std::string& a) { answer = a; });
    return answer;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for(size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// `prepare` runs on the bare rig (to take the frames to expect); then "AudioSrv", "LoaderSrv"
// and "DesktopSrv" start, and `body` runs once the desktop's record exists.
void with_desktop(const std::function<void(guitest::Rig&)>& prepare, const std::function<void(Desk&)>& body) {
    guitest::Extras extras{open_board_and_radio, start_input};
    guitest::run(
        [&](guitest::Rig& rig) {
            tavotest::LogCapture log;
            prepare(rig);
            guitest::start_audio();
            guitest::start("LoaderSrv", "loader", loader_srv);
            auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
            TavoSemaphore* stopped = tavo_semaphore_alloc(8, 0);
            tavo_pubsub_subscribe(loader_get_pubsub(loader), on_loader_event, stopped);
            guitest::start("DesktopSrv", "desktop", desktop_srv);
            Desk desk{rig, loader, static_cast<Desktop*>(tavo_record_open(RECORD_DESKTOP)), stopped, log};
            body(desk);
        },
        {}, extras);
}

bool wait_log(Desk& desk, const std::string& text, size_t times = 1) {
    return guitest::wait_for([&] { return count(desk.log.text, text) >= times; }, 3000);
}

// The switch starts at Vimo, whose application is not in these tables: the message application
// shows the loader's text.
void wait_booted(Desk& desk) {
    ASSERT_TRUE(wait_log(desk, "Starting Message"));
    tavo_delay_ms(switch_done_ms);
}

guitest::Bytes front(Desk& desk) {
    return guitest::frame_of(desk.rig, GuiDisplayIdFront);
}

TEST(Desktop, WhilePinnedTheSwitchNeitherDimsNorChangesTheApplicationAndAfterUnpinningItDoes) {
    std::pair<guitest::Bytes, guitest::Bytes> off;
    with_desktop([&](guitest::Rig& rig) { off = guitest::centred_text(rig, "Off"); },
                 [&](Desk& desk) {
                     wait_booted(desk);
                     const guitest::Bytes message = front(desk);
                     ASSERT_FALSE(guitest::blank(message));

                     desktop_pin_current_app(desk.desktop, true);
                     EXPECT_EQ(radio("switch 1"), "ok");
                     // The message's text scrolls on the front: it is enough that the front is not
                     // blanked as a switch move blanks it, and that nothing else starts.
                     tavo_delay_ms(150);
                     EXPECT_FALSE(guitest::blank(front(desk)));
                     tavo_delay_ms(switch_done_ms);
                     EXPECT_FALSE(guitest::blank(front(desk)));
                     EXPECT_EQ(count(desk.log.text, "Starting "), 1u);

                     desktop_pin_current_app(desk.desktop, false);
                     EXPECT_EQ(radio("switch 2"), "ok");
                     tavo_delay_ms(150);
                     EXPECT_TRUE(guitest::blank(front(desk)));
                     ASSERT_TRUE(wait_log(desk, "Starting Dummy"));
                     tavo_delay_ms(switch_done_ms);
                     EXPECT_EQ(front(desk), off.first);
                     EXPECT_EQ(guitest::frame_of(desk.rig, GuiDisplayIdBack), off.second);
                 });
}

TEST(Desktop, OfRequestsQueuedBeforeItRunsOnlyTheNewestStartsAndAFourthIsRefused) {
    std::pair<guitest::Bytes, guitest::Bytes> third;
    with_desktop([&](guitest::Rig& rig) { third = guitest::centred_text(rig, "third"); },
                 [&](Desk& desk) {
                     wait_booted(desk);
                     // Above the desktop's priority, so it serves none of them in between.
                     tavo_thread_set_current_priority(TavoThreadPriorityHighest);
                     EXPECT_TRUE(desktop_replace_current_app(desk.desktop, "dummy", "first"));
                     EXPECT_TRUE(desktop_replace_current_app(desk.desktop, "Dummy", "second"));
                     EXPECT_TRUE(desktop_replace_current_app(desk.desktop, "dummy", "third"));
                     EXPECT_FALSE(desktop_replace_current_app(desk.desktop, "dummy", "fourth"));
                     tavo_thread_set_current_priority(TavoThreadPriorityNormal);
                     ASSERT_TRUE(wait_log(desk, "Starting Dummy"));
                     tavo_delay_ms(switch_done_ms);
                     EXPECT_EQ(count(desk.log.text, "Starting Dummy"), 1u);
                     EXPECT_EQ(front(desk), third.first);
                     EXPECT_EQ(guitest::frame_of(desk.rig, GuiDisplayIdBack), third.second);
                 });
}

// The second request comes while the first one's start delay runs: it replaces at once, and
// the delayed replace must not stop what it started.
TEST(Desktop, ARequestDuringTheStartDelayStartsOnceAndKeepsRunning) {
    std::pair<guitest::Bytes, guitest::Bytes> second;
    with_desktop([&](guitest::Rig& rig) { second = guitest::centred_text(rig, "second"); },
                 [&](Desk& desk) {
                     wait_booted(desk);
                     EXPECT_TRUE(desktop_replace_current_app(desk.desktop, "dummy", "first"));
                     tavo_delay_ms(10);
                     EXPECT_TRUE(desktop_replace_current_app(desk.desktop, "dummy", "second"));
                     ASSERT_TRUE(wait_log(desk, "Starting Dummy"));
                     tavo_delay_ms(2 * switch_done_ms);
                     EXPECT_EQ(count(desk.log.text, "Starting "), 2u);
                     EXPECT_EQ(count(desk.log.text, "App returned"), 1u);
                     EXPECT_EQ(front(desk), second.first);
                 });
}

// Both displays list the main table's rows (here only "Dummy"); Ok on the front list asks the
// desktop for that row by its display name.
TEST(Desktop, TheApplicationsMenuListsTheMainTableAndStartsTheChosenRow) {
    std::pair<guitest::Bytes, guitest::Bytes> listed;
    std::pair<guitest::Bytes, guitest::Bytes> hello;
    with_desktop(
        [&](guitest::Rig& rig) {
            hello = guitest::centred_text(rig, "Hello There");
            gui_lock(rig.gui);
            GuiLayer* layer = gui_get_layer(rig.gui, GuiLayerIdMain);
            Submenu* lists[GuiDisplayIdMax];
            for(int d = 0; d < GuiDisplayIdMax; d++) {
                lists[d] = submenu_alloc(gui_layer_get_root_widget(layer, GuiDisplayId(d)));
                submenu_add_item(lists[d], "Dummy", 0, nullptr, nullptr);
            }
            gui_unlock(rig.gui);
            guitest::refresh();
            listed = {guitest::frame_of(rig, GuiDisplayIdFront), guitest::frame_of(rig, GuiDisplayIdBack)};
            gui_lock(rig.gui);
            for(Submenu* list : lists) submenu_free(list);
            gui_unlock(rig.gui);
            guitest::refresh();
            tavo_log_set_level(TavoLogLevelDebug);
        },
        [&](Desk& desk) {
            wait_booted(desk);
            EXPECT_EQ(radio("switch 3"), "ok");
            ASSERT_TRUE(wait_log(desk, "Starting AppsMenu"));
            tavo_delay_ms(switch_done_ms);
            EXPECT_EQ(front(desk), listed.first);
            EXPECT_EQ(guitest::frame_of(desk.rig, GuiDisplayIdBack), listed.second);

            guitest::publish(desk.rig, InputKeyOk, InputTypeShort);
            ASSERT_TRUE(wait_log(desk, "Selected app Dummy"));
            ASSERT_TRUE(wait_log(desk, "Starting Dummy"));
            tavo_delay_ms(switch_done_ms);
            EXPECT_EQ(front(desk), hello.first);
            EXPECT_EQ(guitest::frame_of(desk.rig, GuiDisplayIdBack), hello.second);

            // The dummy without arguments ends on Back: the switch's default comes again.
            guitest::publish(desk.rig, InputKeyBack, InputTypeShort);
            ASSERT_TRUE(wait_log(desk, "Starting AppsMenu", 2));
            tavo_delay_ms(switch_done_ms);
            EXPECT_EQ(front(desk), listed.first);
        });
}

// Two Ok presses routed after the menu's loop has stopped but before it freed its lists: the
// second finds the menu's one-slot queue full while the gui thread holds the gui lock, which the
// menu's teardown waits for.
TEST(Desktop, TwoOkPressesAfterTheMenuStoppedLeaveTheGuiRunning) {
    with_desktop([](guitest::Rig&) {},
                 [&](Desk& desk) {
                     wait_booted(desk);
                     EXPECT_EQ(radio("switch 3"), "ok");
                     ASSERT_TRUE(wait_log(desk, "Starting AppsMenu"));
                     tavo_delay_ms(switch_done_ms);

                     gui_lock(desk.rig.gui);
                     InputEvent ok{InputKeyOk, InputTypeShort, 0, 0};
                     tavo_pubsub_publish(desk.rig.input_events, &ok);
                     tavo_pubsub_publish(desk.rig.input_events, &ok);
                     tavo_delay_ms(10);  // the gui thread waits for the lock with both queued
                     EXPECT_EQ(loader_stop(desk.loader), LoaderStatusOk);
                     tavo_delay_ms(10);  // the menu's teardown waits for it too
                     gui_unlock(desk.rig.gui);

                     ASSERT_EQ(tavo_semaphore_acquire(desk.stopped, 2000), TavoStatusOk);
                     // The switch's default comes back and the gui draws it.
                     ASSERT_TRUE(wait_log(desk, "Starting AppsMenu", 2));
                     tavo_delay_ms(switch_done_ms);
                     EXPECT_FALSE(guitest::blank(front(desk)));
                 });
}

}  // namespace
