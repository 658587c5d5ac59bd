// The warning labels and the System-layer input callback. Both run under the gui lock: the
// callback in the gui thread while it routes a key, the rest taking the lock themselves.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "supervisor_i.h"
#include "tavo_crash.h"

// Keeps the set of standing warnings as bits and shows the most important one on both displays.
// Adding or removing a warning changes a bit and calls supervisor_gui_update_locked, which picks
// the row to show, creates or frees the labels and copies the row's key lock and Ok action into
// the state read by the input callback. A long Ok is posted to the supervisor's queue, so the
// action runs in its loop and not in the gui thread. Rows are indexed by SupervisorWarningType and
// must keep the order of that enum.
const SupervisorWarning supervisor_warnings[SupervisorWarningTypeMax] = {
    {"Battery not present\nConnect battery", "Battery not present\nPlease connect battery\n>_<", true, nullptr},
    {"Connect charger\nPower off in 30 sec.", "Battery critical\nPlease connect charger\nPower off in 30 sec.", false,
     nullptr},
    {"No partitions\nPress OK to format", "Incorrect partitions\nPress OK to format\nDevice will reboot", true,
     supervisor_make_filesystem},
    {"Backup corrupted\nPress OK to format", "Backup partition corrupted\nPress OK to format\nDevice will reboot", true,
     supervisor_format_backup},
    {"Partition corrupted\nPress OK to format", "Main partition corrupted\nPress OK to format\nDevice will reboot",
     true, supervisor_format_external},
    {"Battery low", "Battery low", false, nullptr},
    {"Intercom error\nUpdate firmware", "Intercom error\nPlease update firmware", true, nullptr},
};

namespace {

constexpr const char* hold_line = "\nHold OK to confirm";
constexpr const char* front_hold_line = "\nHold OK";  // the 72-pixel front fits no longer line
constexpr int32_t back_line_spacing = 4;
constexpr float background_opacity = 0.9f;

// A label whose padded background covers the whole display, its text centred on it.
Label* supervisor_gui_label_alloc(Gui* gui, GuiDisplayId display) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(gui, GuiLayerIdSystem), display);
    lv_display_t* lv_display = lv_obj_get_display(reinterpret_cast<lv_obj_t*>(root));
    const int32_t width = lv_display_get_horizontal_resolution(lv_display);
    const int32_t height = lv_display_get_vertical_resolution(lv_display);
    Label* label = label_alloc(root);
    Widget* base = label_get_base(label);
    // Half the display on each side makes the box at least display-sized whatever the text: a
    // width of 72 gives 36 + 36 pixels before the text adds its own.
    widget_set_padding(base, width / 2, width / 2, height / 2, height / 2);
    widget_set_align(base, AlignCenter);
    widget_set_background_color(base, Color{0, 0, 0}, background_opacity);
    label_set_text_align(label, TextAlignCenter);
    if(display == GuiDisplayIdBack) label_set_line_spacing(label, back_line_spacing);
    return label;
}

void supervisor_gui_free_labels(SupervisorGui* gui) {
    if(gui->front_label) label_free(gui->front_label);
    if(gui->back_label) label_free(gui->back_label);
    // The null pointers tell the update to create new labels next time, and the child-created
    // callback to skip them.
    gui->front_label = nullptr;
    gui->back_label = nullptr;
}

void supervisor_gui_set_texts_locked(SupervisorGui* gui, const char* front_text, const char* back_text) {
    // Checking one label is enough: the back label is created before the front one and both are
    // freed together, so a front label implies a back label.
    if(!gui->front_label) return;
    label_set_text(gui->back_label, back_text);
    label_set_text(gui->front_label, front_text);
}

// Needs a warning to be shown, as the table has no row for SupervisorWarningTypeMax.
void supervisor_gui_show_row_texts(SupervisorGui* gui) {
    const SupervisorWarning& row = supervisor_warnings[gui->shown];
    supervisor_gui_set_texts_locked(gui, row.front_text, row.back_text);
}

