// The supervisor's warnings as the gui shows them: which one stands on top, its texts on both
// displays, the critical countdown, the key lock and the held Ok that confirms a repair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui_fixture.hpp"
#include "supervisor_i.h"
#include "tavo_kernel.h"
#include "tavo_message_queue.h"

namespace {

using Texts = std::pair<std::string, std::string>;  // front, back; empty while none is shown

// The text sits in the label's first child object. LVGL hands back a pointer into that object, so
// it is copied into a string here; call this with the gui lock held, as shown() does.
std::string text_of(Label* label) {
    return lv_label_get_text(lv_obj_get_child(reinterpret_cast<lv_obj_t*>(label_get_base(label)), 0));
}

// Reads both texts under one gui lock, so the pair belongs to one moment and the labels cannot
// change between the two reads. A null front_label stands for "nothing shown" on both displays;
// back_label is then not touched and both strings stay empty.
Texts shown(guitest::Rig& rig, SupervisorGui& gui) {
    gui_lock(rig.gui);
    Texts texts;
    if(gui.front_label) texts = {text_of(gui.front_label), text_of(gui.back_label)};
    gui_unlock(rig.gui);
    return texts;
}

// The table's own texts, which the labels carry until a countdown, a hold prompt or a link error
// rewrites them.
Texts row(SupervisorWarningType type) {
    return {supervisor_warnings[type].front_text, supervisor_warnings[type].back_text};
}

// A SupervisorGui on the fixture's gui, with the queue its input callback posts to.
void with_supervisor_gui(const std::function<void(guitest::Rig&, SupervisorGui&, TavoMessageQueue*)>& body) {
    guitest::run([&](guitest::Rig& rig) {
        // Room for 8 events: FullQueueDropsTheConfirmationWithoutWaiting fills the queue and
        // expects exactly this count at the end.
        TavoMessageQueue* queue = tavo_message_queue_alloc(8, sizeof(SupervisorEvent));
        SupervisorGui gui;
        supervisor_gui_init(&gui, rig.gui, queue);
        body(rig, gui, queue);
    });
}

// Several warnings can stand at once and the one with the lowest enum value is shown. With
// BatteryLow and StorageNoPartitions both set, StorageNoPartitions is expected on both displays.
TEST(SupervisorGui, TheLowestStandingWarningIsShownOnBothDisplays) {
    struct Case {
        std::vector<SupervisorWarningType> set;
        SupervisorWarningType expected;
    };
    const Case cases[] = {
        {{SupervisorWarningTypeBatteryLow}, SupervisorWarningTypeBatteryLow},
        {{SupervisorWarningTypeBatteryLow, SupervisorWarningTypeStorageNoPartitions},
         SupervisorWarningTypeStorageNoPartitions},
        {{SupervisorWarningTypeIntercomError, SupervisorWarningTypeStorageNoExternal},
         SupervisorWarningTypeStorageNoExternal},
        {{SupervisorWarningTypeStorageNoBackup, SupervisorWarningTypeBatteryCritical},
         SupervisorWarningTypeBatteryCritical},
        {{SupervisorWarningTypeIntercomError, SupervisorWarningTypeBatteryCritical,
          SupervisorWarningTypeBatteryNotReady},
         SupervisorWarningTypeBatteryNotReady},
        {{SupervisorWarningTypeIntercomError}, SupervisorWarningTypeIntercomError},
    };
    with_supervisor_gui([&](guitest::Rig& rig, SupervisorGui& gui, TavoMessageQueue*) {
        // Texts{} is a pair of empty strings, which is what shown() gives while no label exists.
        EXPECT_EQ(shown(rig, gui), Texts{});
        for(const Case& c : cases) {
            SCOPED_TRACE(int(c.expected));
            for(SupervisorWarningType type : c.set) {
                supervisor_gui_add_warning(&gui, type);
                supervisor_gui_add_warning(&gui, type);  // repeated: no change
            }
            EXPECT_EQ(supervisor_gui_shown(&gui), c.expected);
            EXPECT_EQ(shown(rig, gui), row(c.expected));
            // The key lock follows the row of the warning on top, not the rows of those hidden
            // under it.
            EXPECT_EQ(gui.input_locked, supervisor_warnings[c.expected].input_locked);
            // The checks above read the label objects; the frames hold pixels, so a refresh has to
            // draw the new state before they are looked at.
            guitest::refresh();
            EXPECT_FALSE(guitest::blank(guitest::frame_of(rig, GuiDisplayIdFront)));
            EXPECT_FALSE(guitest::blank(guitest::frame_of(rig, GuiDisplayIdBack)));
            // One removal is enough although each warning was added twice: warnings are kept as a
            // set, not counted.
            for(SupervisorWarningType type : c.set) supervisor_gui_remove_warning(&gui, type);
            supervisor_gui_remove_warning(&gui, c.expected);  // already gone: no change
            // SupervisorWarningTypeMax is the answer for "none shown", so it must not be used as
            // an index into supervisor_warnings.
            EXPECT_EQ(supervisor_gui_shown(&gui), SupervisorWarningTypeMax);
            EXPECT_EQ(shown(rig, gui), Texts{});
            EXPECT_FALSE(gui.input_locked);
        }
        // The last removal has to be drawn too, otherwise the frames would still hold the picture
        // of the last case.
        guitest::refresh();
        EXPECT_TRUE(guitest::blank(guitest::frame_of(rig, GuiDisplayIdFront)));
        EXPECT_TRUE(guitest::blank(guitest::frame_of(rig, GuiDisplayIdBack)));
    });
}

// The front has room for two lines, so it leaves out the "Battery critical" heading that the back
// shows above the same count.
Texts countdown(size_t seconds) {
    return {"Connect charger\nPower off in " + std::to_string(seconds) + " sec.",
            "Battery critical\nPlease connect charger\nPower off in " + std::to_string(seconds) + " sec."};
}

// The caller owns the tick counter and the gui turns it into the seconds left. A tick counts only
// while the critical warning is the one shown, and the result becomes true when the count reaches
// 0.
TEST(SupervisorGui, CriticalCountdownShowsEachSecondAndPausesUnderTheMissingBattery) {
    with_supervisor_gui([&](guitest::Rig& rig, SupervisorGui& gui, TavoMessageQueue*) {
        size_t counter = 0;
        EXPECT_FALSE(supervisor_gui_tick_to_die(&gui, &counter));  // a tick with no warning
        EXPECT_EQ(counter, 0u);
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeBatteryCritical);
        EXPECT_FALSE(supervisor_gui_tick_to_die(&gui, &counter));
        // The first tick raises the counter to 1 and already shows 29.
        EXPECT_EQ(shown(rig, gui), countdown(29));
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeBatteryNotReady);
        EXPECT_FALSE(supervisor_gui_tick_to_die(&gui, &counter));
        // BatteryNotReady has the lower value and covers the critical warning, so this tick leaves
        // both the counter and the texts alone.
        EXPECT_EQ(counter, 1u);
        EXPECT_EQ(shown(rig, gui), row(SupervisorWarningTypeBatteryNotReady));
        supervisor_gui_remove_warning(&gui, SupervisorWarningTypeBatteryNotReady);
        // Uncovering the warning brings back the plain table text; the number reappears with the
        // next tick, which goes on at 28 rather than starting over.
        EXPECT_EQ(shown(rig, gui), row(SupervisorWarningTypeBatteryCritical));
        for(size_t left = 28; left > 0; left--) {
            EXPECT_FALSE(supervisor_gui_tick_to_die(&gui, &counter));
            EXPECT_EQ(shown(rig, gui), countdown(left));
        }
        // Ticks so far: 1 before the pause and 28 in the loop. This one is the 30th, shows 0 and
        // asks for the power-off.
        EXPECT_TRUE(supervisor_gui_tick_to_die(&gui, &counter));
        EXPECT_EQ(shown(rig, gui), countdown(0));
        EXPECT_TRUE(supervisor_gui_tick_to_die(&gui, &counter));  // power-off refused: again
        // The counter stays at its limit on a further tick. If it ran on, the seconds left would
        // drop below 0, which a size_t cannot hold.
        EXPECT_EQ(counter, size_t(SUPERVISOR_BATTERY_CRITICAL_TICKS));
        EXPECT_EQ(shown(rig, gui), countdown(0));
    });
}

