// Menu and layer callbacks run on the gui thread with the gui lock held: they post without
// waiting (a full queue drops the key), since the application thread may be waiting for that
// lock. The 500 ms refresh runs on the application thread itself and so does not go through
// the queue either. The texts shown go to the console at Debug level too whenever they change.
#include "power_test.h"

#include <cstdio>
#include <cstdlib>

#include "canvas.h"
#include "diagnostic_app.h"
#include "front_display.h"
#include "gui.h"
#include "label.h"
#include "menu.h"
#include "power.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_record.h"

// Offers a menu to switch off or reboot the device, a live view of battery and USB figures, and an
// all-white front screen, each as a scene. Keys and menu choices become numbers in one queue, and
// power_test_queue_callback interprets each by the current scene. Enter and exit functions build
// and free what a scene shows. The white screen lies on top of the info scene, whose labels and
// refresh live on beneath it, so leaving it only removes the canvas.
typedef enum : uint32_t {
    PowerTestSceneMenu = 0,
    PowerTestSceneInfo = 1,
    PowerTestSceneCanvas = 2,
} PowerTestScene;

// These numbers serve both as key events and as the menu items' indexes. The queue callback
// refuses anything above PowerTestReboot, so that one has to stay the highest.
typedef enum : uint32_t {
    PowerTestBack = 0,
    PowerTestOK = 1,
    PowerTestInfo = 2,
    PowerTestOff = 3,
    PowerTestReboot = 4,
} PowerTestEvent;

struct PowerTest {
    TavoEventLoop* event_loop;
    TavoMessageQueue* queue;
    Gui* gui;
    // Each widget pointer is set while its scene exists and is null otherwise; the labels stay set
    // under the white screen too.
    Submenu* submenu_front;
    Submenu* submenu_back;
    Canvas* canvas_front;
    Label* label_front;
    Label* label_back;
    // Read and written on the application thread only. It decides what an event means and what
    // power_test_free has to take down.
    PowerTestScene scene;
    char front_shown[64];  // the texts last logged
    char back_shown[96];
};

namespace {

constexpr const char* TAG = "PowerTest";
constexpr uint32_t power_test_queue_size = 4;
constexpr uint32_t power_test_info_period_ms = 500;
constexpr uint8_t power_test_canvas_brightness = 100;

// BQ25798 status registers as the power service hands them over (0x1B first).
constexpr uint8_t chg_stat(const PowerInfo& info) {
    // The charge state sits in the top three bits, so the result is 0 to 7: 0x80 gives 4, shown as
    // "Tap chrg".
    return info.debug.charger_status[1] >> 5;
}
constexpr bool treg_stat(const PowerInfo& info) {
    return info.debug.charger_status[2] & 0x04;
}
// Handed over whole; power_test_log_flags picks out single bits.
constexpr uint8_t timer_stat(const PowerInfo& info) {
    return info.debug.charger_status[3];
}
// Handed over whole; power_test_zone_text looks at its low four bits.
constexpr uint8_t ts_stat(const PowerInfo& info) {
    return info.debug.charger_status[4];
}

// Callers hold the gui lock.
Widget* power_test_root(PowerTest* app, GuiDisplayId display) {
    return gui_layer_get_root_widget(gui_get_layer(app->gui, GuiLayerIdMain), display);
}

void power_test_post(PowerTest* app, uint32_t event) {
    if(tavo_message_queue_put(app->queue, &event, 0) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "Event %lu dropped", static_cast<unsigned long>(event));
    }
}

void power_test_submenu_callback(uint32_t index, void* context) {
    tavo_check(context);
    // The index is the event number given when the item was added, so it can be posted unchanged.
    power_test_post(static_cast<PowerTest*>(context), index);
}

bool power_test_input_callback(const InputEvent* event, void* context) {
    tavo_check(event && context);
    auto* app = static_cast<PowerTest*>(context);
    if(event->type != InputTypeShort) return false;
    if(event->key == InputKeyBack) {
        power_test_post(app, PowerTestBack);
        return true;
    }
    // Ok is posted but not claimed, which leaves the press free for the menu to act on. The menu
    // scene itself ignores the posted OK.
    if(event->key == InputKeyOk) power_test_post(app, PowerTestOK);
    return false;
}

