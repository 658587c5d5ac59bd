// The sender pushes datagrams back to back; the key callback only raises the loop's event bit.
#include "wifi_adaptive_test.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lwip/sockets.h"

#include "gui.h"
#include "image.h"
#include "label.h"
#include "network.h"
#include "tavo_crash.h"
#include "tavo_event_loop.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"

#define TAG "WifiAdaptiveTest"

namespace {

constexpr size_t wifi_adaptive_test_datagram_size = 977;
constexpr uint16_t wifi_adaptive_test_port = 5000;
constexpr uint8_t wifi_adaptive_test_target_octet = 50;
constexpr uint32_t wifi_adaptive_test_worker_stack = 4096;
constexpr const char* wifi_adaptive_test_front_image =
    "/ext/apps_assets/debug/images/lab_test_front_display_72x16.bin";

typedef enum : uint32_t {
    WifiAdaptiveTestCustomEventExit = 1,
} WifiAdaptiveTestCustomEvent;

} // namespace

// Shared by the app's thread and the worker. The buffer and the addresses are written before the
// worker starts and only read afterwards, so stop_worker is the one field that has to be atomic.
struct WifiAdaptiveTest {
    TavoThread* worker_thread;
    TavoEventLoop* event_loop;
    Gui* gui;
    Label* label;
    uint8_t send_buf[wifi_adaptive_test_datagram_size];
    WifiIpv4 local_addr;
    WifiIpv4 remote_addr;
    std::atomic<bool> stop_worker;
    Image* image_front;
    Wifi* wifi;
    bool worker_started;
};

// Puts 50 in the last octet of the device's own address and accepts the result only if it is
// another host of the same network. With a 24-bit mask a device ending in 23 gets the one ending
// in 50. With a 28-bit mask its network spans 16 to 31, so 50 lies outside and the result is
// false. On false, target is left untouched.
bool wifi_adaptive_test_target(WifiIpv4 address, WifiIpv4 mask, WifiIpv4* target) {
    tavo_check(target);
    WifiIpv4 candidate = address;
    candidate.bytes[3] = wifi_adaptive_test_target_octet;
    // Address and mask are stored in the same byte order, so the bitwise tests hold without any
    // swapping.
    const uint32_t host = candidate.value & ~mask.value;
    const bool inside = (candidate.value & mask.value) == (address.value & mask.value);
    // An empty mask would put every address inside. A host part of all zeros names the network and
    // one of all ones is its broadcast; the last test keeps the device from sending to itself.
    if(mask.value == 0 || !inside || host == 0 || host == ~mask.value || candidate.value == address.value) {
        return false;
    }
    *target = candidate;
    return true;
}