bool count_key(const InputEvent*, void* context) {
    ++*static_cast<int*>(context);
    return true;
}

// Sends four events of one key and returns how many arrive at the main layer: 4 means the key
// passes, 0 means it is held back above. The count is read right after publishing, so it relies on
// the events having been handled by then.
int keys_reaching_main(guitest::Rig& rig, InputKey key) {
    static int received;
    // The counter is static and outlives the call, so it must be cleared for each run.
    received = 0;
    GuiLayer* main = gui_get_layer(rig.gui, GuiLayerIdMain);
    gui_lock(rig.gui);
    gui_layer_add_input_callback(main, count_key, &received);
    gui_unlock(rig.gui);
    for(InputType type : {InputTypePress, InputTypeShort, InputTypeLong, InputTypeRelease}) {
        guitest::publish(rig, key, type);
    }
    // Removed under the lock with the same function and context as it was added, so a later call
    // does not count its events twice.
    gui_lock(rig.gui);
    gui_layer_remove_input_callback(main, count_key);
    gui_unlock(rig.gui);
    return received;
}

// A hidden warning does not lock: IntercomError lets keys through while BatteryLow covers it, and
// holds them back as soon as BatteryLow is gone.
TEST(SupervisorGui, LockingWarningsKeepEveryKeyFromTheLayersBelow) {
    with_supervisor_gui([&](guitest::Rig& rig, SupervisorGui& gui, TavoMessageQueue* queue) {
        EXPECT_EQ(keys_reaching_main(rig, InputKeyOk), 4);
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeBatteryLow);
        EXPECT_EQ(keys_reaching_main(rig, InputKeyOk), 4);  // no Ok action: not consumed
        EXPECT_EQ(keys_reaching_main(rig, InputKeyUp), 4);
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeIntercomError);
        EXPECT_EQ(keys_reaching_main(rig, InputKeyOk), 4);  // hidden under the low warning
        supervisor_gui_remove_warning(&gui, SupervisorWarningTypeBatteryLow);
        EXPECT_EQ(keys_reaching_main(rig, InputKeyOk), 0);
        EXPECT_EQ(keys_reaching_main(rig, InputKeyBack), 0);
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeBatteryNotReady);
        EXPECT_EQ(keys_reaching_main(rig, InputKeyStart), 0);
        // The sequences above included Ok going down and then Long, which confirms a repair on a
        // storage warning. None of these warnings offers one, so nothing may have been posted.
        EXPECT_EQ(tavo_message_queue_get_count(queue), 0u);
    });
}