// ---- menu

constexpr struct {
    const char* label;
    PowerTestEvent event;
} power_test_menu_items[] = {{"Off", PowerTestOff}, {"Reboot", PowerTestReboot}, {"Info", PowerTestInfo}};

// Gives both displays the same items. Only the front menu gets a callback; with one on the back
// too, a single Ok could be posted as two choices.
Submenu* power_test_submenu_alloc(PowerTest* app, GuiDisplayId display, SubmenuItemCallback callback) {
    Submenu* submenu = submenu_alloc(power_test_root(app, display));
    for(const auto& item : power_test_menu_items) submenu_add_item(submenu, item.label, item.event, callback, app);
    return submenu;
}

// Takes the gui lock itself, so it must be called without it.
void power_test_menu_enter(PowerTest* app) {
    gui_lock(app->gui);
    app->submenu_front = power_test_submenu_alloc(app, GuiDisplayIdFront, power_test_submenu_callback);
    app->submenu_back = power_test_submenu_alloc(app, GuiDisplayIdBack, nullptr);
    gui_unlock(app->gui);
    app->scene = PowerTestSceneMenu;
}

void power_test_menu_exit(PowerTest* app) {
    gui_lock(app->gui);
    submenu_free(app->submenu_front);
    submenu_free(app->submenu_back);
    gui_unlock(app->gui);
    app->submenu_front = nullptr;
    app->submenu_back = nullptr;
}

// ---- info

const char* power_test_state_text(const PowerInfo& info) {
    // The flag goes before the status code: without charging the text is "Idle", even with a full
    // battery.
    if(!info.is_charging) return "Idle";
    switch(chg_stat(info)) {
    case 1:
        return "Tr chrg";
    case 2:
        return "Prechrg";
    case 3:
        return "Fast chrg";
    case 4:
        return "Tap chrg";
    case 6:
        return "TopOff chrg";
    // Catches the codes 0, 5 and 7, where the full flag decides the text.
    default:
        return info.is_full_charged ? "Chrgd" : "Chrg";
    }
}

// Runs at every refresh, so a flag that stays set logs a line each 500 ms. Several flags can log
// in the same round.
void power_test_log_flags(const PowerInfo& info) {
    if(treg_stat(info)) TAVO_LOG_I(TAG, "r");
    if(timer_stat(info) & 0x02) TAVO_LOG_I(TAG, "p");
    if(timer_stat(info) & 0x04) TAVO_LOG_I(TAG, "t");
    if(timer_stat(info) & 0x08) TAVO_LOG_I(TAG, "c");
}

// The last set zone bit wins: cold over cool, cool over warm, warm over hot.
const char* power_test_zone_text(const PowerInfo& info) {
    // The index is the bit number. With bits 1 and 2 set (0x06) the loop picks "W" first and then
    // "C", and returns "C"; with none of the four set the text stays empty.
    static constexpr const char* zones[] = {"H", "W", "C", "-"};
    const char* text = "";
    for(unsigned bit = 0; bit < 4; bit++) {
        if(ts_stat(info) & (1U << bit)) text = zones[bit];
    }
    return text;
}

