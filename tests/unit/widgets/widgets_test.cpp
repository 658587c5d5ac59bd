// Widgets and the status bar in-process: "Gui" on both display services
// and panel models, what they draw read from the gui's frame buffers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sim/board/board.hpp>

#include "anim_format.h"
#include "audio.h"
#include "canvas.h"
#include "flex_layout.h"
#include "gui_fixture.hpp"
#include "image.h"
#include "label.h"
#include "lottie.h"
#include "power.h"
#include "lottie_animation.h"
#include "menu.h"
#include "status_bar.h"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_hal_sai.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "snap_image.h"
#include "tavo_thread.h"
#include "var_item_list.h"

namespace {

using guitest::Bytes;

// A file that cannot be opened gives an empty string and no error, so a test that depends on the
// content has to check the size itself.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using guitest::back_height;
using guitest::back_width;
using guitest::blank;
using guitest::centred_text;
using guitest::frame_of;
using guitest::front_size;
using guitest::refresh;
using guitest::start;
using guitest::start_audio;

// Samples the front frame buffer every 4 ms for a second, identifies each picture by comparing it
// with the frames in the file, and notes when it changes. Order and timing are then checked from
// those notes.
TEST(Widgets, AnimImagePlaysTheGeneratorsFramesInOrderAtItsFps) {
    const std::string file = read_file(TEST_ANIM);
    // The header takes 28 bytes, seven 32-bit values. A missing or shorter file must stop here, or
    // the subtraction below would wrap around to a huge frame count.
    ASSERT_GT(file.size(), 28u);
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
            AnimImage* anim = anim_image_alloc(root);
            ASSERT_TRUE(anim_image_set_source(anim, "/ext/animations/test.anim"));
            gui_unlock(rig.gui);
            const uint32_t frame_count = uint32_t(file.size() - 28) / front_size;
            // Which frame of the file the front display shows, by its bytes.
            auto shown = [&]() -> int {
                // One copy of the buffer is compared with all the frames. The lowest matching
                // index wins, so two equal frames in the file would both be reported as the first
                // of them and break the order check.
                const Bytes frame = frame_of(rig, GuiDisplayIdFront);
                for(uint32_t i = 0; i < frame_count; i++)
                    if(memcmp(frame.data(), file.data() + 28 + i * front_size, front_size) == 0) return int(i);
                return -1;
            };
            std::vector<int> order;
            std::vector<uint32_t> ticks;
            const uint32_t start = tavo_get_tick();
            // Unsigned subtraction keeps the elapsed time right even if the tick counter wraps
            // around.
            while(tavo_get_tick() - start < 1000) {
                const int index = shown();
                // Only changes are noted: a frame that stays up for some 41 ms is sampled about
                // ten times and counts once.
                if(order.empty() || order.back() != index) {
                    order.push_back(index);
                    ticks.push_back(tavo_get_tick());
                }
                tavo_delay_ms(4);
            }
            // Freed before the checks, because a failing ASSERT leaves the lambda at once and
            // would skip it.
            gui_lock(rig.gui);
            anim_image_free(anim);
            gui_unlock(rig.gui);
            // Only a leading -1 is dropped. A picture later on that matches no frame stays in the
            // list and fails the order check.
            if(!order.empty() && order[0] < 0) {  // before the first refresh
                order.erase(order.begin());
                ticks.erase(ticks.begin());
            }
            // 24 frames a second: about 24 changes in the second, each the next frame of the file.
            ASSERT_GE(order.size(), 20u);
            EXPECT_LE(order.size(), 28u);
            // Playback has to begin at frame 0 without skipping or repeating. As the index may not
            // wrap here, the file needs at least as many frames as one second shows.
            for(size_t i = 0; i < order.size(); i++) ASSERT_EQ(order[i], int(i)) << "change " << i;
            // Begins at the third entry: the first frame's tick only tells when it was noticed, so
            // the interval that starts there is no measure of a full period.
            for(size_t i = 2; i < ticks.size(); i++) {
                // 1000 / 24 is 41 ms in whole numbers. With 16 ms of leeway either way for refresh
                // and sampling, 25 to 57 ms pass.
                EXPECT_GE(ticks[i] - ticks[i - 1], 41u - 16u) << i;
                EXPECT_LE(ticks[i] - ticks[i - 1], 41u + 16u) << i;
            }
        },
        {{"/ext/animations/test.anim", file}});
}

TEST(Widgets, ACorruptAnimShowsThePlaceholder) {
    std::string file = read_file(TEST_ANIM);
    // The magic is 105, stored with its low byte first, so replacing the first byte alone makes it
    // read as 7, the number expected in the log.
    file[0] = 7;  // the magic
    guitest::run(
        [&](guitest::Rig& rig) {
            tavotest::LogCapture log;
            gui_lock(rig.gui);
            Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
            AnimImage* anim = anim_image_alloc(root);
            EXPECT_FALSE(anim_image_set_source(anim, "/ext/bad.anim"));
            // Starting after a failed load has to be harmless: the placeholder stays on screen
            // instead of an animation.
            anim_image_start(anim);
            gui_unlock(rig.gui);
            refresh();
            EXPECT_NE(log.text.find("Invalid magic num: 7"), std::string::npos) << log.text;
            EXPECT_NE(log.text.find("Corrupt or invalid file"), std::string::npos) << log.text;
            // The 9x9 magenta square: its top-left corner pixel is magenta (B, G, R).
            const Bytes frame = frame_of(rig, GuiDisplayIdFront);
            EXPECT_EQ(frame[0], 0xFF);
            EXPECT_EQ(frame[1], 0x00);
            EXPECT_EQ(frame[2], 0xFF);
            // A pixel's offset is (y * 72 + x) * 3. This one is column 1 of row 4, and the next is
            // column 4 of row 4, the middle of the nine columns and rows.
            EXPECT_EQ(frame[(4 * 72 + 1) * 3], 0);  // inside, off the cross
            EXPECT_EQ(frame[(4 * 72 + 4) * 3 + 2], 0xFF);  // the cross's centre
            // Looks at the top row only, from column 9 to its end at 71, so the placeholder may
            // not be wider than its nine pixels.
            EXPECT_TRUE(blank(Bytes(frame.begin() + 9 * 3, frame.begin() + 72 * 3)));  // right of it
        },
        {{"/ext/bad.anim", file}});
}