std::string with_hold(const std::string& text) {
    return text + "\nHold OK to confirm";
}

// The front's two lines: a hold line narrow enough for the panel in place of the second.
std::string front_with_hold(const std::string& text) {
    // Keeps the text before the first line break: "Intercom error\nUpdate firmware" would become
    // "Intercom error\nHold OK". A text without a break is kept whole, because substr() takes npos
    // as "to the end".
    return text.substr(0, text.find('\n')) + "\nHold OK";
}

// Press arms the confirmation and shows the hold line, Release disarms it, and Long posts the
// event if it is still armed.
TEST(SupervisorGui, OnlyAHeldOkConfirmsTheRepair) {
    with_supervisor_gui([&](guitest::Rig& rig, SupervisorGui& gui, TavoMessageQueue* queue) {
        const SupervisorWarningType type = SupervisorWarningTypeStorageNoPartitions;
        supervisor_gui_add_warning(&gui, type);
        // A tap: Press, Release, Short.
        guitest::publish(rig, InputKeyOk, InputTypePress);
        EXPECT_EQ(shown(rig, gui), Texts(front_with_hold(row(type).first), with_hold(row(type).second)));
        guitest::publish(rig, InputKeyOk, InputTypeRelease);
        EXPECT_EQ(shown(rig, gui), row(type));
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        EXPECT_EQ(tavo_message_queue_get_count(queue), 0u);
        // A long press without its Press (it went down before the warning) does nothing.
        guitest::publish(rig, InputKeyOk, InputTypeLong);
        EXPECT_EQ(tavo_message_queue_get_count(queue), 0u);
        // Held: Press, Long (at 300 ms), Release.
        guitest::publish(rig, InputKeyOk, InputTypePress);
        guitest::publish(rig, InputKeyOk, InputTypeLong);
        guitest::publish(rig, InputKeyOk, InputTypeRelease);
        // Exactly one event: the Release after the Long must not post a second. ASSERT stops here
        // on an empty queue, as the event read below would otherwise be uninitialised.
        ASSERT_EQ(tavo_message_queue_get_count(queue), 1u);
        SupervisorEvent event;
        ASSERT_EQ(tavo_message_queue_get(queue, &event, 0), TavoStatusOk);
        EXPECT_EQ(event.type, SupervisorEventTypeOKPressed);
        // Armed, then the shown warning changes: the arming is gone with it.
        guitest::publish(rig, InputKeyOk, InputTypePress);
        // BatteryNotReady takes the top place and gives it back, so the same repair warning is
        // shown again but Ok has not gone down on it.
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeBatteryNotReady);
        supervisor_gui_remove_warning(&gui, SupervisorWarningTypeBatteryNotReady);
        EXPECT_EQ(shown(rig, gui), row(type));
        guitest::publish(rig, InputKeyOk, InputTypeLong);
        EXPECT_EQ(tavo_message_queue_get_count(queue), 0u);
    });
}

