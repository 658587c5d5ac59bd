// The key callback runs on the gui thread under the gui lock and only queues one byte, without
// waiting: the application thread needs that lock to drain the queue, so a key beyond a full
// queue is dropped. The application thread changes the pattern and level and redraws under the
// lock.
#include "back_display_test.h"

#include <cstdlib>

#include "diagnostic_app.h"
#include "gui.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_log.h"
#include "tavo_record.h"

namespace {

// Draws a chosen test pattern in a chosen grey over the back display and names both on the front.
// Keys become one-byte events that the application thread takes from the loop's queue; they step
// the pattern and level in choice, and each event or timer tick leads to a full redraw. The redraw
// goes through back_display_test_canvas_update, which looks up the pattern's draw function in a
// table and hands it a Surface. The tearing positions are shared state outside the app and move on
// with each drawing of their pattern.
constexpr const char* TAG = "BackDisplayTest";

// The values equal those of DisplayTestCommand, so the input callback can cast a command to an
// event and the queue callback can pass the event on to display_test_choice_step without a mapping
// table.
typedef enum : uint8_t {
    BackDisplayTestAppEventNextPattern = DisplayTestCommandNextPattern,
    BackDisplayTestAppEventPrevPattern = DisplayTestCommandPrevPattern,
    BackDisplayTestAppEventNextColor = DisplayTestCommandNextColor,
    BackDisplayTestAppEventPrevColor = DisplayTestCommandPrevColor,
    BackDisplayTestAppEventExit = DisplayTestCommandExit,
    BackDisplayTestAppEventTick = DisplayTestCommandCount,
} BackDisplayTestAppEvent;

constexpr uint32_t back_display_test_queue_size = 16;
constexpr uint32_t back_display_test_period_ms = 16;
constexpr int32_t back_display_test_square = 16;
constexpr int32_t back_display_test_tearing_bar = 10;
constexpr int32_t back_display_test_tearing_step = 5;

struct BackDisplayTestColorInfo {
    Color color;
    const char* name;
};

constexpr Color grey_of_level(uint8_t level) {
    // Spreads 16 levels evenly over 0 to 255, since 15 * 0x11 is 255: level 0 gives 255, level 5
    // gives 170 and level 15 gives 0.
    const uint8_t v = static_cast<uint8_t>((15 - level) * 0x11);
    return Color{v, v, v};
}

// The index is the level and the name is 15 minus it, so index 5 is grey 170 with the name "10".
const BackDisplayTestColorInfo back_display_test_colors[BackDisplayTestColorMax] = {
    {grey_of_level(0), "15"}, {grey_of_level(1), "14"},  {grey_of_level(2), "13"},  {grey_of_level(3), "12"},
    {grey_of_level(4), "11"}, {grey_of_level(5), "10"},  {grey_of_level(6), "9"},   {grey_of_level(7), "8"},
    {grey_of_level(8), "7"},  {grey_of_level(9), "6"},   {grey_of_level(10), "5"},  {grey_of_level(11), "4"},
    {grey_of_level(12), "3"}, {grey_of_level(13), "2"},  {grey_of_level(14), "1"},  {grey_of_level(15), "0"},
};

// What a pattern draws on: the canvas, its size and the chosen level.
struct Surface {
    Canvas* canvas;
    int32_t w;
    int32_t h;
    uint8_t level;
    Color grey() const { return back_display_test_colors[level].color; }
};

struct BackDisplayTestPatternInfo {
    void (*draw)(const Surface& s);
    const char* name;
};

// Kept across pattern changes and across runs of the application.
int32_t tearing_x = 0;
int32_t tearing_y = 0;

// Sets both colors because a filled rectangle also has a border in the line color while the line
// width is not 0.
void set_colors(const Surface& s, Color color) {
    canvas_set_fill_color(s.canvas, color);
    canvas_set_line_color(s.canvas, color);
}

void fill_with(const Surface& s, Color color) {
    canvas_set_fill_color(s.canvas, color);
    canvas_fill(s.canvas);
}

void draw_fill(const Surface& s) {
    fill_with(s, s.grey());
}

void draw_fill_inverted(const Surface& s) {
    // Mirrors the level in the table: level 3 fills with the grey of level 12.
    fill_with(s, back_display_test_colors[15 - s.level].color);
}

void draw_checkerboard(const Surface& s) {
    set_colors(s, s.grey());
    for(int32_t y = 0; y < s.h; y += back_display_test_square) {
        for(int32_t x = 0; x < s.w; x += back_display_test_square) {
            // Squares whose column and row numbers add up to an even number are drawn: the one at
            // (0, 0) and the one at (16, 16), but not the one at (16, 0). The others keep the
            // cleared background.
            if((x / back_display_test_square + y / back_display_test_square) % 2 == 0) {
                canvas_draw_rect(s.canvas, x, y, back_display_test_square, back_display_test_square, true);
            }
        }
    }
}

// Stripe i in the grey of level i, for the levels `shown` keeps; no border.
void draw_stripes(const Surface& s, bool horizontal, bool (*shown)(uint8_t i, uint8_t level)) {
    // The width stays 0 after this function; back_display_test_canvas_update sets it to 1 again
    // before the next pattern.
    canvas_set_line_width(s.canvas, 0);
    for(uint8_t i = 0; i < BackDisplayTestColorMax; i++) {
        if(!shown(i, s.level)) continue;
        set_colors(s, back_display_test_colors[i].color);
        if(horizontal) {
            // A stripe's place depends on i alone, so hidden stripes leave their space empty and
            // the others do not move. With w = 160, stripe 3 covers x 30 to 39.
            canvas_draw_rect(s.canvas, i * s.w / 16, 0, s.w / 16, s.h, true);
        } else {
            canvas_draw_rect(s.canvas, 0, i * s.h / 16, s.w, s.h / 16, true);
        }
    }
}

// Level 0 keeps all 16 stripes, level 3 keeps stripes 3 to 15, and level 15 keeps just the black
// one.
bool shown_from_level(uint8_t i, uint8_t level) {
    return i >= level;
}

// Drops stripes from the dark end: level 0 keeps stripes 0 to 14, level 3 keeps 0 to 11, and level
// 15 keeps none, which leaves the canvas cleared.
bool shown_reverse(uint8_t i, uint8_t level) {
    return 15 - i > level;
}

void draw_gradient_h(const Surface& s) {
    draw_stripes(s, true, shown_from_level);
}

void draw_gradient_v(const Surface& s) {
    draw_stripes(s, false, shown_from_level);
}

void draw_gradient_hr(const Surface& s) {
    draw_stripes(s, true, shown_reverse);
}

void draw_gradient_vr(const Surface& s) {
    draw_stripes(s, false, shown_reverse);
}

void draw_rand10(const Surface& s) {
    // Positions may repeat, so at most a tenth of the pixels are set. They are picked anew on
    // every redraw, which makes the picture flicker as noise.
    for(int32_t i = 0; i < s.w * s.h / 10; i++) canvas_draw_pixel(s.canvas, rand() % s.w, rand() % s.h, s.grey());
}

// Greys below the level's value; at black there is no lower grey, so every pixel stays black.
void draw_rand10_grayscale(const Surface& s) {
    const int32_t top = s.grey().r;
    for(int32_t i = 0; i < s.w * s.h / 10; i++) {
        const int32_t x = rand() % s.w;
        const int32_t y = rand() % s.h;
        // The remainder is at most top - 1, so at level 5 (grey 170) the values run from 0 to 169.
        // The test on top also keeps the remainder from dividing by zero.
        const uint8_t v = top > 0 ? static_cast<uint8_t>(rand() % top) : 0;
        canvas_draw_pixel(s.canvas, x, y, Color{v, v, v});
    }
}

void draw_rand_lines(const Surface& s) {
    canvas_set_line_color(s.canvas, s.grey());
    for(int i = 0; i < 30; i++) {
        const int32_t x1 = rand() % s.w;
        const int32_t y1 = rand() % s.h;
        const int32_t x2 = rand() % s.w;
        const int32_t y2 = rand() % s.h;
        canvas_draw_line(s.canvas, x1, y1, x2, y2);
    }
}

// Sides run from 0 to 19. The corner is always on the canvas, but a square may reach past its
// right or bottom edge.
void draw_rand_squares(const Surface& s) {
    set_colors(s, s.grey());
    for(int i = 0; i < 10; i++) {
        const int32_t x = rand() % s.w;
        const int32_t y = rand() % s.h;
        const int32_t side = rand() % 20;
        canvas_draw_rect(s.canvas, x, y, side, side, true);
    }
}

void draw_tearing_v(const Surface& s) {
    set_colors(s, s.grey());
    canvas_draw_rect(s.canvas, tearing_x, 0, back_display_test_tearing_bar, s.h, true);
    // The bar is 10 wide and moves by 5, so it overlaps its last place by half. It moves once per
    // redraw, not by the clock, so a redraw caused by a key moves it too. With w = 160 it takes x
    // = 0, 5, ... 155 and then starts again at 0.
    tearing_x += back_display_test_tearing_step;
    if(tearing_x >= s.w) tearing_x = 0;
}

void draw_tearing_h(const Surface& s) {
    set_colors(s, s.grey());
    canvas_draw_rect(s.canvas, 0, tearing_y, s.w, back_display_test_tearing_bar, true);
    tearing_y += back_display_test_tearing_step;
    if(tearing_y >= s.h) tearing_y = 0;
}

// Indexed by BackDisplayTestPattern, so the rows must keep the order of that enum; a new pattern
// needs its value before BackDisplayTestPatternMax and its row at the same place here.
const BackDisplayTestPatternInfo back_display_test_patterns[BackDisplayTestPatternMax] = {
    {draw_fill, "Fill"},
    {draw_fill_inverted, "Fill inverted"},
    {draw_checkerboard, "Checker"},
    {draw_gradient_h, "Gradient H"},
    {draw_gradient_v, "Gradient V"},
    {draw_gradient_hr, "Gradient HR"},
    {draw_gradient_vr, "Gradient VR"},
    {draw_rand10, "Rand"},
    {draw_rand10_grayscale, "Rand Gr"},
    {draw_rand_lines, "Rand Lines"},
    {draw_rand_squares, "Rand Squares"},
    {draw_tearing_v, "Tearing V"},
    {draw_tearing_h, "Tearing H"},
};

// choice holds the state that keys change; the label on the front and the canvas on the back are
// redrawn from it.
struct BackDisplayTestApp {
    DiagnosticAppLoop loop;
    Gui* gui;
    Widget* app_window;
    Label* pattern_label;
    Canvas* canvas;
    DisplayTestChoice choice;
};

BackDisplayTestPattern back_display_test_app_pattern(const BackDisplayTestApp* app) {
    return BackDisplayTestPattern(app->choice.pattern);
}

double back_display_test_app_percent(const BackDisplayTestApp* app) {
    // Level 0 gives just under 100, which "%.0f" rounds to 100; level 5 gives 67 and level 15
    // gives 0.
    return (15 - app->choice.color) * 6.6666665;
}

// Takes the gui lock itself, so alloc calls it only after its own unlock. Canvas and label change
// under one lock, which keeps the two displays in step.
void back_display_test_app_update(BackDisplayTestApp* app) {
    gui_lock(app->gui);
    back_display_test_canvas_update(app->canvas, back_display_test_app_pattern(app), app->choice.color);
    label_set_text_fmt(app->pattern_label, "Color: %.0f%%\nPattern: %s", back_display_test_app_percent(app),
                       back_display_test_pattern_to_string(back_display_test_app_pattern(app)));
    gui_unlock(app->gui);
}

// What the front shows, for whoever reads the log rather than the matrix.
void back_display_test_app_log_choice(const BackDisplayTestApp* app) {
    TAVO_LOG_D(TAG, "Color: %.0f%%, Pattern: %s", back_display_test_app_percent(app),
               back_display_test_pattern_to_string(back_display_test_app_pattern(app)));
}

void back_display_test_app_put(BackDisplayTestApp* app, BackDisplayTestAppEvent event) {
    tavo_message_queue_put(app->loop.event_queue, &event, 0);
}

bool back_display_test_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    DisplayTestCommand command;
    // command is read only after the mapping has succeeded; a key without a command is left to
    // others by returning false.
    if(!display_test_command_of_key(event, &command)) return false;
    back_display_test_app_put(static_cast<BackDisplayTestApp*>(context), BackDisplayTestAppEvent(command));
    return true;
}