// A .anim file: header and `count` frames of `width` x `height` at `bpp` bytes a pixel.
std::string anim_file(uint32_t width, uint32_t height, uint32_t bpp, uint32_t count, uint32_t fps = 10) {
    // The first value is the magic. Frame rate, bytes per pixel, width, height and frame count
    // follow the second one, in the order in which the loader reads them.
    const uint32_t header[] = {105, 0, fps, bpp, width, height, count};
    std::string file(reinterpret_cast<const char*>(header), sizeof(header));
    // All frames are filled with one byte value, so these files serve tests of size and loading,
    // not of frame order. Widening to size_t first keeps the product out of 32-bit arithmetic.
    file.append(size_t(width) * height * bpp * count, '\x40');
    return file;
}

// A picture exactly as large as the display loads, and one more column or row is refused. The
// limit on the back is the whole display, 160 pixels wide, not the 148 of its Main layer.
TEST(Widgets, AnAnimLargerThanItsDisplayIsRefused) {
    struct Case {
        const char* path;
        GuiDisplayId display;
        bool loads;
        // The message a refusal must log, or null for a file that loads.
        const char* log;
    };
    const Case cases[] = {
        {"/ext/front_72x16.anim", GuiDisplayIdFront, true, nullptr},
        {"/ext/front_73x16.anim", GuiDisplayIdFront, false, "Animation of 73x16 is larger than its display (72x16)"},
        {"/ext/front_72x17.anim", GuiDisplayIdFront, false, "Animation of 72x17 is larger than its display (72x16)"},
        {"/ext/back_160x80.anim", GuiDisplayIdBack, true, nullptr},
        {"/ext/back_1024x600.anim", GuiDisplayIdBack, false,
         "Animation of 1024x600 is larger than its display (160x80)"},
    };
    guitest::run(
        [&](guitest::Rig& rig) {
            for(const Case& c : cases) {
                SCOPED_TRACE(c.path);
                // A new capture for each case, so that a message from an earlier refusal cannot
                // satisfy a later one.
                tavotest::LogCapture log;
                gui_lock(rig.gui);
                AnimImage* anim =
                    anim_image_alloc(gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdSystem), c.display));
                EXPECT_EQ(anim_image_set_source(anim, c.path), c.loads);
                // The widget is freed under the same lock whether or not its source loaded, so
                // nothing piles up from case to case.
                anim_image_free(anim);
                gui_unlock(rig.gui);
                if(c.log) {
                    EXPECT_NE(log.text.find(c.log), std::string::npos) << log.text;
                }
            }
        },
        {{"/ext/front_72x16.anim", anim_file(72, 16, 3, 2)},
         {"/ext/front_73x16.anim", anim_file(73, 16, 3, 2)},
         {"/ext/front_72x17.anim", anim_file(72, 17, 3, 2)},
         {"/ext/back_160x80.anim", anim_file(160, 80, 1, 2)},
         {"/ext/back_1024x600.anim", anim_file(1024, 600, 1, 1)}});
}

// Formatting the card keeps the storage service busy in one request for some 180 ms: the
// animation's frame reads wait behind it, and the gui lock stays free for others meanwhile.
TEST(Widgets, AnAnimsCardReadsLeaveTheGuiLockFree) {
    guitest::run(
        [&](guitest::Rig& rig) {
            gui_lock(rig.gui);
            AnimImage* anim =
                anim_image_alloc(gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront));
            ASSERT_TRUE(anim_image_set_source(anim, "/ext/play.anim"));
            gui_unlock(rig.gui);
            // Lets playback get going, so that the format falls among running frame reads and not
            // before the first.
            tavo_delay_ms(100);
            uint32_t busy_ms = 0;
            // The thread writes busy_ms through a captured reference, which is why the value is
            // read only after the join.
            TavoThread* format = tavotest::spawn("format", TavoThreadPriorityNormal, [&] {
                const uint32_t start = tavo_get_tick();
                EXPECT_EQ(storage_sd_format(rig.storage, "/ext"), FSE_OK);
                busy_ms = tavo_get_tick() - start;
            });
            uint32_t longest_wait = 0;
            // Takes the lock again and again for as long as the format runs and keeps the longest
            // wait. If a frame read held the lock while queued behind the format, one of these
            // waits would last nearly as long as the format.
            while(tavo_thread_get_state(format) != TavoThreadStateStopped) {
                const uint32_t start = tavo_get_tick();
                gui_lock(rig.gui);
                longest_wait = std::max(longest_wait, tavo_get_tick() - start);
                gui_unlock(rig.gui);
                tavo_delay_ms(5);
            }
            tavo_thread_join(format);
            tavo_thread_free(format);
            // Without this the test could pass for the wrong reason: a format shorter than a frame
            // period of about 41 ms might never meet a read.
            EXPECT_GT(busy_ms, 100u);  // several frame periods
            EXPECT_LT(longest_wait, 30u);
            // The format has wiped the card, so the animation's file is gone by now, and freeing
            // the widget must work all the same.
            gui_lock(rig.gui);
            anim_image_free(anim);
            gui_unlock(rig.gui);
        },
        {{"/ext/play.anim", anim_file(72, 16, 3, 24, 24)}});
}

