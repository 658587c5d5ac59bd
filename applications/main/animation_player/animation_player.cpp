// The key callback runs on the gui thread under the gui lock and only queues one byte, without
// waiting (the application thread's teardown needs that lock).
#include "animation_player.h"

#include <cstdlib>

#include "gui.h"
#include "image.h"
#include "label.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"

namespace {

// Plays one animation on the front display until Back is pressed. animation_player_app builds the
// app, blocks in its event loop and tears everything down once the loop stops. A key travels from
// the input callback through the message queue to the loop's callback, which stops the loop.
// Widgets are created, changed and freed between gui_lock and gui_unlock.
constexpr const char* TAG = "AnimationPlayer";
constexpr const char* animation_player_default_path = "/ext/animations/test.anim";
constexpr uint32_t animation_player_queue_size = 16;

typedef enum : uint8_t {
    AnimationPlayerAppEventExit = 0,
} AnimationPlayerAppEvent;

struct AnimationPlayerApp {
    TavoEventLoop* event_loop;
    TavoMessageQueue* event_queue;
    Gui* gui;
    AnimImage* anim_image;
    Label* label;
};

// Other keys and press types return false. The result of the put is ignored: only Exit is ever
// queued, so when all 16 places are taken an Exit is already waiting and losing one more changes
// nothing.
bool animation_player_app_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    auto* app = static_cast<AnimationPlayerApp*>(context);
    if(event->type != InputTypeShort || event->key != InputKeyBack) return false;
    const AnimationPlayerAppEvent exit = AnimationPlayerAppEventExit;
    tavo_message_queue_put(app->event_queue, &exit, 0);
    return true;
}

void animation_player_app_event_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* app = static_cast<AnimationPlayerApp*>(context);
    tavo_check(object == app->event_queue);
    AnimationPlayerAppEvent event;
    // This callback is the queue's only reader and runs when the queue has input, so a message
    // must be there; a miss is fatal instead of a wait.
    tavo_check(tavo_message_queue_get(app->event_queue, &event, 0) == TavoStatusOk);
    if(event == AnimationPlayerAppEventExit) tavo_event_loop_stop(app->event_loop);
}

AnimationPlayerApp* animation_player_app_alloc(const char* path) {
    auto* app = static_cast<AnimationPlayerApp*>(calloc(1, sizeof(AnimationPlayerApp)));
    app->event_loop = tavo_event_loop_alloc();
    app->event_queue = tavo_message_queue_alloc(animation_player_queue_size, sizeof(AnimationPlayerAppEvent));
    tavo_event_loop_subscribe_message_queue(app->event_loop, app->event_queue, TavoEventLoopEventIn,
                                            animation_player_app_event_queue_callback, app);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    // The queue, which the callback needs, already exists, and the held lock keeps keys out until
    // the widgets are built.
    gui_layer_add_input_callback(layer, animation_player_app_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    app->anim_image = anim_image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    // A failed load does not end the app: it stays up with the message on the back until Back is
    // pressed.
    if(anim_image_set_source(app->anim_image, path)) {
        label_set_text(app->label, "Running animation");
        anim_image_start(app->anim_image);
    } else {
        TAVO_LOG_E(TAG, "Failed to load animation");
        label_set_text(app->label, "Failed to load animation");
    }
    gui_unlock(app->gui);
    return app;
}

void animation_player_app_free(AnimationPlayerApp* app) {
    gui_lock(app->gui);
    // Once the callback is removed under the lock, no new key can reach the queue and app freed
    // below.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), animation_player_app_input_callback);
    anim_image_stop(app->anim_image);
    anim_image_free(app->anim_image);
    label_free(app->label);
    gui_unlock(app->gui);
    tavo_record_close(RECORD_GUI);
    // The loop is still subscribed to the queue, so this comes before the queue is freed; the loop
    // itself goes last.
    tavo_event_loop_unsubscribe(app->event_loop, app->event_queue);
    tavo_message_queue_free(app->event_queue);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

}  // namespace

int32_t animation_player_app(void* args) {
    const char* path = args ? static_cast<const char*>(args) : animation_player_default_path;
    AnimationPlayerApp* app = animation_player_app_alloc(path);
    tavo_event_loop_run(app->event_loop);
    animation_player_app_free(app);
    return 0;
}
