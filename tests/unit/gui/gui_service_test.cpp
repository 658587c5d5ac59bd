// "Gui" with its displays, layers and routing, checked at the board's panel models.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <sim/board/board.hpp>
#include <sim/board/front_matrix.hpp>

#include "front_display.h"
#include "front_display_driver.h"
#include "gui_fixture.hpp"
#include "menu.h"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "widget.h"

namespace {

using guitest::Rig;

// Three colour bytes for each front pixel, one grey byte for each back pixel.
constexpr size_t kFrontBytes = 72 * 16 * 3;
constexpr size_t kBackBytes = 160 * 80;

// Copies under the gui lock, so the gui thread cannot change the buffer halfway through; the
// checks then run on the copy without holding it up.
std::vector<uint8_t> frame_copy(Rig& rig, GuiDisplayId id, size_t size) {
    std::vector<uint8_t> copy(size);
    gui_lock(rig.gui);
    memcpy(copy.data(), gui_display_get_frame_buffer(rig.gui, id), size);
    gui_unlock(rig.gui);
    return copy;
}

// Each panel pixel is the frame byte's upper nibble.
bool back_panel_shows(const std::vector<uint8_t>& frame) {
    const auto panel = sim::board::oled_render();
    for(size_t i = 0; i < kBackBytes; i++) {
        // Multiplying by 17 repeats the nibble in both halves of the byte: 0xC0 gives 12 * 17 =
        // 204, which is 0xCC, and anything below 0x10 gives 0.
        if(panel[i] != (frame[i] >> 4) * 17) return false;
    }
    return true;
}

// Each decoded grey value is the gamma table at the brightness, per channel.
bool front_panel_shows(const std::vector<uint8_t>& frame, uint8_t brightness) {
    // Rebuilds the table instead of asking the service for it, so the caller must pass the
    // brightness the service is using. A frame byte of 255 is expected as 65535 at 100 but as
    // 32767 at 50.
    uint16_t lut[256];
    front_display_gamma_lut_generate(lut, brightness, 0.35f);
    const auto& grey = sim::board::front_matrix().grey;
    for(size_t i = 0; i < kFrontBytes; i++) {
        if(grey[i] != lut[frame[i]]) return false;
    }
    return true;
}

// Guards the panel comparisons: a blank frame matches a blank panel, which would pass before
// anything had been drawn.
bool lit(const std::vector<uint8_t>& frame) {
    for(uint8_t b : frame) {
        if(b) return true;
    }
    return false;
}

// Once the gui has drawn something on both displays, both panels show what it drew.
bool panels_show_frames(Rig& rig, uint8_t brightness) {
    return guitest::wait_for(
        [&] {
            // The copies are taken before the panels are read, so a redraw or a transfer in
            // between can make them differ. That is only a failed poll, and the next one takes new
            // copies.
            const auto back = frame_copy(rig, GuiDisplayIdBack, kBackBytes);
            const auto front = frame_copy(rig, GuiDisplayIdFront, kFrontBytes);
            return lit(back) && lit(front) && back_panel_shows(back) && front_panel_shows(front, brightness);
        },
        3000);
}

// Each layer has a separate root widget for each display; what a test hangs under it is drawn on
// that display alone.
Widget* root(Rig& rig, GuiLayerId layer, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(rig.gui, layer), display);
}

// Changes the widget tree without locking, so the caller must hold the gui lock, which also lets
// several boxes appear together.
Widget* box(Widget* parent, int32_t x, int32_t y, int32_t w, int32_t h, Color color) {
    Widget* widget = widget_alloc(parent);
    widget_set_pos(widget, x, y);
    widget_set_width(widget, w);
    widget_set_height(widget, h);
    widget_set_background_color(widget, color, 1.0f);
    return widget;
}