TEST(Widgets, CanvasLinesPixelsAndRectanglesLandInItsOwnBuffer) {
    guitest::run([](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
        // A buffer of 12 by 4 pixels in the top left corner of the display, so canvas coordinates
        // are also display coordinates in the checks below.
        Canvas* canvas = canvas_alloc(root, 12, 4);
        // A widget made larger than its buffer: drawing stays inside the buffer.
        widget_set_width(canvas_get_base(canvas), 40);
        // The Color bytes are blue, green, red, so this is red and the fill colour below is green.
        canvas_set_line_color(canvas, Color{0x00, 0x00, 0xFF});
        canvas_draw_line(canvas, 0, 0, 3, 1);
        canvas_draw_line(canvas, 10, 2, 30, 2);  // runs off the buffer
        canvas_draw_begin(canvas);
        canvas_draw_begin(canvas);  // nested: drawn once, at the outermost end
        canvas_set_fill_color(canvas, Color{0x00, 0xFF, 0x00});
        canvas_draw_rect(canvas, 5, 0, 3, 3, true);
        canvas_draw_end(canvas);
        canvas_draw_end(canvas);
        gui_unlock(rig.gui);
        refresh();
        const Bytes frame = frame_of(rig, GuiDisplayIdFront);
        auto px = [&](int x, int y, int channel) { return frame[size_t(y * 72 + x) * 3 + size_t(channel)]; };
        // Looks at the red and blue channels only, which is enough here because the test draws in
        // red and green.
        auto red = [&](int x, int y) { return px(x, y, 2) == 0xFF && px(x, y, 0) == 0; };
        auto green = [&](int x, int y) { return px(x, y, 1) == 0xFF && px(x, y, 2) == 0; };
        // Bresenham from (0, 0) to (3, 1): (0, 0), (1, 0), (2, 1), (3, 1).
        EXPECT_TRUE(red(0, 0) && red(1, 0) && red(2, 1) && red(3, 1));
        EXPECT_FALSE(red(2, 0) || red(1, 1) || red(3, 0));
        // The line runs from column 10 to 30, but the buffer ends at column 11, so two pixels of
        // it remain.
        EXPECT_TRUE(red(10, 2) && red(11, 2));
        // Columns 12 to 39 belong to the widened widget but not to the buffer, and the cut-off
        // line must not spill into them.
        for(int x = 12; x < 40; x++) EXPECT_FALSE(red(x, 2)) << x;
        // The rectangle's inside in the fill colour; its border in the line colour.
        EXPECT_TRUE(green(6, 1));
        EXPECT_TRUE(red(5, 0) && red(7, 2));
        gui_lock(rig.gui);
        // Clearing must reach the screen without a begin and end pair around it.
        canvas_clear(canvas);
        gui_unlock(rig.gui);
        refresh();
        EXPECT_TRUE(blank(frame_of(rig, GuiDisplayIdFront)));
        gui_lock(rig.gui);
        canvas_free(canvas);
        gui_unlock(rig.gui);
    });
}

// The text a row's editor shows (row children: cursor, label, editor; editor: arrow, text, arrow).
std::string editor_text(VarItem* item, int child = 1) {
    // Reads LVGL objects directly, so the caller has to hold the gui lock. The cast relies on the
    // widget beginning with its LVGL object, and the indexes on the child order described above.
    // Child 1 is the text, child 0 the left arrow.
    lv_obj_t* editor = lv_obj_get_child(reinterpret_cast<lv_obj_t*>(item), 2);
    return lv_label_get_text(lv_obj_get_child(editor, child));
}

// The context is the test's own counter. The row is not looked at, so several rows can share one
// counter when the test expects no report from them.
void count_change(VarItem*, void* context) {
    ++*static_cast<int*>(context);
}

