// The key callback runs on the gui thread under the gui lock and only queues one byte, without
// waiting: the application thread needs that lock to drain the queue, so a key beyond a full
// queue is dropped. Everything else runs on the application thread, drawing under the lock.
#include "front_display_test.h"

#include <cstdlib>

#include "diagnostic_app.h"
#include "flex_layout.h"
#include "gui.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_hal_display.h"
#include "tavo_record.h"

namespace {

// The first five values equal the DisplayTestCommand ones, so a command becomes an event by a
// plain cast. The application's own events start at DisplayTestCommandCount, which is 5.
// Renumbering either enum alone would break this.
typedef enum : uint8_t {
    FrontDisplayTestAppEventNextPattern = DisplayTestCommandNextPattern,
    FrontDisplayTestAppEventPrevPattern = DisplayTestCommandPrevPattern,
    FrontDisplayTestAppEventNextColor = DisplayTestCommandNextColor,
    FrontDisplayTestAppEventPrevColor = DisplayTestCommandPrevColor,
    FrontDisplayTestAppEventExit = DisplayTestCommandExit,
    FrontDisplayTestAppEventDisplayPower = DisplayTestCommandCount,
    FrontDisplayTestAppEventTick,
} FrontDisplayTestAppEvent;

constexpr uint32_t front_display_test_queue_size = 16;
// Redraws about 62 times a second; the speed of the animated patterns follows from this.
constexpr uint32_t front_display_test_period_ms = 16;
// Canvas size in pixels. The patterns divide it evenly: 72 by 16 gives 18 by 4 chess cells, and W
// / 3 and W / 6 leave no remainder.
constexpr int32_t W = 72;
constexpr int32_t H = 16;

struct FrontDisplayTestColorInfo {
    const char* name;
    Color color;
};

// Indexed by FrontDisplayTestColor, so the rows must keep that enum's order. The bytes of Color
// are given as blue, green, red, which is why Red has its 0xFF last.
const FrontDisplayTestColorInfo front_display_test_color[FrontDisplayTestColorNum] = {
    {"Red", Color{0x00, 0x00, 0xFF}},    {"Green", Color{0x00, 0xFF, 0x00}},  {"Blue", Color{0xFF, 0x00, 0x00}},
    {"Yellow", Color{0x00, 0xFF, 0xFF}}, {"Cyan", Color{0xFF, 0xFF, 0x00}},   {"Purple", Color{0xFF, 0x00, 0xFF}},
    {"White", Color{0xFF, 0xFF, 0xFF}},
};

struct FrontDisplayTestPatternInfo {
    void (*set)(Canvas* canvas, Color color);
    const char* name;
};

// Shared by both animated bar patterns and never reset, so the bars go on from where they were.
uint32_t animation_frame = 0;

void fill_rect(Canvas* canvas, Color color, int32_t x, int32_t y, int32_t width, int32_t height) {
    // Width and fill are set on each call, so the result does not depend on what an earlier shape
    // left on the canvas.
    canvas_set_line_width(canvas, 0);
    canvas_set_fill_color(canvas, color);
    canvas_draw_rect(canvas, x, y, width, height, true);
}

void set_lines(Canvas* canvas, Color color) {
    canvas_set_line_width(canvas, 1);
    canvas_set_line_color(canvas, color);
}

void pattern_chess(Canvas* canvas, Color color) {
    for(int32_t y = 0; y < H; y += 4) {
        for(int32_t x = 0; x < W; x += 4) {
            // A cell is lit when its column and row are both even or both odd: (0, 0) and (4, 4)
            // are lit, (4, 0) is not.
            if((x / 4) % 2 == (y / 4) % 2) fill_rect(canvas, color, x, y, 4, 4);
        }
    }
}

void pattern_lines_horizontal(Canvas* canvas, Color color) {
    set_lines(canvas, color);
    // Draws 8 lines, on rows 0, 2 and so on to 14. Line ends are given as coordinates, hence W -
    // 1.
    for(int32_t y = 0; y < H; y += 2) canvas_draw_line(canvas, 0, y, W - 1, y);
}

void pattern_lines_vertical(Canvas* canvas, Color color) {
    set_lines(canvas, color);
    for(int32_t x = 0; x < W; x += 2) canvas_draw_line(canvas, x, 0, x, H - 1);
}

void pattern_full_fill(Canvas* canvas, Color color) {
    canvas_set_fill_color(canvas, color);
    canvas_fill(canvas);
}

void pattern_rectangulars(Canvas* canvas, Color color) {
    // The step is 24 and the bar 12 wide, so bars start at 0, 24 and 48 with equal gaps between
    // them.
    for(int32_t x = 0; x < W; x += 2 * (W / 6)) fill_rect(canvas, color, x, 0, W / 6, H);
}

void pattern_cross(Canvas* canvas, Color color) {
    set_lines(canvas, color);
    canvas_draw_line(canvas, 0, 0, W - 1, H - 1);
    canvas_draw_line(canvas, 0, H - 1, W - 1, 0);
}

void pattern_frame(Canvas* canvas, Color color) {
    set_lines(canvas, color);
    // Unlike a line, a rectangle takes a width and height, so these are W and H without the minus
    // one.
    canvas_draw_rect(canvas, 0, 0, W, H, false);
}

// One column in each lit channel of `color` at `value(x)`.
void gradient(Canvas* canvas, Color color, uint8_t (*value)(int32_t x)) {
    canvas_set_line_width(canvas, 1);
    for(int32_t x = 0; x < W; x++) {
        const uint8_t v = value(x);
        // The colour serves only as a mask: a channel that is not zero takes v, whatever its own
        // level. Yellow, with blue at 0, gives Color{0, v, v}.
        canvas_set_line_color(canvas, Color{color.b ? v : uint8_t(0), color.g ? v : uint8_t(0), color.r ? v : uint8_t(0)});
        canvas_draw_line(canvas, x, 0, x, H - 1);
    }
}

void pattern_gradient_full(Canvas* canvas, Color color) {
    // Runs from 1 at x = 0 to 1 + 71 * 255 / 72 = 252 at x = 71, so it fits a byte and no column
    // is fully dark.
    gradient(canvas, color, [](int32_t x) { return uint8_t(1 + x * 255 / W); });
}

void pattern_gradient_low(Canvas* canvas, Color color) {
    // The column number is the level, so it rises from 0 to 71 and the first column stays dark.
    gradient(canvas, color, [](int32_t x) { return uint8_t(x); });
}

void animated_bars(Canvas* canvas, Color color, uint32_t width) {
    if(width == 0) return;
    // The bars start at 0, 24 and 48. Callers keep the width below 24, so neighbours do not run
    // into each other.
    for(int32_t x = 0; x < W; x += W / 3) fill_rect(canvas, color, x, 0, int32_t(width), H);
}

void pattern_anim_fill(Canvas* canvas, Color color) {
    // The width goes 0 to 23 and starts over, a cycle of 24 redraws or about 384 ms on the timer
    // alone. A key event also redraws, which moves the animation one step further.
    animated_bars(canvas, color, animation_frame++ % 24);
}

void pattern_anim_half_fill(Canvas* canvas, Color color) {
    // The counter still advances by one, but the width grows by two: 0, 2 and so on to 22, then 0
    // again after 12 redraws.
    animated_bars(canvas, color, (2 * animation_frame++) % 24);
}

// Column by column, one draw of the generator a pixel.
void noise(Canvas* canvas, Color color, bool (*lit)()) {
    // Makes 72 * 16 = 1152 calls to lit for each redraw. Pixels that are not lit keep the cleared
    // background, and every redraw gives a new picture.
    for(int32_t x = 0; x < W; x++) {
        for(int32_t y = 0; y < H; y++) {
            if(lit()) canvas_draw_pixel(canvas, x, y, color);
        }
    }
}

void pattern_noise_10(Canvas* canvas, Color color) {
    noise(canvas, color, [] { return rand() % 10 == 0; });
}

void pattern_noise_25(Canvas* canvas, Color color) {
    // Both low bits must be zero, which is one value in four.
    noise(canvas, color, [] { return (rand() & 3) == 0; });
}

void pattern_noise_50(Canvas* canvas, Color color) {
    noise(canvas, color, [] { return (rand() & 1) == 0; });
}

// Indexed by FrontDisplayTestPattern, so the rows must follow that enum's order. The array is
// sized by the enum's count: a pattern added there without a row here would leave a null set
// function, which front_display_test_set would call.
const FrontDisplayTestPatternInfo front_display_test_pattern[FrontDisplayTestPatternNum] = {
    {pattern_chess, "Chess"},
    {pattern_lines_horizontal, "Horizontal Lines"},
    {pattern_lines_vertical, "Vertical Lines"},
    {pattern_full_fill, "Full Fill"},
    {pattern_rectangulars, "Rectangulars"},
    {pattern_cross, "Cross"},
    {pattern_frame, "Frame"},
    {pattern_gradient_full, "Gradient"},
    {pattern_gradient_low, "Gradient Low Brightness"},
    {pattern_anim_fill, "Animated Rectangulars Fill"},
    {pattern_anim_half_fill, "Animated Rectangulars Half Fill"},
    {pattern_noise_10, "Animated Fill 10% Noise"},
    {pattern_noise_25, "Animated Fill 25% Noise"},
    {pattern_noise_50, "Animated Fill 50% Noise"},
};

// Only the application thread touches choice and display_power_off, so they need no lock. The key
// callback uses nothing here but the queue.
struct FrontDisplayTestApp {
    DiagnosticAppLoop loop;
    Gui* gui;
    FlexLayout* flex;
    Label* static_label;
    Label* pattern_label;
    Label* color_label;
    Canvas* canvas;
    DisplayTestChoice choice;
    bool display_power_off;  // switched off here, and so to be switched on again
};

// Brings the canvas and both labels in line with choice. It takes the gui lock itself, so it is
// called with the lock free. It runs once at start, after each queued event and on each timer
// tick.
void front_display_test_app_update(FrontDisplayTestApp* app) {
    gui_lock(app->gui);
    const auto pattern = FrontDisplayTestPattern(app->choice.pattern);
    const auto color = FrontDisplayTestColor(app->choice.color);
    front_display_test_set(app->canvas, pattern, color);
    label_set_text_fmt(app->pattern_label, "Pattern: %s", front_display_get_pattern_str(pattern));
    label_set_text_fmt(app->color_label, "Color: %s", front_display_get_color_str(color));
    gui_unlock(app->gui);
}

// The front display service sees the line change and stops or restarts the matrix.
void front_display_test_app_toggle_power(FrontDisplayTestApp* app) {
    if(app->display_power_off) {
        tavo_hal_display_power_enable();
    } else {
        tavo_hal_display_power_disable();
    }
    // The flag must change together with the supply, since front_display_test_app_free relies on
    // it to decide whether to switch the power back on.
    app->display_power_off = !app->display_power_off;
}

void front_display_test_app_put(FrontDisplayTestApp* app, FrontDisplayTestAppEvent event) {
    tavo_message_queue_put(app->loop.event_queue, &event, 0);
}

bool front_display_test_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    auto* app = static_cast<FrontDisplayTestApp*>(context);
    // Tested before the command mapping, which accepts short presses only and would turn a long
    // one away. A short press of Start still steps the pattern.
    if(event->type == InputTypeLong && event->key == InputKeyStart) {
        front_display_test_app_put(app, FrontDisplayTestAppEventDisplayPower);
        return true;
    }
    DisplayTestCommand command;
    if(!display_test_command_of_key(event, &command)) return false;
    front_display_test_app_put(app, FrontDisplayTestAppEvent(command));
    return true;
}