// Every step wraps, so keys keep both indices in range.
void back_display_test_app_event_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* app = static_cast<BackDisplayTestApp*>(context);
    BackDisplayTestAppEvent event;
    diagnostic_app_loop_take(&app->loop, object, &event);
    // An Exit still falls through to the redraw below. The app is there for it, because it is
    // freed only after the loop has returned.
    if(event == BackDisplayTestAppEventExit) {
        tavo_event_loop_stop(app->loop.event_loop);
    } else if(display_test_choice_step(&app->choice, {BackDisplayTestPatternMax, BackDisplayTestColorMax}, event)) {
        back_display_test_app_log_choice(app);
    }
    back_display_test_app_update(app);
}

// Redraws with an unchanged choice, which is what animates the random and tearing patterns.
void back_display_test_app_timer_callback(void* context) {
    back_display_test_app_update(static_cast<BackDisplayTestApp*>(context));
}

BackDisplayTestApp* back_display_test_app_alloc() {
    auto* app = static_cast<BackDisplayTestApp*>(calloc(1, sizeof(BackDisplayTestApp)));
    diagnostic_app_loop_init(&app->loop, back_display_test_queue_size, sizeof(BackDisplayTestAppEvent),
                             back_display_test_app_event_queue_callback, back_display_test_app_timer_callback, app);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    app->choice = {BackDisplayTestPatternFill, BackDisplayTestColor15};

    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), back_display_test_app_input_callback, app);
    app->app_window = widget_alloc(gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), GuiDisplayIdFront));
    app->pattern_label = label_alloc(app->app_window);
    widget_set_align(label_get_base(app->pattern_label), AlignCenter);
    // The keys come through the main layer, but the canvas goes on the system layer's back root so
    // that the pattern covers the status bar too.
    Widget* back = gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    app->canvas = canvas_alloc(back, uint32_t(widget_get_width(back)), uint32_t(widget_get_height(back)));
    gui_unlock(app->gui);

    back_display_test_app_update(app);
    back_display_test_app_log_choice(app);
    // Started last, because the timer callback draws on the canvas and label made above.
    tavo_event_loop_timer_start(app->loop.timer, back_display_test_period_ms);
    return app;
}