TEST(Widgets, VarItemListStepsFormatsAndEdits) {
    guitest::run([](guitest::Rig& rig) {
        // "Spin" reports to the first counter. "Odd" and "Fixed" share the second, which has to
        // stay at 0 to the end.
        int changes = 0, other = 0;
        gui_lock(rig.gui);
        VarItemList* list = var_item_list_alloc(gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront));
        // Range 0 to 10 in steps of 5. The row starts at its minimum, hence "0 s" below.
        VarItem* spin = var_item_list_add_spinbox(list, "Spin", "s", 0, 10, 5, count_change, &changes);
        // Steps count from min: 1, 4, 7, 10 (a check of value mod step would refuse 4).
        VarItem* odd = var_item_list_add_spinbox(list, "Odd", nullptr, 1, 10, 3, count_change, &other);
        // The minimum equals the maximum and the step is 0, so the row has one value only. Neither
        // setting that value nor stepping may stumble over the zero step.
        VarItem* fixed = var_item_list_add_spinbox(list, "Fixed", nullptr, 5, 5, 0, count_change, &other);
        VarItem* time = var_item_list_add_timebox(list, "Time", 0, 120, 15, nullptr, nullptr);
        const char* const choices[] = {"Low", "High", "Max"};
        VarItem* choice = var_item_list_add_selector(list, "Level", nullptr, choices, 3, nullptr, nullptr);
        VarItem* toggle = var_item_list_add_switch(list, "Sound", nullptr, nullptr);
        EXPECT_EQ(editor_text(spin), "0 s");
        EXPECT_EQ(editor_text(spin, 0), "◃");  // the front theme's arrows
        var_item_set_value(odd, 4);
        EXPECT_EQ(editor_text(odd), "4");
        var_item_set_value(fixed, 5);
        struct TimeCase { int32_t minutes; const char* text; };
        // Whole hours and times under an hour get a unit, anything else the h:mm form: 90 is one
        // hour and 30 minutes, so "1:30", and 120 is "2 h".
        for(const TimeCase& c : {TimeCase{90, "1:30"}, TimeCase{120, "2 h"}, TimeCase{45, "45 m"}, TimeCase{0, "0 m"}}) {
            var_item_set_value(time, c.minutes);
            EXPECT_EQ(editor_text(time), c.text);
        }
        var_item_set_value(choice, 2);
        EXPECT_EQ(editor_text(choice), "Max");
        // Value 2 is the last of the three choices, so with this flag the sign replaces the text
        // "Max" at once, without setting the value again.
        var_item_set_flags(choice, VarItemFlagMaxIsInf);
        EXPECT_EQ(editor_text(choice), "∞");
        EXPECT_EQ(editor_text(toggle), "Off");
        EXPECT_EQ(changes, 0);  // setting a value never reports it
        gui_unlock(rig.gui);

        // The first row has the focus: Ok edits it, Up steps 0, 5, 10 and stops there.
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        // Three presses but two changes: 0 to 5, 5 to 10, and the third finds the maximum and
        // reports nothing.
        for(int i = 0; i < 3; i++) guitest::publish(rig, InputKeyUp, InputTypeShort);
        EXPECT_EQ(var_item_get_value(spin), 10);
        EXPECT_EQ(changes, 2);
        gui_lock(rig.gui);
        EXPECT_EQ(editor_text(spin), "10 s");
        gui_unlock(rig.gui);
        guitest::publish(rig, InputKeyBack, InputTypeShort);  // ends editing, reports once more
        // Two steps and the report at the end of editing make three.
        EXPECT_EQ(changes, 3);
        // From "Spin" the first Up moves to "Odd" and the second to "Fixed". Outside editing the
        // key moves the focus and must not change a value.
        guitest::publish(rig, InputKeyUp, InputTypeShort);  // browsing: the next row
        guitest::publish(rig, InputKeyUp, InputTypeShort);
        guitest::publish(rig, InputKeyOk, InputTypeShort);  // edit "Fixed": nothing to step to
        guitest::publish(rig, InputKeyUp, InputTypeShort);
        guitest::publish(rig, InputKeyDown, InputTypeShort);
        guitest::publish(rig, InputKeyOk, InputTypeShort);  // ends silently
        EXPECT_EQ(var_item_get_value(fixed), 5);
        EXPECT_EQ(other, 0);
        // The keys pressed while "Fixed" was being edited have not reached the first row.
        EXPECT_EQ(var_item_get_value(spin), 10);
        gui_lock(rig.gui);
        var_item_list_free(list);
        gui_unlock(rig.gui);
    });
}

TEST(Widgets, SnapImageBlursOnceAtStrength127AndDims) {
    guitest::run([](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
        Canvas* canvas = canvas_alloc(root, 72, 16);
        // This pixel and the one in the corner lie so far apart that their 3x3 blurs do not
        // overlap, so each can be checked on its own.
        canvas_draw_pixel(canvas, 10, 5, Color{0xFF, 0xFF, 0xFF});
        canvas_draw_pixel(canvas, 0, 0, Color{0xFF, 0xFF, 0xFF});
        // The outermost end draws the canvas, so this empty pair brings the two pixels set above
        // to the screen.
        canvas_draw_begin(canvas);
        canvas_draw_end(canvas);
        gui_unlock(rig.gui);
        // The pixels must be in the frame buffer before the capture, because the snapshot is taken
        // from what the display shows.
        refresh();
        gui_lock(rig.gui);
        SnapImage* snap = snap_image_alloc(root);
        snap_image_set_effect(snap, SnapImageEffectBlur, 127);
        snap_image_capture_display(snap);
        gui_unlock(rig.gui);
        refresh();
        Bytes frame = frame_of(rig, GuiDisplayIdFront);
        auto blue = [&](int x, int y) { return frame[size_t(y * 72 + x) * 3]; };
        // One pass: the pixel and its eight neighbours share its light, a ninth each.
        EXPECT_EQ(blue(10, 5), 255 / 9);
        EXPECT_EQ(blue(11, 6), 255 / 9);
        EXPECT_EQ(blue(9, 4), 255 / 9);
        // Two columns from the lit pixel. A second blur pass would bring light here, so the 0
        // shows that there was exactly one.
        EXPECT_EQ(blue(12, 5), 0);
        EXPECT_EQ(blue(1, 1), 255 / 9);  // at the corner the sum is still divided by 9
        gui_lock(rig.gui);
        // The second capture sees the screen with the first snapshot on it, so (11, 6) starts from
        // 28. A further blur would average that with dark neighbours and miss the value expected
        // below.
        snap_image_set_effect(snap, SnapImageEffectBlur, 126);  // too weak to blur
        snap_image_set_effect(snap, SnapImageEffectDim, 128);
        snap_image_capture_display(snap);
        gui_unlock(rig.gui);
        refresh();
        frame = frame_of(rig, GuiDisplayIdFront);
        // The expected value comes from LVGL's own darkening function, so its rounding is the
        // same. The two checks after it make sure that this is real dimming: neither black nor
        // unchanged.
        EXPECT_EQ(blue(11, 6), lv_color_darken(lv_color_t{255 / 9, 255 / 9, 255 / 9}, 128).blue);
        EXPECT_GT(blue(11, 6), 0);
        EXPECT_LT(blue(11, 6), 255 / 9);
    });
}