TEST(GuiServiceTest, WidgetsOnEachLayerReachBothPanelsAsTheFrameBuffersHoldThem) {
    guitest::run([](Rig& rig) {
        // Fixes the brightness so that the gamma table expected at the panel is known.
        front_display_set_brightness(static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY)), 100);
        // Indexed by layer id. Color lists blue first, so {0, 0, 255} is red.
        const Color front_colors[] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
        const uint8_t back_greys[] = {0xFF, 0xC0, 0x80, 0x40};
        gui_lock(rig.gui);
        for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
            const GuiLayerId layer = static_cast<GuiLayerId>(l);
            // Steps of 18 and 36 pixels keep the boxes of different layers apart, so no box can
            // hide another. The last back box starts at 108 and ends at 123, well inside the 148
            // columns of the Main layer.
            box(root(rig, layer, GuiDisplayIdFront), int32_t(l) * 18, 4, 8, 8, front_colors[l]);
            const uint8_t g = back_greys[l];
            box(root(rig, layer, GuiDisplayIdBack), int32_t(l) * 36, 20, 16, 16, Color{g, g, g});
        }
        gui_unlock(rig.gui);
        ASSERT_TRUE(panels_show_frames(rig, 100));

        const auto front = frame_copy(rig, GuiDisplayIdFront, kFrontBytes);
        const auto back = frame_copy(rig, GuiDisplayIdBack, kBackBytes);
        for(uint32_t l = 0; l < GuiLayerIdMax; l++) {
            // Samples a point inside the layer's box: (18l + 4, 8) on the front, where the box
            // covers rows 4 to 11, and (36l + 8, 28) on the back, where it covers rows 20 to 35.
            const uint8_t* px = &front[(8 * 72 + l * 18 + 4) * 3];
            const uint8_t grey = back[28 * 160 + l * 36 + 8];
            if(l == GuiLayerIdBottom) {
                // The opaque screen lies over the bottom layer.
                EXPECT_EQ(px[0] | px[1] | px[2], 0) << l;
                EXPECT_EQ(grey, 0) << l;
            } else {
                EXPECT_EQ(px[0], front_colors[l].b) << l;
                EXPECT_EQ(px[1], front_colors[l].g) << l;
                EXPECT_EQ(px[2], front_colors[l].r) << l;
                EXPECT_EQ(grey, back_greys[l]) << l;
            }
        }
        // Reads the panel itself at layer 0's box. Offset 2 is the red channel, the one its colour
        // sets.
        EXPECT_GT(sim::board::front_matrix().grey[(8 * 72 + 4) * 3 + 2], 0);
    });
}

TEST(GuiServiceTest, TheBackStatusColumnLiesOutsideTheMainLayer) {
    guitest::run([](Rig& rig) {
        gui_lock(rig.gui);
        // Gets no size of its own, so the widths checked below are those a new widget takes from
        // its layer's root: 148 columns on Main, the full 160 on System.
        Widget* main = widget_alloc(root(rig, GuiLayerIdMain, GuiDisplayIdBack));
        widget_set_background_color(main, Color{255, 255, 255}, 1.0f);
        Widget* system = widget_alloc(root(rig, GuiLayerIdSystem, GuiDisplayIdBack));
        EXPECT_EQ(widget_get_width(main), 148);
        EXPECT_EQ(widget_get_height(main), 80);
        EXPECT_EQ(widget_get_width(system), 160);
        // Was needed for its size alone; it is gone before the gui can draw it.
        widget_free(system);
        gui_unlock(rig.gui);
        ASSERT_TRUE(guitest::wait_for(
            [&] {
                const auto back = frame_copy(rig, GuiDisplayIdBack, kBackBytes);
                return lit(back) && back_panel_shows(back);
            },
            3000));
        const auto back = frame_copy(rig, GuiDisplayIdBack, kBackBytes);
        const auto panel = sim::board::oled_render();
        for(int y = 0; y < 80; y++) {
            for(int x = 0; x < 160; x++) {
                // White survives the panel's four-bit depth unchanged (15 * 17 = 255), so one
                // expected value serves both the frame buffer and the panel.
                const uint8_t expected = x < 148 ? 0xFF : 0x00;
                ASSERT_EQ(back[size_t(y * 160 + x)], expected) << x << "," << y;
                ASSERT_EQ(panel[size_t(y * 160 + x)], expected) << x << "," << y;
            }
        }
    });
}

TEST(GuiServiceTest, GraphicsLayerWarningsReachTheLogUnderTheGuiTag) {
    guitest::run([](Rig& rig) {
        tavotest::LogCapture log;
        gui_lock(rig.gui);
        // Goes straight to the graphics library on the widget's base object. The file is not on
        // the card, so the library warns during this very call and the log can be read right after
        // it.
        lv_image_set_src(lv_image_create(&root(rig, GuiLayerIdMain, GuiDisplayIdBack)->base), "/ext/missing.bin");
        gui_unlock(rig.gui);
        const size_t at = log.text.find("[W][Gui]");
        ASSERT_NE(at, std::string::npos) << log.text;
        // Cuts out the one line that carries the tag, so both texts below must be in that same
        // line and not merely somewhere in the log.
        const std::string line = log.text.substr(at, log.text.find('\n', at) - at);
        EXPECT_NE(line.find("[Warn]"), std::string::npos) << line;
        EXPECT_NE(line.find("failed to get image info"), std::string::npos) << line;
    });
}