// The front panel has room for two lines: its hold line takes the place of the second.
void supervisor_gui_show_hold_texts(SupervisorGui* gui) {
    const SupervisorWarning& row = supervisor_warnings[gui->shown];
    char front[96];
    char back[128];
    const int first_line = static_cast<int>(strcspn(row.front_text, "\n"));
    // Keeps the front text up to its first line break: "No partitions\nPress OK to format" is cut
    // after 13 characters and becomes "No partitions\nHold OK". The back text keeps all its lines
    // and gains one; the longest, for the backup partition, comes to 83 characters, within the
    // 128-byte buffer.
    snprintf(front, sizeof front, "%.*s%s", first_line, row.front_text, front_hold_line);
    snprintf(back, sizeof back, "%s%s", row.back_text, hold_line);
    supervisor_gui_set_texts_locked(gui, front, back);
}

// Scans from bit 0, the highest priority. With critical (1) and low (5) both set, warnings is 0x22
// and the result is 1; an empty set gives SupervisorWarningTypeMax.
SupervisorWarningType supervisor_gui_lowest(uint32_t warnings) {
    for(uint8_t type = 0; type < SupervisorWarningTypeMax; type++) {
        if(warnings & (1UL << type)) return static_cast<SupervisorWarningType>(type);
    }
    return SupervisorWarningTypeMax;
}

// The labels follow current_warnings; their texts are the row's whenever the shown one changes.
void supervisor_gui_update_locked(SupervisorGui* gui) {
    const SupervisorWarningType shown = supervisor_gui_lowest(gui->current_warnings);
    const bool changed = shown != gui->shown;
    gui->shown = shown;
    // A press made on one warning must not confirm the action of another that replaced it while
    // the key was down.
    if(changed) gui->ok_armed = false;
    if(shown == SupervisorWarningTypeMax) {
        supervisor_gui_free_labels(gui);
        // With no warning left, keys pass again and Ok has no action to arm.
        gui->input_locked = false;
        gui->ok_callback = nullptr;
        return;
    }
    const SupervisorWarning& row = supervisor_warnings[shown];
    gui->input_locked = row.input_locked;
    gui->ok_callback = row.ok_callback;
    if(!gui->back_label) gui->back_label = supervisor_gui_label_alloc(gui->gui, GuiDisplayIdBack);
    if(!gui->front_label) gui->front_label = supervisor_gui_label_alloc(gui->gui, GuiDisplayIdFront);
    // Rewriting an unchanged warning would wipe the countdown or the hold prompt: a low battery
    // reported during the critical countdown leaves the seconds on screen.
    if(changed) supervisor_gui_show_row_texts(gui);
}

// A short press never runs the action: Press arms it, the long press confirms it, a Release
// before that disarms it. The posting never waits: a full queue drops the confirmation.
void supervisor_gui_ok_input(SupervisorGui* gui, InputType type) {
    if(type == InputTypePress) {
        gui->ok_armed = true;
        supervisor_gui_show_hold_texts(gui);
    } else if(type == InputTypeRelease && gui->ok_armed) {
        // The release that follows a completed long press does not get here, because the long
        // press has already disarmed.
        gui->ok_armed = false;
        supervisor_gui_show_row_texts(gui);
    } else if(type == InputTypeLong && gui->ok_armed) {
        gui->ok_armed = false;
        const SupervisorEvent event = {SupervisorEventTypeOKPressed, nullptr};
        // After a successful post the hold text stays until the action replaces it. When the queue
        // is full the row's text returns, and the user can press again. Waiting here would stall
        // the gui thread under its lock.
        if(tavo_message_queue_put(gui->queue, &event, 0) != TavoStatusOk) supervisor_gui_show_row_texts(gui);
    }
}

// Whoever places a widget on the System layer later (the status bar) would otherwise cover the
// warning: it stays the layer's topmost child.
void supervisor_gui_on_child_created(lv_event_t* event) {
    SupervisorGui* gui = static_cast<SupervisorGui*>(lv_event_get_user_data(event));
    lv_obj_t* root = lv_event_get_current_target_obj(event);
    for(Label* label : {gui->front_label, gui->back_label}) {
        // Creating a warning label triggers this callback too, before its pointer is stored, so
        // the new label is still null here.
        if(!label) continue;
        lv_obj_t* obj = reinterpret_cast<lv_obj_t*>(label_get_base(label));
        // The callback serves the roots of both displays, so only the label on this root is moved.
        // Index -1 is the last child, which LVGL draws on top.
        if(lv_obj_get_parent(obj) == root) lv_obj_move_to_index(obj, -1);
    }
}

