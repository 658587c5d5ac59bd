/* The application's object, shared by its scenes. */
#pragma once

#include "audio.h"
#include "flex_layout.h"
#include "gui.h"
#include "image.h"
#include "menu.h"
#include "progress_bar.h"
#include "scene_manager.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "timer_card.h"
#include "timer_indicator.h"
#include "transition_overlay.h"
#include "vimo_lights.h"
#include "vimo_settings.h"
#include "vimo_timer.h"
#include "widget.h"

/* Each path macro relies on the joining of adjacent string literals, so only a literal can follow
   it, and the closing slash has to stay: VIMO_SOUNDS "a" becomes "/ext/apps_assets/vimo/sounds/a". */
#define VIMO_ASSETS "/ext/apps_assets/vimo/"
#define VIMO_ANIMATIONS VIMO_ASSETS "animations/"
#define VIMO_IMAGES VIMO_ASSETS "images/"
#define VIMO_SOUNDS VIMO_ASSETS "sounds/"

/* Travels as the plain uint32_t that vimo_send_custom_event takes. */
typedef enum : uint32_t {
    VimoCustomEventTimerTick = 100,
    VimoCustomEventTimerModeChanged = 101,
    VimoCustomEventTimerStateChanged = 102,
    VimoCustomEventTimerIntervalEnded = 103,
    VimoCustomEventTimerSequenceEnded = 104,
    VimoCustomEventTimerToggle = 105,
    VimoCustomEventTimerSkip = 106,
    VimoCustomEventTimeIncrement = 107,
    VimoCustomEventTimeDecrement = 108,
    VimoCustomEventStartPressed = 109,
    VimoCustomEventStartReleased = 110,
    VimoCustomEventStartShortPressed = 111,
} VimoCustomEvent;

typedef enum : uint32_t {
    VimoTransitionTypeDefault = 0,
    VimoTransitionTypeAutomatic = 1,
    VimoTransitionTypeSkip = 2,
    VimoTransitionTypeSelect = 3,
    VimoTransitionTypeWork = 4,
    VimoTransitionTypeRest = 5,
    VimoTransitionTypeWorkDone = 6,
    VimoTransitionTypeRestDone = 7,
    VimoTransitionTypeMax = 8,
} VimoTransitionType;

/* Index into vimo_progress_bar. Max is the number of presets and sizes that array, so a new type
   goes before it and needs its preset at the same position. */
typedef enum : uint32_t {
    VimoProgressBarTypeWork = 0,
    VimoProgressBarTypeRest = 1,
    VimoProgressBarTypeMax = 2,
} VimoProgressBarType;

typedef void (*RunLaterCallback)(void* context);

/* Pairs a loop timer with the call it has to make. The context is a bare pointer: what it points
   to must stay alive until the call has been made or cancelled. */
typedef struct {
    TavoEventLoopTimer* timer;
    RunLaterCallback callback;
    void* callback_context;
} RunLater;

/* Everything but the settings is reached through a pointer; the settings live inside this object
   and share its lifetime. */
typedef struct {
    TavoEventLoop* event_loop;
    TavoMessageQueue* input_queue;
    TavoMessageQueue* event_queue;
    SceneManager* scene_manager;
    VimoTimer* vimo_timer;
    StatusLights* status_lights;
    Audio* audio;
    Gui* gui;
    Widget* front_window;
    FlexLayout* back_container;
    Widget* back_window;
    TransitionOverlay* transition_overlay;
    TimerCard* timer_card;
    NavBar* nav_bar;
    VimoSettings settings;
} VimoApp;

/* One preset per VimoProgressBarType, in the order of its values. */
extern const ProgressBarPreset vimo_progress_bar[VimoProgressBarTypeMax];
extern const TimerIndicatorAnimSources vimo_indicator_anim_sources;

/* From any thread, never waiting: a full queue drops the event with a log line. */
void vimo_send_custom_event(VimoApp* app, uint32_t event);
void vimo_prepare_transition(VimoApp* app, VimoTransitionType type);
void vimo_start_transition(VimoApp* app);
void vimo_set_status_lights(VimoApp* app, VimoStatusLightsType type);
void vimo_push_location(VimoApp* app, const char* name);
void vimo_pop_location(VimoApp* app);
void vimo_play_sound(VimoApp* app, const char* path);

/* The loop's custom event bit by which the Timer scene's engine callback wakes the application. */
#define VIMO_LOOP_EVENT_TIMER 1u

/* The delay is in milliseconds. The returned handle is what run_later_cancel takes to drop a call
   that is still pending. */
RunLater* run_later(TavoEventLoop* loop, RunLaterCallback callback, void* context, uint32_t delay_ms);
/* Null is allowed (nothing pending). */
void run_later_cancel(RunLater* run_later);