TEST(GuiServiceDeathTest, AFailedGraphicsAssertionCrashesTheSystem) {
    EXPECT_EXIT(guitest::run([](Rig& rig) {
                    gui_lock(rig.gui);
                    // The gui pointer is valid, so the condition is false and the assertion fires.
                    // EXPECT_EXIT runs this in a child process, which must end with status 3.
                    LV_ASSERT(rig.gui == nullptr);
                }),
                ::testing::ExitedWithCode(3), "LVGL Assert");
}

// ---- routing ----

struct Probe {
    std::string name;
    // What the callback returns: true keeps the event from the layers below.
    bool consume = false;
    std::vector<std::string>* log;
};

// N is not used in the body; it just makes distinct functions. A layer tells its callbacks apart
// by function and not by context, so several probes on one layer need different values of N.
template <int N>
bool probe_callback(const InputEvent*, void* context) {
    Probe* probe = static_cast<Probe*>(context);
    probe->log->push_back(probe->name);
    return probe->consume;
}

TEST(GuiRoutingTest, LayersSystemToBottomNewestCallbackFirstAndAConsumedEventStopsAtItsLayer) {
    guitest::run([](Rig& rig) {
        std::vector<std::string> log;
        Probe a{"a", false, &log}, b{"b", false, &log}, c{"c", false, &log}, d{"d", false, &log}, e{"e", false, &log};
        // Registered in an order unlike the routing order, so the result below must come from the
        // layers and not from the time of registration.
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdBottom), probe_callback<4>, &e);
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdMain), probe_callback<3>, &d);
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdTop), probe_callback<1>, &b);
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdTop), probe_callback<2>, &c);
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdSystem), probe_callback<0>, &a);
        // The same callback on another layer is allowed.
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdBottom), probe_callback<0>, &a);

        guitest::publish(rig, InputKeyOk, InputTypeShort);
        // System gives a. On Top, c was registered after b and so comes first. Main gives d, and
        // Bottom runs its newer a before e.
        EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "b", "d", "a", "e"}));

        log.clear();
        // Both Top callbacks consume, yet b still runs after c: consuming takes effect at the end
        // of the layer, where d, a and e are cut off.
        c.consume = true;
        b.consume = true;
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "b"}));

        log.clear();
        gui_layer_remove_input_callback(gui_get_layer(rig.gui, GuiLayerIdTop), probe_callback<2>);
        // This callback is registered on Main. Removing it from Top must do nothing, which the d
        // in the next result confirms.
        gui_layer_remove_input_callback(gui_get_layer(rig.gui, GuiLayerIdTop), probe_callback<3>);  // not there
        b.consume = false;
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "d", "a", "e"}));
    });
}

// Global because a feed callback is given no context pointer. It maps widgets back to names and
// picks the one widget that consumes.
struct FeedLog {
    std::vector<std::string> seen;
    std::vector<std::pair<Widget*, std::string>> names;
    Widget* consumer = nullptr;
} feed_log;

// Logs a widget under the name it was registered with and consumes only for the chosen one; with a
// null consumer the event passes on.
bool recording_feed(Widget* widget, const InputEvent*) {
    for(auto& [w, name] : feed_log.names) {
        if(w == widget) feed_log.seen.push_back(name);
    }
    return widget == feed_log.consumer;
}

// Must be called with the gui lock held, since it allocates in the live widget tree.
Widget* probe_widget(Widget* parent, const std::string& name) {
    Widget* widget = widget_alloc(parent);
    widget_set_input_feed_callback(widget, recording_feed);
    feed_log.names.emplace_back(widget, name);
    return widget;
}

