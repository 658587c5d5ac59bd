#pragma once

#include "back_display.h"
#include "front_display.h"
#include "gui.h"
#include "lvgl.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "tavo_mutex.h"
#include "tavo_pubsub.h"

typedef struct GuiInputItem GuiInputItem;
struct GuiInputItem {
    GuiInputCallback callback;
    void* context;
    GuiInputItem* next;
    bool removed; /* during a walk of its layer, which frees it */
};

typedef struct {
    lv_display_t* lv_display;
    uint8_t* draw_buffer;
    void* driver; /* FrontDisplaySrv or BackDisplaySrv */
    GuiDisplayId id;
} GuiDisplay;

struct GuiLayer {
    GuiInputItem* input_list;
    lv_obj_t* root_objs[GuiDisplayIdMax];
    TavoMutex* input_mutex; /* the list against routing; recursive, so callbacks may change the list */
    bool routing;           /* the gui thread walks input_list */
};

struct Gui {
    TavoEventLoop* event_loop;
    TavoMessageQueue* input_queue;
    GuiDisplay displays[GuiDisplayIdMax];
    GuiLayer layers[GuiLayerIdMax];
    TavoPubSub* input_events;
};
