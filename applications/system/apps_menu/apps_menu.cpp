// The submenu callback runs on the gui thread under the gui lock: it posts without waiting, so
// a choice made while one is still pending (or after the loop stopped) is dropped instead of
// holding the lock that the menu's teardown needs.
#include "apps_menu.h"

#include <cstdlib>

#include "applications.h"
#include "desktop.h"
#include "gui.h"
#include "menu.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"

// Shared by both sides: the submenu callback touches only the queue, while the event loop thread
// uses the rest. The queue holds a single table index.
struct AppsMenu {
    TavoEventLoop* event_loop;
    TavoMessageQueue* queue;
    Desktop* desktop;
    Gui* gui;
    Submenu* submenus[GuiDisplayIdMax];
};

namespace {

constexpr const char* apps_menu_tag = "AppsMenu";

void apps_menu_submenu_item_callback(uint32_t index, void* context) {
    tavo_check(context);
    // The index is copied from a local variable into the queue, and the result is ignored because
    // a full queue means that the choice is dropped.
    tavo_message_queue_put(static_cast<AppsMenu*>(context)->queue, &index, 0);
}

// Runs on the event loop when the queue has a message, and does the desktop call there, outside
// the gui lock.
void apps_menu_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* menu = static_cast<AppsMenu*>(context);
    tavo_check(object == menu->queue);
    uint32_t index = 0;
    // This callback is the only reader of the queue, so the message that woke it must still be
    // there and no wait is needed.
    tavo_check(tavo_message_queue_get(menu->queue, &index, 0) == TavoStatusOk);
    const char* name = index < ZELKORA_APPS_COUNT ? ZELKORA_APPS[index].name : "";
    if(desktop_replace_current_app(menu->desktop, name, nullptr)) {
        TAVO_LOG_D(apps_menu_tag, "Selected app %s", name);
    } else {
        TAVO_LOG_E(apps_menu_tag, "Failed to select app %s", name);
    }
}

// Only the front list calls back; the back one follows the same keys.
Submenu* apps_menu_submenu_alloc(AppsMenu* menu, GuiLayer* layer, GuiDisplayId display) {
    Submenu* submenu = submenu_alloc(gui_layer_get_root_widget(layer, display));
    const SubmenuItemCallback callback = display == GuiDisplayIdFront ? apps_menu_submenu_item_callback : nullptr;
    for(size_t i = 0; i < ZELKORA_APPS_COUNT; i++) {
        // The item index is the row in ZELKORA_APPS, which is how the queue callback finds the
        // name again. Both lists are filled in the same order.
        submenu_add_item(submenu, ZELKORA_APPS[i].name, static_cast<uint32_t>(i), callback, menu);
    }
    return submenu;
}

AppsMenu* apps_menu_alloc() {
    auto* menu = static_cast<AppsMenu*>(calloc(1, sizeof(AppsMenu)));
    menu->event_loop = tavo_event_loop_alloc();
    menu->queue = tavo_message_queue_alloc(1, sizeof(uint32_t));
    menu->desktop = static_cast<Desktop*>(tavo_record_open(RECORD_DESKTOP));
    menu->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    // Subscribed before the submenus exist, so the first choice already finds a working queue
    // behind it.
    tavo_event_loop_subscribe_message_queue(menu->event_loop, menu->queue, TavoEventLoopEventIn,
                                            apps_menu_queue_callback, menu);
    // The gui thread works on the same widget tree, so the layer lookup and both submenus are done
    // under one lock.
    gui_lock(menu->gui);
    GuiLayer* layer = gui_get_layer(menu->gui, GuiLayerIdMain);
    for(int display = 0; display < GuiDisplayIdMax; display++) {
        menu->submenus[display] = apps_menu_submenu_alloc(menu, layer, GuiDisplayId(display));
    }
    gui_unlock(menu->gui);
    return menu;
}

// Undoes the allocation in an order that matters. The submenus go first, under the lock, because
// their callbacks post to the queue; then the queue is unsubscribed from the loop before it is
// freed, and the loop goes after it.
void apps_menu_free(AppsMenu* menu) {
    gui_lock(menu->gui);
    for(Submenu* submenu : menu->submenus) submenu_free(submenu);
    gui_unlock(menu->gui);
    tavo_record_close(RECORD_GUI);
    tavo_record_close(RECORD_DESKTOP);
    tavo_event_loop_unsubscribe(menu->event_loop, menu->queue);
    tavo_message_queue_free(menu->queue);
    tavo_event_loop_free(menu->event_loop);
    free(menu);
}

}  // namespace

int32_t apps_menu_app(void*) {
    AppsMenu* menu = apps_menu_alloc();
    // Blocks here until the loop is stopped. A choice alone does not stop it: the queue callback
    // only asks the desktop for the app and returns.
    tavo_event_loop_run(menu->event_loop);
    apps_menu_free(menu);
    return 0;
}