// Keeps the calls in the order they arrive, in the vector that the test passes as context.
void record_index(uint32_t index, void* context) {
    static_cast<std::vector<uint32_t>*>(context)->push_back(index);
}

// Tells about the object's own flag only. An object inside a hidden parent still counts as not
// hidden.
bool hidden(lv_obj_t* obj) {
    return lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN);
}

TEST(Widgets, MenuSubmenuAndNavBar) {
    guitest::run([](guitest::Rig& rig) {
        std::vector<uint32_t> called;
        gui_lock(rig.gui);
        Widget* front = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
        Widget* back = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdBack);
        Menu* menu = menu_alloc(front);
        // The icon file does not exist in this test, and the rows have to work without it. An
        // empty sub-text and a null one mean different things, as the two rows show.
        menu_add_item(menu, "Sound", "", "/ext/none.bin", 7, record_index, &called);
        menu_add_item(menu, "Light", nullptr, "/ext/none.bin", 9, record_index, &called);
        lv_obj_t* first = lv_obj_get_child(reinterpret_cast<lv_obj_t*>(menu), 0);
        lv_obj_t* second = lv_obj_get_child(reinterpret_cast<lv_obj_t*>(menu), 1);
        // Rows: icon, label, sub-text, arrow. An empty sub-text: the arrow alone; none: neither.
        EXPECT_TRUE(hidden(lv_obj_get_child(first, 2)));
        EXPECT_FALSE(hidden(lv_obj_get_child(first, 3)));
        EXPECT_STREQ(lv_label_get_text(lv_obj_get_child(first, 3)), ">");
        EXPECT_TRUE(hidden(lv_obj_get_child(second, 3)));
        Submenu* submenu = submenu_alloc(back);
        submenu_add_item(submenu, "One", 1, record_index, &called);
        NavBar* bar = nav_bar_alloc(back);
        // The bar's third child holds the path as a single label. It is hidden while no location
        // has been pushed.
        lv_obj_t* crumbs = lv_obj_get_child(reinterpret_cast<lv_obj_t*>(bar), 2);
        EXPECT_TRUE(hidden(crumbs));
        nav_bar_push_location(bar, "Settings");
        nav_bar_push_location(bar, "Sound");
        // The last location stands in LVGL's recolour markup, which draws it in white. The earlier
        // ones keep the label's own colour.
        EXPECT_STREQ(lv_label_get_text(crumbs), ">  Settings  >  #FFFFFF Sound #");
        EXPECT_FALSE(hidden(crumbs));
        nav_bar_pop_location(bar);
        // Two pushes, two pops: only the second one empties the path and hides the label again.
        nav_bar_pop_location(bar);
        EXPECT_TRUE(hidden(crumbs));
        gui_unlock(rig.gui);
        // Both lists take the keys: Up moves the menu to its last row and stays there; Ok calls
        // the focused rows of both; a Long press is nobody's.
        guitest::publish(rig, InputKeyUp, InputTypeShort);
        // If the list wrapped around, this press would go back to the first row and Ok would
        // report 7 instead of 9.
        guitest::publish(rig, InputKeyUp, InputTypeShort);
        guitest::publish(rig, InputKeyOk, InputTypeShort);
        guitest::publish(rig, InputKeyOk, InputTypeLong);
        ASSERT_EQ(called.size(), 2u);
        // Compared as a sum because it does not matter which of the two lists is called first. 9
        // is the menu's second row and 1 the submenu's only one.
        EXPECT_EQ(called[0] + called[1], 9u + 1u);
        gui_lock(rig.gui);
        EXPECT_TRUE(lv_obj_has_state(second, LV_STATE_FOCUSED));
        EXPECT_TRUE(lv_obj_has_state(lv_obj_get_child(second, 0), LV_STATE_FOCUSED));  // the icon with its row
        menu_free(menu);
        submenu_free(submenu);
        gui_unlock(rig.gui);
    });
}

// A column stretches its children to its width and a row to its height. Spacing applies between
// children along the direction in which they are laid out.
TEST(Widgets, FlexLayoutFillsTheCrossAxisAndSpacesTheMainOne) {
    guitest::run([](guitest::Rig& rig) {
        gui_lock(rig.gui);
        Widget* back = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdBack);
        FlexLayout* column = flex_layout_alloc(back, FlexLayoutTypeColumn);
        flex_layout_set_spacing(column, 4);
        Label* label = label_alloc(flex_layout_get_base(column));  // content-sized by its class
        label_set_text(label, "x");
        Label* second = label_alloc(flex_layout_get_base(column));
        label_set_text(second, "y");
        EXPECT_EQ(widget_get_width(label_get_base(label)), 148);  // the back Main layer's width
        lv_obj_t* obj = reinterpret_cast<lv_obj_t*>(column);
        // In a column the gap lies between rows, so the spacing must appear as row padding and
        // leave the column padding at 0. The row layout further down is the other way round.
        EXPECT_EQ(lv_obj_get_style_pad_row(obj, LV_PART_MAIN), 4);
        EXPECT_EQ(lv_obj_get_style_pad_column(obj, LV_PART_MAIN), 0);
        // LVGL works out positions lazily, so they have to be brought up to date before they are
        // read.
        lv_obj_update_layout(obj);
        // Measured from top to top: the distance is the first label's height plus the gap of 4.
        EXPECT_EQ(lv_obj_get_y(reinterpret_cast<lv_obj_t*>(second)) - lv_obj_get_y(reinterpret_cast<lv_obj_t*>(label)),
                  widget_get_height(label_get_base(label)) + 4);
        flex_layout_free(column);

        FlexLayout* row = flex_layout_alloc(back, FlexLayoutTypeRow);
        flex_layout_set_spacing(row, 2);
        Label* cell = label_alloc(flex_layout_get_base(row));
        // 80 is the full height of the back display, although a label on its own is only as high
        // as its text.
        EXPECT_EQ(widget_get_height(label_get_base(cell)), 80);
        lv_obj_t* row_obj = reinterpret_cast<lv_obj_t*>(row);
        EXPECT_EQ(lv_obj_get_style_pad_column(row_obj, LV_PART_MAIN), 2);
        // Grow applies to the layout's own children only.
        flex_layout_set_child_widget_grow(row, label_get_base(cell), 1);
        EXPECT_EQ(lv_obj_get_style_flex_grow(reinterpret_cast<lv_obj_t*>(cell), LV_PART_MAIN), 1);
        // This label's parent is the layer and not the row, so the call below has to be ignored
        // and the grow factor stays 0.
        Label* stranger = label_alloc(back);
        flex_layout_set_child_widget_grow(row, label_get_base(stranger), 1);
        EXPECT_EQ(lv_obj_get_style_flex_grow(reinterpret_cast<lv_obj_t*>(stranger), LV_PART_MAIN), 0);
        gui_unlock(rig.gui);
    });
}