void back_display_test_app_free(BackDisplayTestApp* app) {
    gui_lock(app->gui);
    // Removed first and under the lock, so that no key can be put in the queue once the loop parts
    // are taken down below.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), back_display_test_app_input_callback);
    // The label was made inside this window and gets no free of its own here.
    widget_free(app->app_window);
    canvas_free(app->canvas);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    diagnostic_app_loop_deinit(&app->loop);
    free(app);
}

}  // namespace

void back_display_test_canvas_update(Canvas* canvas, BackDisplayTestPattern pattern, uint8_t level) {
    // Both values index tables below, so they are checked before anything is drawn.
    tavo_check(canvas && level < BackDisplayTestColorMax && pattern < BackDisplayTestPatternMax);
    Widget* base = canvas_get_base(canvas);
    const Surface surface{canvas, widget_get_width(base), widget_get_height(base), level};
    canvas_draw_begin(canvas);
    canvas_clear(canvas);
    // Set for each drawing, because the stripe patterns leave the width at 0.
    canvas_set_line_width(canvas, 1);
    back_display_test_patterns[pattern].draw(surface);
    canvas_draw_end(canvas);
}

const char* back_display_test_pattern_to_string(BackDisplayTestPattern pattern) {
    tavo_check(pattern < BackDisplayTestPatternMax);
    return back_display_test_patterns[pattern].name;
}

int32_t back_display_test(void*) {
    BackDisplayTestApp* app = back_display_test_app_alloc();
    tavo_event_loop_run(app->loop.event_loop);
    back_display_test_app_free(app);
    return 0;
}