TEST(GuiRoutingTest, ASystemWidgetThatConsumesStopsLowerLayersWhileItsSiblingsOnBothDisplaysSeeTheEvent) {
    guitest::run([](Rig& rig) {
        std::vector<std::string> log;
        Probe top{"top-callback", false, &log};
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdTop), probe_callback<0>, &top);
        gui_lock(rig.gui);
        Widget* first = probe_widget(root(rig, GuiLayerIdSystem, GuiDisplayIdFront), "front-1");
        probe_widget(root(rig, GuiLayerIdSystem, GuiDisplayIdFront), "front-2");
        Widget* back = probe_widget(root(rig, GuiLayerIdSystem, GuiDisplayIdBack), "back");
        probe_widget(back, "back-child");
        Widget* hidden = probe_widget(root(rig, GuiLayerIdSystem, GuiDisplayIdBack), "hidden");
        probe_widget(hidden, "hidden-child");
        // Neither the hidden widget nor its visible child may appear in the results below.
        widget_set_visible(hidden, false);
        // A plain object's subtree is not offered the event.
        lv_obj_t* plain = lv_obj_create(&root(rig, GuiLayerIdSystem, GuiDisplayIdBack)->base);
        // The cast is there only to pass a plain object as a parent. It relies on the base object
        // being the first member of Widget, so that both pointers have the same address.
        probe_widget(reinterpret_cast<Widget*>(plain), "under-plain");
        probe_widget(root(rig, GuiLayerIdTop, GuiDisplayIdFront), "top-widget");
        feed_log.consumer = first;
        gui_unlock(rig.gui);

        guitest::publish(rig, InputKeyUp, InputTypePress);
        // front-1 consumes, but the rest of the System layer is still walked, across both displays
        // and with parents before children. The Top layer's widget and callback are not reached.
        EXPECT_EQ(feed_log.seen, (std::vector<std::string>{"front-1", "front-2", "back", "back-child"}));
        EXPECT_TRUE(log.empty());

        // Nobody consumes: the walk goes on to the lower layer's widgets and callbacks.
        feed_log.seen.clear();
        feed_log.consumer = nullptr;
        guitest::publish(rig, InputKeyUp, InputTypePress);
        EXPECT_EQ(feed_log.seen, (std::vector<std::string>{"front-1", "front-2", "back", "back-child", "top-widget"}));
        EXPECT_EQ(log, (std::vector<std::string>{"top-callback"}));
    });
}

// Filled on the gui thread while the test polls its size.
std::vector<uint32_t> sequence_seen;

bool sequence_callback(const InputEvent* event, void*) {
    sequence_seen.push_back(event->sequence_number);
    return true;
}

TEST(GuiRoutingTest, EventsQueuedWhileTheGuiIsBusyAreAllRoutedInArrivalOrder) {
    guitest::run([](Rig& rig) {
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdMain), sequence_callback, nullptr);
        // Holding the lock keeps the gui thread from routing, so the six events have to wait in
        // its queue.
        gui_lock(rig.gui);
        for(uint32_t i = 0; i < 6; i++) {
            InputEvent event{InputKeyDown, InputTypeShort, 0, i};
            tavo_pubsub_publish(rig.input_events, &event);
        }
        // Sleeping gives the gui thread time to run. The list staying empty shows that it waits
        // for the lock and not just for its turn.
        tavo_delay_ms(20);
        EXPECT_TRUE(sequence_seen.empty());
        gui_unlock(rig.gui);
        ASSERT_TRUE(guitest::wait_for([] { return sequence_seen.size() == 6; }, 100));
        // The numbers were given in publishing order, so this shows at once that none was lost,
        // repeated or overtaken.
        EXPECT_EQ(sequence_seen, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    });
}

// Logs itself, then removes the callback registered just before it (the next one the walk
// reaches) and registers another in its place.
struct Editor {
    GuiLayer* layer;
    std::vector<std::string>* log;
    // Limits the edits to the first event, so the second one shows the list they left behind.
    bool done = false;
};

bool editing_callback(const InputEvent*, void* context);

bool added_callback(const InputEvent*, void* context) {
    static_cast<Editor*>(context)->log->push_back("added");
    return false;
}

bool editing_callback(const InputEvent*, void* context) {
    auto* editor = static_cast<Editor*>(context);
    editor->log->push_back("editor");
    if(!editor->done) {
        // The walk goes from newest to oldest, so this is the entry it would call next; a walk
        // that had already saved a pointer to it would follow a removed entry.
        gui_layer_remove_input_callback(editor->layer, probe_callback<1>);
        gui_layer_add_input_callback(editor->layer, added_callback, editor);
        // Removed and registered again during the walk: not called twice in it.
        gui_layer_remove_input_callback(editor->layer, editing_callback);
        gui_layer_add_input_callback(editor->layer, editing_callback, editor);
        // Newest first, the layer now holds the editor, the added callback and "first".
        editor->done = true;
    }
    return false;
}

