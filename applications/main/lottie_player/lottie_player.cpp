// The key callback runs on the gui thread under the gui lock and only queues one byte, without
// waiting (the application thread needs that lock to act on it).
#include "lottie_player.h"

#include <cstdlib>

#include "gui.h"
#include "label.h"
#include "lottie_animation.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"
#include "tavo_string.h"

namespace {

// Plays a Lottie file on the front display and shifts one of its slots while it runs. The key
// callback turns Back, Up and Down into events; the queue callback on the application thread
// either stops the loop or steps the offset, clamps it and writes it into the animation as JSON.
// lottie_player_alloc loads the file and works out the limit for the clamp, and lottie_player_free
// undoes the setup after the loop has ended.
constexpr const char* TAG = "LottiePlayer";
constexpr const char* lottie_player_default_path = "/ext/apps_assets/lottie_player/wave.json";
// The slot's name as it goes into the override text; the file being played has to define it for Up
// and Down to have something to move.
constexpr const char* lottie_player_slot = "wave_offset";
constexpr uint32_t lottie_player_queue_size = 16;
constexpr float lottie_player_step = 0.2f;

// The fixed one-byte type is also the queue's item size, so what is put and what is taken have the
// same width.
typedef enum : uint8_t {
    LottiePlayerEventExit = 0,
    LottiePlayerEventIncOffset = 1,
    LottiePlayerEventDecOffset = 2,
} LottiePlayerEvent;

struct LottiePlayer {
    TavoEventLoop* event_loop;
    TavoMessageQueue* event_queue;
    // Reused for each override text, so a key press needs no new string object.
    TavoString* text_store;
    Gui* gui;
    LottieAnimation* lottie;
    Label* back_label;
    // Starts at 0 and stays within the limit either way.
    float offset;
    // Stays 0 when the file fails to load, which pins the offset to 0 as well.
    float offset_limit;  // how far the wave may move and stay whole in its frame
};

bool lottie_player_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    auto* player = static_cast<LottiePlayer*>(context);
    if(event->type != InputTypeShort) return false;
    LottiePlayerEvent queued;
    switch(event->key) {
    case InputKeyBack:
        queued = LottiePlayerEventExit;
        break;
    case InputKeyUp:
        queued = LottiePlayerEventIncOffset;
        break;
    case InputKeyDown:
        queued = LottiePlayerEventDecOffset;
        break;
    // Returning here means the put below is reached only with an event that has been set.
    default:
        return false;
    }
    // The result is not looked at: a key that meets a full queue is lost without a log line, yet
    // still counts as handled.
    tavo_message_queue_put(player->event_queue, &queued, 0);
    return true;
}

void lottie_player_override_offset(LottiePlayer* player) {
    // Builds a position property that is not animated ("a" is 0) with the fixed first coordinate 0
    // and the offset as the second: after two Ups the pair reads 0.000000, 0.400000.
    tavo_string_printf(player->text_store,
                       "{ \"%s\": {  \"p\": {   \"a\": 0,   \"k\": [     %f,     %f   ]}}}", lottie_player_slot,
                       0.0, double(player->offset));
    gui_lock(player->gui);
    const bool overridden = lottie_animation_override_slot(player->lottie, tavo_string_get_cstr(player->text_store));
    gui_unlock(player->gui);
    if(!overridden) TAVO_LOG_E(TAG, "Failed to override slot");
}

// Expects a limit of zero or more. For a 16-pixel-high animation the limit is 16 / 4 - 1 = 3, so
// 3.2 comes back as 3 and -3.2 as -3.
float lottie_player_clamp(float offset, float limit) {
    if(offset > limit) return limit;
    if(offset < -limit) return -limit;
    return offset;
}

void lottie_player_custom_event_callback(void* object, void* context) {
    tavo_check(context);
    auto* player = static_cast<LottiePlayer*>(context);
    tavo_check(object == player->event_queue);
    LottiePlayerEvent event;
    tavo_check(tavo_message_queue_get(player->event_queue, &event, 0) == TavoStatusOk);
    if(event == LottiePlayerEventExit) {
        tavo_event_loop_stop(player->event_loop);
        return;
    }
    const float step = event == LottiePlayerEventIncOffset ? lottie_player_step : -lottie_player_step;
    // The clamped value is what is stored, so presses against the limit do not add up: one press
    // the other way moves the wave at once.
    player->offset = lottie_player_clamp(player->offset + step, player->offset_limit);
    lottie_player_override_offset(player);
}

LottiePlayer* lottie_player_alloc(const char* path) {
    auto* player = static_cast<LottiePlayer*>(calloc(1, sizeof(LottiePlayer)));
    player->event_loop = tavo_event_loop_alloc();
    player->event_queue = tavo_message_queue_alloc(lottie_player_queue_size, sizeof(LottiePlayerEvent));
    tavo_event_loop_subscribe_message_queue(player->event_loop, player->event_queue, TavoEventLoopEventIn,
                                            lottie_player_custom_event_callback, player);
    player->text_store = tavo_string_alloc();
    player->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));

    gui_lock(player->gui);
    GuiLayer* layer = gui_get_layer(player->gui, GuiLayerIdMain);
    // A key that arrives during the setup is only queued and waits until the loop runs.
    gui_layer_add_input_callback(layer, lottie_player_input_callback, player);
    player->lottie = lottie_animation_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    player->back_label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    label_set_text_align(player->back_label, TextAlignCenter);
    label_set_line_spacing(player->back_label, 4);
    widget_set_align(label_get_base(player->back_label), AlignCenter);
    // A file that fails to load does not end the application: the back display says so, and Back
    // still works.
    if(lottie_animation_set_source(player->lottie, path)) {
        label_set_text_fmt(player->back_label, "Playing animation:\n%s", path);
        // The wave spans the middle half of its frame with a 2-pixel line: a quarter of the
        // height less the line's half either way keeps the line whole in view.
        player->offset_limit = float(widget_get_height(lottie_animation_get_base(player->lottie))) / 4.0f - 1.0f;
    } else {
        TAVO_LOG_E(TAG, "Failed to load %s", path);
        label_set_text_fmt(player->back_label, "Failed to load:\n%s", path);
    }
    gui_unlock(player->gui);
    return player;
}

void lottie_player_free(LottiePlayer* player) {
    gui_lock(player->gui);
    // Goes first, since the callback posts to the queue freed below.
    gui_layer_remove_input_callback(gui_get_layer(player->gui, GuiLayerIdMain), lottie_player_input_callback);
    lottie_animation_free(player->lottie);
    label_free(player->back_label);
    gui_unlock(player->gui);
    tavo_record_close(RECORD_GUI);
    // The loop lets go of the queue before the queue is freed; the loop itself is freed after
    // both.
    tavo_event_loop_unsubscribe(player->event_loop, player->event_queue);
    tavo_message_queue_free(player->event_queue);
    tavo_string_free(player->text_store);
    tavo_event_loop_free(player->event_loop);
    free(player);
}

}  // namespace

int32_t lottie_player_app(void* arg) {
    // A null argument selects the default file.
    const char* path = arg ? static_cast<const char*>(arg) : lottie_player_default_path;
    LottiePlayer* player = lottie_player_alloc(path);
    tavo_event_loop_run(player->event_loop);
    lottie_player_free(player);
    return 0;
}
