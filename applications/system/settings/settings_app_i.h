/* The application's object, shared by its scenes. */
#pragma once

#include "audio.h"
#include "back_display.h"
#include "flex_layout.h"
#include "front_display.h"
#include "gui.h"
#include "menu.h"
#include "scene_manager.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "widget.h"

#define SETTINGS_ASSETS "/ext/apps_assets/settings/"
#define SETTINGS_IMAGES SETTINGS_ASSETS "images/"
#define SETTINGS_SOUNDS SETTINGS_ASSETS "sounds/"

/* On the wire to the display services: 0..100 is a level in percent, this is automatic. */
#define SETTINGS_BRIGHTNESS_AUTO 255

typedef struct {
    TavoEventLoop* event_loop;
    TavoMessageQueue* input_queue;
    TavoMessageQueue* event_queue;
    SceneManager* scene_manager;
    Gui* gui;
    Audio* audio;
    FrontDisplaySrv* front_display;
    BackDisplaySrv* back_display;
    Widget* front_scene_window;
    FlexLayout* back_container;
    NavBar* back_nav_bar;
    Widget* back_scene_window;
} SettingsApp;

/* From any thread, never waiting: a full queue drops the event with a log line. */
void settings_send_custom_event(SettingsApp* app, uint32_t value);
void settings_push_location(SettingsApp* app, const char* name);
void settings_pop_location(SettingsApp* app);
/* The audio service's volume as a whole percentage. */
uint32_t settings_volume_percent(SettingsApp* app);