void power_test_info_update(PowerTest* app) {
    auto* power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
    // A local copy of the figures, so the record can be closed before they are formatted.
    PowerInfo info;
    power_get_info(power, &info);
    tavo_record_close(POWER_RECORD);
    const char* state = power_test_state_text(info);
    const char* zone = power_test_zone_text(info);
    power_test_log_flags(info);
    const double celsius = power_get_temperature_battery_celsius(info.temperature_battery);
    // The service's figures are in thousandths: 8200 becomes 8.20V. The currents below are scaled
    // the same way.
    const double vbat = info.voltage_battery / 1000.0f;
    const double vusb = info.voltage_usb / 1000.0f;
    char front[sizeof app->front_shown];
    char back[sizeof app->back_shown];
    snprintf(front, sizeof front, "%s %u%% %s%s\nB%.2fV U%.2fV %.2fC", state, unsigned(info.charge), zone, "", vbat,
             vusb, celsius);
    snprintf(back, sizeof back, "%s %u%% %s%s\n\nBAT: %.2fV %.2fA %.2fC\n\nUSB: %.2fV %.2fA", state,
             unsigned(info.charge), zone, "", vbat, info.current_battery / 1000.0, celsius, vusb,
             info.current_usb / 1000.0);
    // Held for the two labels only, after the service call and the formatting are done.
    gui_lock(app->gui);
    label_set_text(app->label_front, front);
    label_set_text(app->label_back, back);
    gui_unlock(app->gui);
    diagnostic_app_log_shown(TAG, "Front", front, app->front_shown, sizeof app->front_shown);
    diagnostic_app_log_shown(TAG, "Back", back, app->back_shown, sizeof app->back_shown);
}

void power_test_info_tick_callback(void* context) {
    power_test_info_update(static_cast<PowerTest*>(context));
}

void power_test_info_enter(PowerTest* app) {
    gui_lock(app->gui);
    app->label_front = label_alloc(power_test_root(app, GuiDisplayIdFront));
    widget_set_align(label_get_base(app->label_front), AlignLeftMid);
    app->label_back = label_alloc(power_test_root(app, GuiDisplayIdBack));
    gui_unlock(app->gui);
    // Emptied so that the first texts of each visit are logged even when they match those of the
    // last one.
    app->front_shown[0] = '\0';
    app->back_shown[0] = '\0';
    // Fills the labels at once; otherwise they would stay empty until the first tick 500 ms later.
    power_test_info_update(app);
    // Set only now that both labels exist, since the tick writes to them.
    tavo_event_loop_tick_set(app->event_loop, power_test_info_period_ms, power_test_info_tick_callback, app);
    app->scene = PowerTestSceneInfo;
}

void power_test_info_exit(PowerTest* app) {
    // The tick is switched off before the labels are freed, as a later update would write to freed
    // widgets.
    tavo_event_loop_tick_set(app->event_loop, 0, nullptr, nullptr);
    gui_lock(app->gui);
    label_free(app->label_front);
    label_free(app->label_back);
    gui_unlock(app->gui);
    app->label_front = nullptr;
    app->label_back = nullptr;
}

// ---- white front

// The brightness is held, not stored: the user's setting comes back when the screen ends.
void power_test_canvas_enter(PowerTest* app) {
    gui_lock(app->gui);
    Widget* root = power_test_root(app, GuiDisplayIdFront);
    // Takes its size from the display's root widget, so the white covers the whole front.
    app->canvas_front = canvas_alloc(root, uint32_t(widget_get_width(root)), uint32_t(widget_get_height(root)));
    canvas_set_fill_color(app->canvas_front, color_hex_to_rgb(0xFFFFFF));
    canvas_fill(app->canvas_front);
    gui_unlock(app->gui);
    auto* front = static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY));
    // The hold outlasts the record closed on the next line; power_test_canvas_exit opens the
    // record again to release it.
    front_display_hold_brightness(front, power_test_canvas_brightness);
    tavo_record_close(RECORD_FRONT_DISPLAY);
    app->scene = PowerTestSceneCanvas;
}

// Leaves the scene field to the caller: Back sets it to info, while the teardown goes on to free
// the info scene.
void power_test_canvas_exit(PowerTest* app) {
    gui_lock(app->gui);
    canvas_free(app->canvas_front);
    gui_unlock(app->gui);
    app->canvas_front = nullptr;
    auto* front = static_cast<FrontDisplaySrv*>(tavo_record_open(RECORD_FRONT_DISPLAY));
    front_display_release_brightness(front);
    tavo_record_close(RECORD_FRONT_DISPLAY);
}

// ---- events