// Reads the state without locking because the gui thread already holds the lock. While an Ok
// action is offered, every Ok event is taken here; other keys are held back only if the shown row
// locks input.
bool supervisor_gui_input(const InputEvent* event, void* context) {
    SupervisorGui* gui = static_cast<SupervisorGui*>(context);
    if(event->key == InputKeyOk && gui->ok_callback) {
        supervisor_gui_ok_input(gui, event->type);
        return true;
    }
    return gui->input_locked;
}

}  // namespace

void supervisor_gui_init(SupervisorGui* gui, Gui* lvgl_gui, TavoMessageQueue* queue) {
    *gui = SupervisorGui{};
    gui->gui = lvgl_gui;
    gui->queue = queue;
    // Zero would mean SupervisorWarningTypeBatteryNotReady, so the cleared struct needs this value
    // for the first warning to count as a change.
    gui->shown = SupervisorWarningTypeMax;
    gui_lock(lvgl_gui);
    GuiLayer* layer = gui_get_layer(lvgl_gui, GuiLayerIdSystem);
    for(GuiDisplayId display : {GuiDisplayIdFront, GuiDisplayIdBack}) {
        lv_obj_t* root = reinterpret_cast<lv_obj_t*>(gui_layer_get_root_widget(layer, display));
        // LVGL keeps gui as the callback's user data, so the struct must stay at its address.
        lv_obj_add_event_cb(root, supervisor_gui_on_child_created, LV_EVENT_CHILD_CREATED, gui);
    }
    gui_layer_add_input_callback(layer, supervisor_gui_input, gui);
    gui_unlock(lvgl_gui);
}

void supervisor_gui_add_warning(SupervisorGui* gui, SupervisorWarningType type) {
    tavo_check(type < SupervisorWarningTypeMax);
    gui_lock(gui->gui);
    // Setting a bit that is already set changes nothing, so repeated reports of one warning need
    // only one removal.
    gui->current_warnings |= 1UL << type;
    supervisor_gui_update_locked(gui);
    gui_unlock(gui->gui);
}

void supervisor_gui_remove_warning(SupervisorGui* gui, SupervisorWarningType type) {
    tavo_check(type < SupervisorWarningTypeMax);
    gui_lock(gui->gui);
    gui->current_warnings &= ~(1UL << type);
    supervisor_gui_update_locked(gui);
    gui_unlock(gui->gui);
}

// The answer may be out of date once the lock is released, as it is only a copy.
SupervisorWarningType supervisor_gui_shown(SupervisorGui* gui) {
    gui_lock(gui->gui);
    const SupervisorWarningType shown = gui->shown;
    gui_unlock(gui->gui);
    return shown;
}

void supervisor_gui_set_texts(SupervisorGui* gui, const char* front_text, const char* back_text) {
    gui_lock(gui->gui);
    supervisor_gui_set_texts_locked(gui, front_text, back_text);
    gui_unlock(gui->gui);
}

void supervisor_gui_show_intercom_error(SupervisorGui* gui, const char* message) {
    gui_lock(gui->gui);
    if(gui->shown == SupervisorWarningTypeIntercomError) {
        label_set_text_fmt(gui->back_label, "Intercom error\nPlease update firmware\n\"%s\"", message);
    }
    gui_unlock(gui->gui);
}

// Counts and redraws under one lock, so the warning cannot change between the check and the new
// texts. The first tick finds 0 and shows 30 - 1 - 0 = 29; the 30th finds 29, shows 0, raises the
// counter to 30 and returns true. While a more important warning covers this one the count pauses
// and the result is false, even at the limit.
bool supervisor_gui_tick_to_die(SupervisorGui* gui, size_t* counter) {
    gui_lock(gui->gui);
    const bool counting = gui->shown == SupervisorWarningTypeBatteryCritical;
    if(counting && *counter < SUPERVISOR_BATTERY_CRITICAL_TICKS) {
        const size_t left = SUPERVISOR_BATTERY_CRITICAL_TICKS - 1 - *counter;
        (*counter)++;
        label_set_text_fmt(gui->front_label, "Connect charger\nPower off in %zu sec.", left);
        label_set_text_fmt(gui->back_label, "Battery critical\nPlease connect charger\nPower off in %zu sec.", left);
    }
    gui_unlock(gui->gui);
    return counting && *counter >= SUPERVISOR_BATTERY_CRITICAL_TICKS;
}
