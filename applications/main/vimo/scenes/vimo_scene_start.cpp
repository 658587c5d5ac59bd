/*
 * Shows the main menu, as an animated logo and menu on the front window and a plain list on the
 * back one, and turns the choice into a scene change. The front menu's callback only queues the
 * chosen index; the application's loop later passes it to the event handler, which begins the
 * timer or opens the setup. Beginning the timer swaps the nav bar for the timer card, and entering
 * this scene swaps them back.
 */
#include "anim_menu.h"
#include "tavo_crash.h"
#include "vimo_scene.h"

namespace {

typedef enum : uint32_t {
    VimoSceneStartMenuIndexStart = 0,
    VimoSceneStartMenuIndexSetup = 1,
} VimoSceneStartMenuIndex;

constexpr uint32_t start_menu_idle_frames = 120;
constexpr uint32_t start_menu_transition_frames = 10;

struct VimoSceneStart {
    FlexLayout* front_layout;
    AnimImage* front_logo;
    AnimMenu* front_menu;
    Menu* back_menu;
};

VimoSceneStart* scene_data(VimoApp* app) {
    return static_cast<VimoSceneStart*>(scene_manager_get_current_scene_data(app->scene_manager));
}

// Gui thread: the front menu decides, the back list only follows the keys.
void vimo_scene_start_menu_callback(uint32_t index, void* context) {
    // The index goes out unchanged as the event number, so it has to be one that on_event knows: 0
    // or 1.
    tavo_check(index <= VimoSceneStartMenuIndexSetup);
    vimo_send_custom_event(static_cast<VimoApp*>(context), index);
}

void vimo_scene_start_begin(VimoApp* app) {
    gui_lock(app->gui);
    widget_set_visible(nav_bar_get_base(app->nav_bar), false);
    Widget* card = timer_card_get_base(app->timer_card);
    timer_card_show_header(app->timer_card, false);
    timer_card_show_time(app->timer_card, false);
    widget_set_visible(card, true);
    gui_unlock(app->gui);
    // Called after the lock is released, because it takes the lock itself. It only puts the
    // overlay up; the timer scene sets it going at the end of its own on_enter.
    vimo_prepare_transition(app, VimoTransitionTypeSelect);
    VimoTimerConfig config;
    vimo_timer_get_config(app->vimo_timer, &config);
    // Interval mode passes through the overview scene first, the other modes go straight to the
    // timer.
    scene_manager_next_scene(app->scene_manager,
                             config.mode == VimoTimerModeInterval ? VimoAppSceneIdOverview : VimoAppSceneIdTimer);
}

} // namespace

void vimo_scene_start_on_enter(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneStart* scene = scene_data(app);
    gui_lock(app->gui);
    widget_set_visible(timer_card_get_base(app->timer_card), false);
    widget_set_visible(nav_bar_get_base(app->nav_bar), true);

    scene->front_layout = flex_layout_alloc(app->front_window, FlexLayoutTypeRow);
    Widget* row = flex_layout_get_base(scene->front_layout);
    scene->front_logo = anim_image_alloc(row);
    anim_image_set_source(scene->front_logo, VIMO_ANIMATIONS "start_logo_41x16.anim");
    anim_image_set_loop(scene->front_logo, false);
    scene->front_menu = anim_menu_alloc(row);
    anim_menu_set_callback(scene->front_menu, vimo_scene_start_menu_callback, app);
    anim_menu_set_source(scene->front_menu, VIMO_ANIMATIONS "start_menu_31x16.anim", start_menu_idle_frames,
                         start_menu_transition_frames);

    scene->back_menu = menu_alloc(app->back_window);
    // No callbacks here: with them one choice could be reported by both menus.
    menu_add_item(scene->back_menu, "START", nullptr, VIMO_IMAGES "start_12x12.bin", 0, nullptr, nullptr);
    menu_add_item(scene->back_menu, "SETUP", nullptr, VIMO_IMAGES "setup_12x12.bin", 0, nullptr, nullptr);
    gui_unlock(app->gui);
    vimo_start_transition(app);
}

bool vimo_scene_start_on_event(const SceneManagerEvent* event, void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    // Back is left unhandled, which lets the application's loop stop if the scene manager does not
    // take it either.
    if(event->type != SceneManagerEventTypeCustom) return false;
    if(event->event == VimoSceneStartMenuIndexStart) {
        vimo_scene_start_begin(app);
    } else if(event->event == VimoSceneStartMenuIndexSetup) {
        vimo_push_location(app, "SETUP");
        scene_manager_next_scene(app->scene_manager, VimoAppSceneIdSetup);
    }
    return true;
}

void vimo_scene_start_on_exit(void* context) {
    VimoApp* app = static_cast<VimoApp*>(context);
    VimoSceneStart* scene = scene_data(app);
    gui_lock(app->gui);
    // The logo and the front menu were allocated inside this layout's row and get no free call of
    // their own.
    flex_layout_free(scene->front_layout);
    menu_free(scene->back_menu);
    gui_unlock(app->gui);
    *scene = {};
}

const Scene vimo_scene_start = {vimo_scene_start_on_enter, vimo_scene_start_on_exit, vimo_scene_start_on_event,
                                sizeof(VimoSceneStart)};