void power_test_menu_event(PowerTest* app, uint32_t event) {
    auto* power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
    switch(event) {
    case PowerTestBack:
        tavo_event_loop_stop(app->event_loop);
        break;
    case PowerTestInfo:
        // The menu can be freed here because the choice came through the queue, so the menu's own
        // callback is not what is running this code.
        power_test_menu_exit(app);
        power_test_info_enter(app);
        break;
    case PowerTestOff:
        // Any result other than PowerOffShipping counts as a refusal; the menu then simply stays.
        if(power_off(power) != PowerOffShipping) TAVO_LOG_I(TAG, "Power off refused");
        break;
    case PowerTestReboot:
        power_reboot(power, PowerRebootNormal);
        break;
    // The OK that comes along with a menu choice ends here.
    default:
        break;
    }
    tavo_record_close(POWER_RECORD);
}

void power_test_queue_callback(void* object, void* context) {
    tavo_check(context);
    auto* app = static_cast<PowerTest*>(context);
    tavo_check(object == app->queue);
    uint32_t event = 0;
    tavo_check(tavo_message_queue_get(app->queue, &event, 0) == TavoStatusOk);
    // An unknown number is fatal instead of being passed on to a scene.
    tavo_check(event <= PowerTestReboot);
    switch(app->scene) {
    case PowerTestSceneMenu:
        power_test_menu_event(app, event);
        break;
    case PowerTestSceneInfo:
        if(event == PowerTestBack) {
            power_test_info_exit(app);
            power_test_menu_enter(app);
        } else if(event == PowerTestOK) {
            // The info scene is not left first: its labels and tick keep running under the canvas.
            power_test_canvas_enter(app);
        }
        break;
    case PowerTestSceneCanvas:
        if(event == PowerTestBack) {
            power_test_canvas_exit(app);
            // Set directly rather than through power_test_info_enter, which would allocate a
            // second pair of labels over the ones still there.
            app->scene = PowerTestSceneInfo;
        }
        break;
    }
}

PowerTest* power_test_alloc() {
    auto* app = static_cast<PowerTest*>(calloc(1, sizeof(PowerTest)));
    app->event_loop = tavo_event_loop_alloc();
    app->queue = tavo_message_queue_alloc(power_test_queue_size, sizeof(uint32_t));
    // In place before the key callback and the menu, both of which post to this queue.
    tavo_event_loop_subscribe_message_queue(app->event_loop, app->queue, TavoEventLoopEventIn,
                                            power_test_queue_callback, app);
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    gui_lock(app->gui);
    gui_layer_add_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_test_input_callback, app);
    gui_unlock(app->gui);
    // Called after the unlock, because it takes the gui lock itself; it also sets the first scene.
    power_test_menu_enter(app);
    return app;
}

// Whatever the scene, it is left as Back would leave it.
void power_test_free(PowerTest* app) {
    gui_lock(app->gui);
    // No more keys can be posted from here on, while the scene and the queue are taken down.
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), power_test_input_callback);
    gui_unlock(app->gui);
    switch(app->scene) {
    case PowerTestSceneCanvas:
        // Two exits, the reverse of how the scenes were entered: the canvas and its brightness
        // hold first, then the info labels and the tick beneath.
        power_test_canvas_exit(app);
        power_test_info_exit(app);
        break;
    case PowerTestSceneInfo:
        power_test_info_exit(app);
        break;
    case PowerTestSceneMenu:
        power_test_menu_exit(app);
        break;
    }
    // Closed after the scene's exit, which still uses the gui. The queue then leaves the loop
    // before either is freed.
    tavo_record_close(RECORD_GUI);
    tavo_event_loop_unsubscribe(app->event_loop, app->queue);
    tavo_message_queue_free(app->queue);
    tavo_event_loop_free(app->event_loop);
    free(app);
}

} // namespace

int32_t power_test_app(void*) {
    PowerTest* app = power_test_alloc();
    tavo_event_loop_run(app->event_loop);
    power_test_free(app);
    return 0;
}