namespace {

// A full link queue is the link's pace, not a failure: the sender waits a tick and goes on.
bool wifi_adaptive_test_send_one(WifiAdaptiveTest* app, int sock, const struct sockaddr_in* to) {
    while(!app->stop_worker) {
        const ssize_t sent = lwip_sendto(sock, app->send_buf, sizeof app->send_buf, 0,
                                         reinterpret_cast<const struct sockaddr*>(to), sizeof *to);
        if(sent >= 0) return true;
        if(errno != ENOMEM && errno != ENOBUFS) {
            TAVO_LOG_E(TAG, "UDP tx error: %s", strerror(errno));
            return false;
        }
        // The wait hands the processor to other threads while the queue drains, and the flag is
        // read again before the next try.
        tavo_delay_tick(1);
    }
    return true;
}

// Network setup and teardown for this thread are paired, and a failed socket still passes through
// the teardown and the closing of the record.
int32_t wifi_adaptive_test_worker(void* context) {
    WifiAdaptiveTest* app = static_cast<WifiAdaptiveTest*>(context);
    TAVO_LOG_I(TAG, "Worker started");
    void* network = tavo_record_open(RECORD_NETWORK);
    network_init_current_thread(network);
    const int sock = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if(sock < 0) {
        TAVO_LOG_E(TAG, "Failed to create socket: %s", strerror(errno));
    } else {
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = lwip_htons(wifi_adaptive_test_port);
        // The bytes of value already lie in network order, so unlike the port it is not swapped.
        to.sin_addr.s_addr = app->remote_addr.value;
        // All the work is in the condition: one datagram per pass, until a stop or an error.
        while(!app->stop_worker && wifi_adaptive_test_send_one(app, sock, &to)) {
        }
        lwip_close(sock);
    }
    network_deinit_current_thread(network);
    tavo_record_close(RECORD_NETWORK);
    TAVO_LOG_I(TAG, "Worker stopped");
    return 0;
}

// Takes only a short press of Back and returns false for everything else. Stopping is left to the
// event loop's callback.
bool wifi_adaptive_test_input_callback(const InputEvent* event, void* context) {
    WifiAdaptiveTest* app = static_cast<WifiAdaptiveTest*>(context);
    if(event->key != InputKeyBack || event->type != InputTypeShort) return false;
    tavo_event_loop_set_custom_event(app->event_loop, WifiAdaptiveTestCustomEventExit);
    return true;
}

void wifi_adaptive_test_custom_event_callback(uint32_t events, void* context) {
    WifiAdaptiveTest* app = static_cast<WifiAdaptiveTest*>(context);
    if(!(events & WifiAdaptiveTestCustomEventExit)) return;
    // The flag goes up before the loop stops, so the worker is already finishing when
    // wifi_adaptive_test_free joins it.
    app->stop_worker = true;
    tavo_event_loop_stop(app->event_loop);
}

// Under the gui lock.
void wifi_adaptive_test_show_connection(WifiAdaptiveTest* app, const WifiInfo& info) {
    const uint8_t* l = app->local_addr.bytes;
    if(!wifi_adaptive_test_target(app->local_addr, info.ip_config.ip4.mask, &app->remote_addr)) {
        TAVO_LOG_E(TAG, "No target in the network of %hhu.%hhu.%hhu.%hhu", l[0], l[1], l[2], l[3]);
        label_set_text(app->label, "No target address\nin this network");
        return;
    }
    const uint8_t* r = app->remote_addr.bytes;
    label_set_text_fmt(app->label,
                       "Device address:\n%hhu.%hhu.%hhu.%hhu\n\nTarget address:\n%hhu.%hhu.%hhu.%hhu", l[0], l[1],
                       l[2], l[3], r[0], r[1], r[2], r[3]);
    // Started last, as the worker reads remote_addr at once.
    tavo_thread_start(app->worker_thread);
    app->worker_started = true;
}

// The event loop is made before the input callback is registered, because that callback posts to
// it. The Wi-Fi state is read a single time, so a connection made later is noticed only after a
// restart.
WifiAdaptiveTest* wifi_adaptive_test_alloc() {
    WifiAdaptiveTest* app = static_cast<WifiAdaptiveTest*>(calloc(1, sizeof(WifiAdaptiveTest)));
    app->event_loop = tavo_event_loop_alloc();
    app->gui = static_cast<Gui*>(tavo_record_open(RECORD_GUI));
    app->worker_thread = tavo_thread_alloc_ex("WifiAdaptiveTestWorker", wifi_adaptive_test_worker_stack,
                                              wifi_adaptive_test_worker, app);
    // Counts from 0 to 254 and begins again, so byte 255 holds 0 and the last one, byte 976, holds
    // 976 - 3 * 255 = 211.
    for(size_t i = 0; i < sizeof app->send_buf; i++) app->send_buf[i] = uint8_t(i % 255);

    gui_lock(app->gui);
    GuiLayer* layer = gui_get_layer(app->gui, GuiLayerIdMain);
    gui_layer_add_input_callback(layer, wifi_adaptive_test_input_callback, app);
    app->label = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdBack));
    widget_set_align(label_get_base(app->label), AlignCenter);
    label_set_text(app->label, "Waiting for Wifi ...");
    app->image_front = image_alloc(gui_layer_get_root_widget(layer, GuiDisplayIdFront));
    image_set_source(app->image_front, wifi_adaptive_test_front_image);
    widget_set_align(image_get_base(app->image_front), AlignCenter);
    // The lock is given up for the Wi-Fi query and taken again to show its result.
    gui_unlock(app->gui);

    app->wifi = static_cast<Wifi*>(tavo_record_open(RECORD_WIFI));
    WifiInfo info = {};
    const WifiStatus status = wifi_get_info(app->wifi, &info);
    gui_lock(app->gui);
    if(status != WifiStatusOk) {
        TAVO_LOG_W(TAG, "Wi-Fi error %d, nothing is sent", int(status));
        label_set_text_fmt(app->label, "Wifi error: %d", int(status));
    } else if(info.state == WifiStateUp) {
        app->local_addr = info.ip_config.ip4.address;
        wifi_adaptive_test_show_connection(app, info);
    } else {
        TAVO_LOG_W(TAG, "Wi-Fi not connected, nothing is sent");
        label_set_text(app->label, "Please connect to AP\nand restart the app");
    }
    gui_unlock(app->gui);
    tavo_event_loop_set_custom_event_callback(app->event_loop, wifi_adaptive_test_custom_event_callback, app);
    return app;
}

// The order matters: the worker uses app until it is joined, and the input callback uses the event
// loop until it is removed. Join applies only to a thread that was started, while the flag is set
// here again for the case that the loop ended without the exit event.
void wifi_adaptive_test_free(WifiAdaptiveTest* app) {
    app->stop_worker = true;
    if(app->worker_started) tavo_thread_join(app->worker_thread);
    tavo_thread_free(app->worker_thread);
    gui_lock(app->gui);
    gui_layer_remove_input_callback(gui_get_layer(app->gui, GuiLayerIdMain), wifi_adaptive_test_input_callback);
    label_free(app->label);
    image_free(app->image_front);
    gui_unlock(app->gui);
    tavo_event_loop_free(app->event_loop);
    tavo_record_close(RECORD_WIFI);
    tavo_record_close(RECORD_GUI);
    free(app);
}

} // namespace

// Blocks in the event loop until the exit event stops it; sending goes on meanwhile in the worker.
int32_t wifi_adaptive_test_app(void*) {
    WifiAdaptiveTest* app = wifi_adaptive_test_alloc();
    tavo_event_loop_run(app->event_loop);
    wifi_adaptive_test_free(app);
    return 0;
}