TEST(GuiRoutingTest, ACallbackMayRemoveTheNextCallbackAndRegisterOthersWhileItsLayerIsWalked) {
    guitest::run([](Rig& rig) {
        std::vector<std::string> log;
        GuiLayer* layer = gui_get_layer(rig.gui, GuiLayerIdMain);
        Probe first{"first", false, &log}, next{"next", false, &log};
        Editor editor{layer, &log};
        // Registration order matters: the newest runs first, giving editor, next, first, which
        // puts the callback to be removed right behind the editor.
        gui_layer_add_input_callback(layer, probe_callback<0>, &first);
        gui_layer_add_input_callback(layer, probe_callback<1>, &next);
        gui_layer_add_input_callback(layer, editing_callback, &editor);
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        // "next" was removed before its turn, and "added" joined too late for this walk. "first"
        // shows that the walk still reaches the end of the list.
        EXPECT_EQ(log, (std::vector<std::string>{"editor", "first"}));
        log.clear();
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        // The second event finds the edited list and calls the added callback as well.
        EXPECT_EQ(log, (std::vector<std::string>{"editor", "added", "first"}));
    });
}

bool any_callback(const InputEvent*, void*) {
    return false;
}

TEST(GuiRoutingDeathTest, TheSameCallbackTwiceOnOneLayerCrashesWhateverTheContext) {
    int one = 1, two = 2;
    EXPECT_EXIT(guitest::run([&](Rig& rig) {
                    GuiLayer* layer = gui_get_layer(rig.gui, GuiLayerIdMain);
                    gui_layer_add_input_callback(layer, any_callback, &one);
                    // Only the context differs from the first registration. That does not make it
                    // a new callback, so this call must end the system.
                    gui_layer_add_input_callback(layer, any_callback, &two);
                }),
                ::testing::ExitedWithCode(3), "Gui: Callback already registered");
}

// ---- widget base ----

struct MenuDeletion {
    Widget* victim;  // what the menu's item deletes: the menu or the widget holding it
};

// Runs from inside the routing of the key event, so the object disappears while the walk is still
// among its relatives.
void delete_on_ok(uint32_t, void* context) {
    lv_obj_delete(&static_cast<MenuDeletion*>(context)->victim->base);
}

TEST(WidgetTest, AMenuItemMayDeleteItsMenuOrItsParentWhileLaterSiblingsWaitForTheEvent) {
    struct Case {
        const char* name;
        bool delete_parent;
        std::vector<std::string> seen;
    };
    // Deleting an object deletes its children too. With the holder gone, "inner-sibling" goes with
    // it and must not be called; in both cases the walk has to carry on to "outer-sibling" and the
    // back display.
    const Case cases[] = {
        {"the menu itself", false, {"inner-sibling", "outer-sibling", "back"}},
        {"the widget holding the menu", true, {"outer-sibling", "back"}},
    };
    guitest::run([&](Rig& rig) {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // The widgets of the previous case are freed, and new ones may get the same addresses.
            // Old entries would then log a second, wrong name.
            feed_log = {};
            gui_lock(rig.gui);
            Widget* holder = widget_alloc(root(rig, GuiLayerIdMain, GuiDisplayIdFront));
            Menu* menu = menu_alloc(holder);
            probe_widget(holder, "inner-sibling");
            Widget* outer = probe_widget(root(rig, GuiLayerIdMain, GuiDisplayIdFront), "outer-sibling");
            Widget* back = probe_widget(root(rig, GuiLayerIdMain, GuiDisplayIdBack), "back");
            // The menu item keeps the address of this local, so it must outlive the publish call
            // below.
            MenuDeletion deletion{c.delete_parent ? holder : reinterpret_cast<Widget*>(menu)};
            menu_add_item(menu, "Delete", nullptr, "/ext/missing.bin", 0, delete_on_ok, &deletion);
            gui_unlock(rig.gui);

            guitest::publish(rig, InputKeyOk, InputTypeShort);
            EXPECT_EQ(feed_log.seen, c.seen);
            gui_lock(rig.gui);
            // In the other case the menu item has already deleted the holder; deleting it again
            // would touch freed memory.
            if(!c.delete_parent) lv_obj_delete(&holder->base);
            lv_obj_delete(&outer->base);
            lv_obj_delete(&back->base);
            gui_unlock(rig.gui);
        }
    });
}