// Every step wraps, so keys keep both indices in range.
void front_display_test_app_event_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* app = static_cast<FrontDisplayTestApp*>(context);
    FrontDisplayTestAppEvent event;
    diagnostic_app_loop_take(&app->loop, object, &event);
    if(event == FrontDisplayTestAppEventDisplayPower) {
        front_display_test_app_toggle_power(app);
    } else if(event == FrontDisplayTestAppEventExit) {
        tavo_event_loop_stop(app->loop.event_loop);
    } else {
        // The counts are in the field order of DisplayTestChoice, pattern first and then colour.
        // Swapping them would let the colour index pass the end of its table and fail the check in
        // front_display_test_set.
        display_test_choice_step(&app->choice, {FrontDisplayTestPatternNum, FrontDisplayTestColorNum}, event);
    }
    // Also runs after the exit event. That is fine because app is freed only once
    // tavo_event_loop_run has returned.
    front_display_test_app_update(app);
}

void front_display_test_app_timer_callback(void* context) {
    // Redraws even when the choice is unchanged, because the animated and noise patterns differ
    // from one draw to the next.
    front_display_test_app_update(static_cast<FrontDisplayTestApp*>(context));
}

FrontDisplayTestApp* front_display_test_app_alloc() {
    auto* app = static_cast<FrontDisplayTestApp*>(calloc(1, sizeof(FrontDisplayTestApp)));
    // The queue must exist before the key callback is added below, since that callback puts events
    // into it.
    diagnostic_app_loop_init(&app->loop, front_display_test_queue_size, sizeof(FrontDisplayTestAppEvent),
                             front_display_test_app_event_queue_callback, front_display_test_app_timer_callback, app);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, front_display_test_app_input_callback, app);
    // The texts go in a column on the back display, while the pattern is drawn on the front one.
    app->flex = flex_layout_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack), FlexLayoutTypeColumn);
    app->static_label = label_alloc(flex_layout_get_base(app->flex));
    label_set_text(app->static_label, "Start/Ok - change pattern\nEncoder - change color");
    app->pattern_label = label_alloc(flex_layout_get_base(app->flex));
    app->color_label = label_alloc(flex_layout_get_base(app->flex));
    app->canvas = canvas_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront), W, H);
    gui_unlock(app->gui);

    // A key pressed since the callback was added is still waiting in the queue, so this start
    // value cannot overwrite its step.
    app->choice = {FrontDisplayTestPatternChess, FrontDisplayTestColorRed};
    front_display_test_app_update(app);
    // Started last, when the canvas and labels that each tick draws to are in place.
    tavo_event_loop_timer_start(app->loop.timer, front_display_test_period_ms);
    return app;
}