// Mean row of the lit pixels of the front display.
double mean_row(const Bytes& frame) {
    // Averages the row numbers weighted by brightness, so a moving shape gives a fraction and not
    // a jump. Equal light in rows 7 and 8 gives 7.5, and a dark frame gives -1, which no lit frame
    // can produce.
    double sum = 0, count = 0;
    for(size_t i = 0; i < 72 * 16; i++) {
        const uint32_t level = frame[i * 3] + frame[i * 3 + 1] + frame[i * 3 + 2];
        sum += double(i / 72) * level;
        count += level;
    }
    return count > 0 ? sum / count : -1;
}

TEST(Widgets, ALottieFileAnimatesAndMovingItsSlotMovesTheFrame) {
    guitest::run(
        [](guitest::Rig& rig) {
            // The service has to run before the widget is made, as it does the rendering.
            start("LottieSrv", "lottie", lottie_srv);
            gui_lock(rig.gui);
            Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
            LottieAnimation* lottie = lottie_animation_alloc(root);
            // A failed load must leave the widget usable, since the next line loads another file
            // into the same one.
            EXPECT_FALSE(lottie_animation_set_source(lottie, "/ext/missing.json"));
            ASSERT_TRUE(lottie_animation_set_source(lottie, "/ext/wave.json"));
            gui_unlock(rig.gui);
            refresh();
            const Bytes first = frame_of(rig, GuiDisplayIdFront);
            ASSERT_FALSE(blank(first));
            tavo_delay_ms(150);
            const Bytes later = frame_of(rig, GuiDisplayIdFront);
            EXPECT_NE(first, later);  // it animates
            const double row = mean_row(later);
            // The front display has 16 rows, so the wave first runs near the middle, with enough
            // room below it for the move.
            EXPECT_NEAR(row, 8, 1.5);
            gui_lock(rig.gui);
            // A slot name that the animation does not have is refused. Only the matching name
            // below moves the picture.
            EXPECT_FALSE(lottie_animation_override_slot(lottie, R"({"other":{"p":{"a":0,"k":[0,4]}}})"));
            ASSERT_TRUE(lottie_animation_override_slot(lottie, R"({"wave_offset":{"p":{"a":0,"k":[0,4]}}})"));
            gui_unlock(rig.gui);
            tavo_delay_ms(100);
            // The override shifts the wave 4 pixels down, so its mean row rises by 4. The leeway
            // allows for the wave having moved on between the two samples.
            EXPECT_NEAR(mean_row(frame_of(rig, GuiDisplayIdFront)), row + 4, 1.5);
            // Deleted under the gui lock while its renders go on: the copy gives way, nothing waits.
            gui_lock(rig.gui);
            lottie_animation_free(lottie);
            gui_unlock(rig.gui);
            refresh();
            EXPECT_TRUE(blank(frame_of(rig, GuiDisplayIdFront)));
        },
        {{"/ext/wave.json", read_file(ASSETS "/lottie/apps_assets/lottie_player/wave.json")}});
}

// Freed at every tick of its first two frame periods, by a thread of the service's priority and
// by a more urgent one: the free lands on a due frame timer and on the queued first frame.
TEST(Widgets, ALottieWidgetFreedAsItsFrameFallsDueIsGoneForGood) {
    guitest::run(
        [](guitest::Rig& rig) {
            start("LottieSrv", "lottie", lottie_srv);
            for(const TavoThreadPriority priority : {TavoThreadPriorityNormal, TavoThreadPriorityHigh}) {
                // Creating, waiting and freeing all happen on this thread, so its priority decides
                // whether it can cut in on the service in the middle of a frame.
                TavoThread* churn = tavotest::spawn("churn", priority, [&rig] {
                    Widget* root =
                        gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdFront);
                    // Delays from 0 to 70 ms make 71 widgets for each priority, 142 in all. The
                    // lock is free during the wait, so the service can render, and each free meets
                    // it at a different point.
                    for(uint32_t delay = 0; delay <= 70; delay++) {
                        gui_lock(rig.gui);
                        LottieAnimation* lottie = lottie_animation_alloc(root);
                        EXPECT_TRUE(lottie_animation_set_source(lottie, "/ext/bounce.json"));
                        gui_unlock(rig.gui);
                        tavo_delay_ms(delay);
                        gui_lock(rig.gui);
                        lottie_animation_free(lottie);
                        gui_unlock(rig.gui);
                    }
                });
                // The first thread has finished before the second starts, so there is one widget
                // at a time.
                tavo_thread_join(churn);
                tavo_thread_free(churn);
            }
            // A late frame from a widget already freed would show up here as light on an otherwise
            // empty display.
            refresh();
            EXPECT_TRUE(blank(frame_of(rig, GuiDisplayIdFront)));
        },
        {{"/ext/bounce.json", read_file(ASSETS "/lottie/animations/bounce.json")}});
}