TEST(SupervisorGui, FullQueueDropsTheConfirmationWithoutWaiting) {
    with_supervisor_gui([&](guitest::Rig& rig, SupervisorGui& gui, TavoMessageQueue* queue) {
        // The filler's type differs from OKPressed, and the zero timeout keeps this thread from
        // blocking while it fills the queue.
        const SupervisorEvent filler = {SupervisorEventTypeTickToDie, nullptr};
        while(tavo_message_queue_get_space(queue)) tavo_message_queue_put(queue, &filler, 0);
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeStorageNoBackup);
        guitest::publish(rig, InputKeyOk, InputTypePress);
        const uint32_t before = tavo_get_tick();
        guitest::publish(rig, InputKeyOk, InputTypeLong);
        // Unsigned subtraction gives the right distance even if the tick counter wraps between the
        // two readings.
        EXPECT_LT(tavo_get_tick() - before, 100u);  // the gui thread did not wait for room
        // The hold line is gone although the event was dropped, so the user can press again to
        // retry.
        EXPECT_EQ(shown(rig, gui), row(SupervisorWarningTypeStorageNoBackup));
        EXPECT_EQ(tavo_message_queue_get_count(queue), 8u);
    });
}

TEST(SupervisorGui, LinkErrorTextGoesToTheBackOnlyWhileItsWarningIsShown) {
    with_supervisor_gui([&](guitest::Rig& rig, SupervisorGui& gui, TavoMessageQueue*) {
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeBatteryLow);
        supervisor_gui_add_warning(&gui, SupervisorWarningTypeIntercomError);
        // IntercomError stands but is hidden, so its message must not overwrite the BatteryLow
        // texts.
        supervisor_gui_show_intercom_error(&gui, "Other side has died");
        EXPECT_EQ(shown(rig, gui), row(SupervisorWarningTypeBatteryLow));
        supervisor_gui_remove_warning(&gui, SupervisorWarningTypeBatteryLow);
        // Far longer than a display can show: the label must take the whole message, not a version
        // cut to some fixed buffer.
        const std::string long_text(2000, 'x');
        supervisor_gui_show_intercom_error(&gui, long_text.c_str());
        // The message goes in quotes on a third line of the back; the front keeps its table text.
        EXPECT_EQ(shown(rig, gui), Texts("Intercom error\nUpdate firmware",
                                         "Intercom error\nPlease update firmware\n\"" + long_text + "\""));
    });
}

}  // namespace
