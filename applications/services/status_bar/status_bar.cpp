// The status bar service: pub-sub callbacks in the publishers' threads only raise event bits;
// the service reads the power and audio state first and then updates its widgets under the
// gui lock.
#include "status_bar.h"

#include <cstdlib>

#include "audio.h"
#include "flex_layout.h"
#include "gui.h"
#include "power.h"
#include "status_bar_indicators.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_record.h"

// Each event owns one bit, so several raised before the loop gets round to them can reach
// status_bar_update as one mask. AnyPower is 1 | 2 = 3: charging state and charge amount come out
// of the same PowerInfo, so one read covers both, while USB has its own query and stays outside
// the mask.
typedef enum : uint32_t {
    StatusBarUpdateEventPowerChargingState = 1,
    StatusBarUpdateEventPowerChargeAmount = 2,
    StatusBarUpdateEventAudioVolume = 4,
    StatusBarUpdateEventUsbConnectionState = 8,
    StatusBarUpdateEventAnyPower = 3,
} StatusBarUpdateEvent;

struct StatusBar {
    TavoEventLoop* event_loop;
    Gui* gui;
    Power* power;
    Audio* audio;
    BleStatusIndicator* ble_status_indicator;
    WifiStatusIndicator* wifi_status_indicator;
    AudioStatusIndicator* audio_status_indicator;
    UsbStatusIndicator* usb_status_indicator;
    BatteryStatusIndicator* battery_status_indicator;
};

namespace {

constexpr int32_t status_bar_width = 12;

// Only the message's type is used; status_bar_update reads the values afresh, so the widgets get
// the state at the time of the update and not the one at the time of the event. Of the bar, a
// callback touches nothing but the event loop, because it runs outside the service's thread.
void status_bar_on_power(const void* message, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    switch(static_cast<const PowerEvent*>(message)->type) {
    case PowerEventChargingStateUpdate:
        tavo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargingState);
        break;
    case PowerEventChargeAmountUpdate:
        tavo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventPowerChargeAmount);
        break;
    case PowerEventUsbConnectionStateUpdate:
        tavo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventUsbConnectionState);
        break;
    default:
        break;
    }
}

void status_bar_on_audio(const void* message, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    if(static_cast<const AudioEvent*>(message)->type == AudioEventVolumeUpdate)
        tavo_event_loop_set_custom_event(bar->event_loop, StatusBarUpdateEventAudioVolume);
}

// Example: events = 6 is charge amount plus volume, so PowerInfo and the volume are read, usb
// keeps its default and only the charge and the sound icon are set. Each set call has a bit that
// also triggers its read, so a default never reaches a widget.
void status_bar_update(uint32_t events, void* context) {
    StatusBar* bar = static_cast<StatusBar*>(context);
    PowerInfo info{};
    float volume = 0;
    bool usb = false;
    if(events & StatusBarUpdateEventAnyPower) power_get_info(bar->power, &info);
    if(events & StatusBarUpdateEventAudioVolume) volume = audio_get_volume(bar->audio);
    if(events & StatusBarUpdateEventUsbConnectionState) usb = power_is_usb_connected(bar->power);
    // The reads are finished here, so the gui lock is not held during the calls into power and
    // audio.
    gui_lock(bar->gui);
    if(events & StatusBarUpdateEventPowerChargingState)
        battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
    // A battery reported as full shows 100 even if its measured charge is a little lower, say 98.
    if(events & StatusBarUpdateEventPowerChargeAmount)
        battery_status_indicator_set_charge_amount(bar->battery_status_indicator,
                                                   info.is_full_charged ? 100 : info.charge);
    if(events & StatusBarUpdateEventUsbConnectionState)
        usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
    if(events & StatusBarUpdateEventAudioVolume) audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
    gui_unlock(bar->gui);
}

// The caller must hold the gui lock. The values come in as parameters so that nothing here has to
// ask another service while the lock is held.
void status_bar_build(StatusBar* bar, const PowerInfo& info, bool usb, float volume) {
    Widget* root = gui_layer_get_root_widget(gui_get_layer(bar->gui, GuiLayerIdSystem), GuiDisplayIdBack);
    FlexLayout* column = flex_layout_alloc(root, FlexLayoutTypeColumn);
    Widget* base = flex_layout_get_base(column);
    widget_set_align(base, AlignRightMid);
    widget_set_width(base, status_bar_width);
    widget_set_padding(base, 0, 0, 2, 1);
    flex_layout_set_spacing(column, 3);
    flex_layout_set_align(column, FlexLayoutAlignStart, FlexLayoutAlignCenter, FlexLayoutAlignCenter);
    bar->ble_status_indicator = ble_status_indicator_alloc(base);
    bar->wifi_status_indicator = wifi_status_indicator_alloc(base);
    bar->audio_status_indicator = audio_status_indicator_alloc(base);
    audio_status_indicator_set_volume(bar->audio_status_indicator, volume);
    bar->usb_status_indicator = usb_status_indicator_alloc(base);
    usb_status_indicator_set_connection_state(bar->usb_status_indicator, usb);
    bar->battery_status_indicator = battery_status_indicator_alloc(base);
    Widget* battery = battery_status_indicator_get_base(bar->battery_status_indicator);
    // The battery leaves the column's flow and is pinned to the bottom, while the other indicators
    // stack from the top. An icon that appears or goes therefore does not move it.
    widget_set_ignore_layout(battery, true);
    widget_set_align(battery, AlignBottomMid);
    battery_status_indicator_set_error_state(bar->battery_status_indicator, false);
    battery_status_indicator_set_charging_state(bar->battery_status_indicator, info.is_charging);
    battery_status_indicator_set_charge_amount(bar->battery_status_indicator, info.charge);
}

// The initial state is read before the lock is taken, and the column is built under one lock,
// already holding real values. The update callback is set before the subscriptions, so a bit
// raised by the first message has a handler, and the record is published last, when the bar is
// complete.
StatusBar* status_bar_alloc(void) {
    StatusBar* bar = static_cast<StatusBar*>(calloc(1, sizeof(StatusBar)));
    bar->event_loop = tavo_event_loop_alloc();
    bar->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    bar->power = static_cast<Power*>(tavo_record_open(POWER_RECORD));
    bar->audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
    PowerInfo info{};
    power_get_info(bar->power, &info);
    const bool usb = power_is_usb_connected(bar->power);
    const float volume = audio_get_volume(bar->audio);
    gui_lock(bar->gui);
    status_bar_build(bar, info, usb, volume);
    gui_unlock(bar->gui);
    tavo_event_loop_set_custom_event_callback(bar->event_loop, status_bar_update, bar);
    tavo_pubsub_subscribe(power_get_pubsub(bar->power), status_bar_on_power, bar);
    tavo_pubsub_subscribe(audio_get_pubsub(bar->audio), status_bar_on_audio, bar);
    tavo_record_create(RECORD_STATUS_BAR, bar);
    return bar;
}

}  // namespace

// The loop is meant to run for the life of the system; a return from it is treated as fatal.
int32_t status_bar_srv(void* context) {
    (void)context;
    StatusBar* bar = status_bar_alloc();
    tavo_event_loop_run(bar->event_loop);
    tavo_crash("Status bar service stopped");
}