TEST(WidgetTest, ScrollingFeedMovesOnShortUpAndDownOnlyOnceAModeIsSetAndNeverConsumes) {
    guitest::run([](Rig& rig) {
        std::vector<std::string> log;
        Probe main{"main", false, &log};
        // Counts the events that get past the list: an event the list consumed on the way would be
        // missing from the log.
        gui_layer_add_input_callback(gui_get_layer(rig.gui, GuiLayerIdMain), probe_callback<0>, &main);
        gui_lock(rig.gui);
        Widget* list = widget_alloc(root(rig, GuiLayerIdMain, GuiDisplayIdBack));
        EXPECT_EQ(widget_get_width(list), 148);
        EXPECT_EQ(widget_get_height(list), 80);
        EXPECT_EQ(list->input_feed_callback, nullptr);
        Widget* content = widget_alloc(list);
        // 200 rows in a view of 80 leave 120 to scroll, so the steps to 10 and 20 stay clear of
        // the lower end.
        widget_set_height(content, 200);
        gui_unlock(rig.gui);

        // No scrollbar mode is set yet, so the list has no feed and the key must not move it.
        guitest::publish(rig, InputKeyUp, InputTypeShort);
        EXPECT_EQ(lv_obj_get_scroll_y(&list->base), 0);

        gui_lock(rig.gui);
        widget_set_scrollbar_mode(list, WidgetScrollBarModeOn);
        gui_unlock(rig.gui);
        struct Step {
            InputKey key;
            InputType type;
            int32_t scroll_y;
        };
        // Up scrolls by (-10, -10): content goes up, the view moves down it.
        for(Step s : {Step{InputKeyUp, InputTypeShort, 10}, Step{InputKeyUp, InputTypeShort, 20},
                      Step{InputKeyUp, InputTypeLong, 20}, Step{InputKeyOk, InputTypeShort, 20},
                      Step{InputKeyDown, InputTypeShort, 10}, Step{InputKeyDown, InputTypeShort, 0},
                      Step{InputKeyDown, InputTypeShort, 0}}) {
            guitest::publish(rig, s.key, s.type);
            gui_lock(rig.gui);
            EXPECT_EQ(lv_obj_get_scroll_y(&list->base), s.scroll_y) << int(s.key) << " " << int(s.type);
            gui_unlock(rig.gui);
        }
        // One event before the mode was set and seven steps after it, whether they scrolled or
        // not.
        EXPECT_EQ(log.size(), 8u);
    });
}

bool module_feed(Widget*, const InputEvent*) {
    return true;
}

TEST(WidgetTest, ScrollbarModeReplacesTheModulesFeedAndOpacityIsClamped) {
    guitest::run([](Rig& rig) {
        gui_lock(rig.gui);
        Widget* widget = widget_alloc(root(rig, GuiLayerIdMain, GuiDisplayIdFront));
        widget_set_input_feed_callback(widget, module_feed);
        widget_set_scrollbar_mode(widget, WidgetScrollBarModeActive);
        EXPECT_NE(widget->input_feed_callback, nullptr);
        // Setting a mode puts the scrolling feed in place of the module's own, so a module that
        // wants its feed must set it after the mode.
        EXPECT_NE(widget->input_feed_callback, module_feed);
        widget_set_input_feed_callback(widget, module_feed);
        // Switching the scrollbar off clears whatever feed is set, even one the module has just
        // installed; nothing is restored.
        widget_set_scrollbar_mode(widget, WidgetScrollBarModeOff);
        EXPECT_EQ(widget->input_feed_callback, nullptr);

        struct Case {
            float opacity;
            lv_opa_t opa;
        };
        // 0.5 * 255 is 127.5 and is cut to 127. Values outside 0 to 1 go to the nearer end, and
        // NaN, which no range comparison would catch, must give 0.
        for(Case c : {Case{0.5f, 127}, Case{1.0f, 255}, Case{0.0f, 0}, Case{2.0f, 255}, Case{-1.0f, 0},
                      Case{__builtin_nanf(""), 0}}) {
            widget_set_background_color(widget, Color{1, 2, 3}, c.opacity);
            EXPECT_EQ(lv_obj_get_style_bg_opa(&widget->base, LV_PART_MAIN), c.opa) << c.opacity;
        }
        const lv_color_t color = lv_obj_get_style_bg_color(&widget->base, LV_PART_MAIN);
        EXPECT_EQ(color.blue, 1);
        EXPECT_EQ(color.green, 2);
        EXPECT_EQ(color.red, 3);
        gui_unlock(rig.gui);
    });
}

}  // namespace