// However the test ends, a supply it switched off is switched on again, and the service restarts
// the matrix at the stored brightness.
void front_display_test_app_free(FrontDisplayTestApp* app) {
    if(app->display_power_off) front_display_test_app_toggle_power(app);
    gui_lock(app->gui);
    // Must come before the loop is torn down: once it is removed under the lock, no key callback
    // can put an event into a freed queue.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), front_display_test_app_input_callback);
    flex_layout_free(app->flex);
    canvas_free(app->canvas);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    diagnostic_app_loop_deinit(&app->loop);
    free(app);
}

}  // namespace

void front_display_test_set(Canvas* canvas, FrontDisplayTestPattern pattern, FrontDisplayTestColor color) {
    tavo_check(canvas && pattern < FrontDisplayTestPatternNum && color < FrontDisplayTestColorNum);
    canvas_draw_begin(canvas);
    // Each pattern draws only its lit pixels and relies on this clear to remove the previous
    // picture.
    canvas_clear(canvas);
    front_display_test_pattern[pattern].set(canvas, front_display_test_color[color].color);
    canvas_draw_end(canvas);
}

const char* front_display_get_pattern_str(FrontDisplayTestPattern pattern) {
    tavo_check(pattern < FrontDisplayTestPatternNum);
    return front_display_test_pattern[pattern].name;
}

const char* front_display_get_color_str(FrontDisplayTestColor color) {
    tavo_check(color < FrontDisplayTestColorNum);
    return front_display_test_color[color].name;
}

int32_t front_display_test_app(void*) {
    FrontDisplayTestApp* app = front_display_test_app_alloc();
    // Returns once the loop is stopped, which the exit event does. Cleanup then runs on this same
    // thread, so no event or timer callback can overlap it.
    tavo_event_loop_run(app->loop.event_loop);
    front_display_test_app_free(app);
    return 0;
}