// Declared ahead of its definition because find_icon calls it first.
int find_rows(const Bytes& back, const std::vector<std::string>& rows);

// Where the icon art (rows of '#' lit and '.' dark) shows in the back display's status column,
// or -1.
int find_icon(const Bytes& back, const std::string& art_path) {
    // An art file that cannot be read leaves no rows, and the result is then -1, the same as for
    // an icon that is not shown.
    std::vector<std::string> rows;
    std::ifstream in(art_path);
    // Rows may also contain 'o'. The comparison takes only '#' as lit, so such a pixel must be
    // dark on the display.
    for(std::string line; std::getline(in, line);)
        if(!line.empty() && line.find_first_not_of(".#o") == std::string::npos) rows.push_back(line);  // not a comment
    return find_rows(back, rows);
}

// The lit pixels of `text` in the back theme's small font, white, cut to their bounding box.
std::vector<std::string> small_text(guitest::Rig& rig, const std::string& text) {
    // Lets LVGL itself draw the expected text, copies the result from the frame and removes the
    // label again. The gui lock is taken twice and is free during the refresh. The Main layer must
    // be empty apart from the label, or other lit pixels would widen the box.
    gui_lock(rig.gui);
    Widget* root = gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), GuiDisplayIdBack);
    lv_obj_t* label = lv_label_create(&root->base);
    lv_obj_set_style_text_font(label, lv_theme_get_font_small(label), LV_PART_MAIN);
    lv_obj_set_style_text_color(label, lv_color_hex(0xFFFFFF), LV_PART_MAIN);
    lv_label_set_text(label, text.c_str());
    gui_unlock(rig.gui);
    refresh();
    const Bytes back = frame_of(rig, GuiDisplayIdBack);
    gui_lock(rig.gui);
    lv_obj_delete(label);
    gui_unlock(rig.gui);
    // The box starts inside out, with x0 beyond x1. If no pixel is lit it stays that way, the loop
    // below never runs, and the result is empty.
    size_t x0 = 148, x1 = 0, y0 = back_height, y1 = 0;
    for(size_t y = 0; y < back_height; y++)
        for(size_t x = 0; x < 148; x++)
            if(back[y * back_width + x] >= 128) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    std::vector<std::string> rows;
    for(size_t y = y0; y <= y1 && x0 <= x1; y++) {
        std::string row;
        // The limit of 128 is the one find_rows uses, so half-lit edge pixels come out the same on
        // both sides of the comparison.
        for(size_t x = x0; x <= x1; x++) row += back[y * back_width + x] >= 128 ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

// Where the pattern shows in the status column, or -1.
int find_rows(const Bytes& back, const std::vector<std::string>& rows) {
    // An empty pattern would match anywhere, so it counts as not found.
    if(rows.empty()) return -1;
    // The width is taken from the first row, so the other rows must be at least as long.
    const size_t w = rows[0].size(), h = rows.size();
    // Searches from the top down and returns the top row of the highest match. The columns start
    // at 148, where the status column begins.
    for(size_t y = 0; y + h <= back_height; y++)
        for(size_t x = 148; x + w <= back_width; x++) {
            bool match = true;
            for(size_t r = 0; r < h && match; r++)
                for(size_t c = 0; c < w && match; c++)
                    match = (back[(y + r) * back_width + x + c] >= 128) == (rows[r][c] == '#');
            if(match) return int(y);
        }
    return -1;
}

// The status bar's icons as the card holds them.
guitest::Files status_bar_icons() {
    guitest::Files files;
    // Takes whatever the folder holds, so a new icon needs no change here. The order of the
    // entries is not fixed and does not matter.
    for(const auto& entry : std::filesystem::directory_iterator(ICONS))
        files.emplace_back("/ext/apps_assets/status_bar/images/" + entry.path().filename().string(),
                           read_file(entry.path().string()));
    return files;
}

// The audio service and the status bar, drawn once.
void start_status_bar() {
    // The audio service goes first because the bar's sound icon depends on it.
    start_audio();
    start("StatusBarSrv", "status_bar", status_bar_srv);
    tavo_record_open(RECORD_STATUS_BAR);
    refresh();
}

TEST(Widgets, StatusColumnShowsTheChargeTheSoundStateAndUsb) {
    guitest::run([](guitest::Rig& rig) {
        start_status_bar();
        const std::string icons = ASSETS "/images/apps_assets/status_bar/images/";
        Bytes back = frame_of(rig, GuiDisplayIdBack);
        // This icon's place at the top of the column is fixed at row 2, whereas the others are
        // only looked for anywhere in the column.
        EXPECT_EQ(find_icon(back, icons + "ble_6x8.art"), 2);
        EXPECT_GE(find_icon(back, icons + "sound_on_8x8.art"), 0);
        EXPECT_LT(find_icon(back, icons + "sound_off_8x8.art"), 0);
        EXPECT_LT(find_icon(back, icons + "usb_8x12.art"), 0);  // unplugged
        // Nothing of the column reaches the Main layer's 148 pixels.
        for(size_t y = 0; y < back_height; y++)
            for(size_t x = 0; x < 148; x++) ASSERT_EQ(back[y * back_width + x], 0) << x << "," << y;

        // The charge as "%u" under the battery, in the small font.
        PowerInfo info{};
        power_get_info(static_cast<Power*>(tavo_record_open(POWER_RECORD)), &info);
        // The expected digits are drawn in the same font and not kept as art, so the test works
        // with any charge that the power service reports.
        const auto charge_text = small_text(rig, std::to_string(info.charge));  // at start as reported
        ASSERT_FALSE(charge_text.empty());
        // Row 60 or lower out of 80, so a chance match higher up in the column does not count.
        EXPECT_GE(find_rows(frame_of(rig, GuiDisplayIdBack), charge_text), 60);

        Audio* audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
        audio_set_volume(audio, 0);
        // Polls because the bar follows the volume in its own time. Once the one icon has come,
        // the other must be gone.
        ASSERT_TRUE(guitest::wait_for(
            [&] { return find_icon(frame_of(rig, GuiDisplayIdBack), icons + "sound_off_8x8.art") >= 0; }, 500));
        EXPECT_LT(find_icon(frame_of(rig, GuiDisplayIdBack), icons + "sound_on_8x8.art"), 0);

        // Starts from the current scenario and changes the plug alone, so the charge and voltage
        // stay as they were.
        sim::board::ChargerScenario plugged = sim::board::charger_scenario();
        plugged.vbus = true;
        sim::board::charger_set_scenario(plugged);
        // Given ten times as long as the sound icon, since the plug is noticed by way of the
        // charger's readings.
        EXPECT_TRUE(guitest::wait_for(
            [&] { return find_icon(frame_of(rig, GuiDisplayIdBack), icons + "usb_8x12.art") >= 0; }, 5000));
    }, status_bar_icons());
}

// A charge reported while the charger says the battery is full shows as 100; otherwise the
// charge as reported.
TEST(Widgets, StatusColumnShowsAFullBatteryAs100) {
    struct Case {
        sim::board::ChargeState state;
        uint16_t vbat_mv;
        bool full;
    };
    // Full and not full alternate, so each case has to change the flag the one before left. The
    // highest voltage, 4150 mV, is not full while 4000 mV is, which shows that the charger's state
    // decides and not the voltage.
    const Case cases[] = {
        {sim::board::ChargeState::Done, 4050, true},
        {sim::board::ChargeState::TopOff, 4150, false},
        {sim::board::ChargeState::Done, 4000, true},
        {sim::board::ChargeState::Fast, 3950, false},
    };
    guitest::run([&](guitest::Rig& rig) {
        start_status_bar();
        Power* power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
        for(const Case& c : cases) {
            sim::board::ChargerScenario scenario = sim::board::charger_scenario();
            scenario.vbus = true;
            scenario.state = c.state;
            scenario.vbat_mv = c.vbat_mv;
            sim::board::charger_set_scenario(scenario);
            PowerInfo info{};
            // The filtered voltage settles on the new level within a few seconds of updates.
            ASSERT_TRUE(guitest::wait_for([&] {
                power_get_info(power, &info);
                // Both conditions are needed: the flag may already be right while the voltage is
                // still on its way from the previous case, and the charge read then would soon be
                // out of date.
                return info.is_full_charged == c.full && std::abs(info.voltage_battery - c.vbat_mv) < 2;
            }, 60000)) << c.vbat_mv;
            ASSERT_LT(info.charge, 100) << c.vbat_mv;  // the rows test the shown value, not the reported one
            // "100" is wider than the column leaves it: its right edge is cut, so the left 10 columns are compared.
            auto text = small_text(rig, c.full ? "100" : std::to_string(info.charge));
            // Cuts rows to 10 columns and leaves shorter ones alone, as padding them would ask for
            // pixels that the text does not have.
            for(std::string& row : text) row.resize(std::min<size_t>(row.size(), 10));
            // Waits again, because the bar draws a new charge only some time after the power
            // service reports it.
            EXPECT_TRUE(guitest::wait_for([&] { return find_rows(frame_of(rig, GuiDisplayIdBack), text) >= 60; }, 2000))
                << c.vbat_mv << (c.full ? " full" : "");
        }
    }, status_bar_icons());
}

// The icons come from the card once: with the folder gone afterwards, redrawn and newly shown
// icons still appear.
TEST(Widgets, StatusColumnKeepsItsIconsOnceRead) {
    guitest::run([](guitest::Rig& rig) {
        start_status_bar();
        const std::string icons = ASSETS "/images/apps_assets/status_bar/images/";
        // Proves that the bar has read its icons before the folder goes. Removing it earlier would
        // test a card without icons instead.
        ASSERT_GE(find_icon(frame_of(rig, GuiDisplayIdBack), icons + "sound_on_8x8.art"), 0);
        ASSERT_TRUE(storage_simply_remove_recursive(rig.storage, "/ext/apps_assets/status_bar"));

        // The muted icon has not been on screen so far, so it can now come only from what was read
        // at the start. The same goes for the USB icon below.
        audio_set_volume(static_cast<Audio*>(tavo_record_open(RECORD_AUDIO)), 0);
        EXPECT_TRUE(guitest::wait_for(
            [&] { return find_icon(frame_of(rig, GuiDisplayIdBack), icons + "sound_off_8x8.art") >= 0; }, 500));
        sim::board::ChargerScenario plugged = sim::board::charger_scenario();
        plugged.vbus = true;
        sim::board::charger_set_scenario(plugged);
        EXPECT_TRUE(guitest::wait_for(
            [&] { return find_icon(frame_of(rig, GuiDisplayIdBack), icons + "usb_8x12.art") >= 0; }, 5000));
        // An icon that was there all along must have come through the redraws, still in its place.
        EXPECT_EQ(find_icon(frame_of(rig, GuiDisplayIdBack), icons + "ble_6x8.art"), 2);
    }, status_bar_icons());
}

}  // namespace
