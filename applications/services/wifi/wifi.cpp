// "WifiSrv": turns blocking calls into requests on the link's Wi-Fi channel, applies the
// coprocessor's answers locally (interface, settings) and applies the saved settings once at
// start in "WifiStartup", again with back-off while a step fails. A coprocessor that stays silent
// costs a caller a bounded wait.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "network.h"
#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_record.h"
#include "tavo_thread.h"
#include "wifi_i.h"

// One request is in flight at a time: a caller takes the access semaphore, posts its stack-held
// message and sleeps, while the event loop sends it and starts the answer timer. The receive
// thread puts the answer into a one-slot mailbox and signals the loop, which matches it with
// pending_type, applies it and wakes the caller. Answer or timer, whichever clears pending_type
// first, completes the request; a failed send completes it at once. The mutex covers the mailbox
// and pending_type; the request and response copies rely on the single request in flight.
#define TAG "WifiSrv"

namespace {

constexpr uint32_t wifi_startup_stack = 1536;
constexpr uint32_t wifi_startup_retry_first_ms = 1000;
constexpr uint32_t wifi_startup_retry_max_ms = 60000;

// Holds the service's mutex for a scope, so early returns release it too. It is not copyable, as a
// copy would release the mutex a second time. Keep such scopes short: the link's receive thread
// waits on the same mutex.
class WifiGuard {
public:
    explicit WifiGuard(Wifi* wifi) : mutex_(wifi->mutex) {
        tavo_check(tavo_mutex_acquire(mutex_, TavoWaitForever) == TavoStatusOk);
    }
    ~WifiGuard() { tavo_mutex_release(mutex_); }
    WifiGuard(const WifiGuard&) = delete;
    WifiGuard& operator=(const WifiGuard&) = delete;

private:
    TavoMutex* mutex_;
};

uint32_t wifi_answer_timeout(WifiRequestType type) {
    switch(type) {
    case WifiRequestTypeScan: return wifi_scan_timeout;
    case WifiRequestTypeConnect: return wifi_connect_timeout;
    default: return wifi_request_timeout;
    }
}

// The service bounds every step of a request (send, answer, DHCP), so the caller's wait ends.
WifiStatus wifi_call(Wifi* wifi, WifiMessage& message) {
    // Must not run on the service thread: only its event loop can end the wait below.
    tavo_check(wifi);
    message.from_startup = tavo_thread_get_current() == wifi->startup;
    const WifiRequestType type = message.request_type;
    if(!message.from_startup && type != WifiRequestTypeScan && type != WifiRequestTypeGetInfo) {
        // Set before waiting for the semaphore, so the start-up stops retrying even while this
        // request still queues. Scans and info queries leave the radio's state alone and do not
        // count.
        wifi->taken_over = true;
    }
    message.lock = tavo_event_flag_alloc();
    // A semaphore rather than a mutex, since the service thread releases it in wifi_complete.
    tavo_check(tavo_semaphore_acquire(wifi->access_semaphore, TavoWaitForever) == TavoStatusOk);
    wifi->current_message = &message;
    tavo_event_loop_set_custom_event(wifi->event_loop, wifi_event_request);
    // The message and the caller's buffers it points to stay valid because the caller sleeps here
    // until the service has finished with them.
    tavo_api_lock_wait_unlock(message.lock);
    tavo_event_flag_free(message.lock);
    return message.status;
}

WifiMessage wifi_message(WifiRequestType type) {
    WifiMessage message{};
    message.request_type = type;
    message.status = WifiStatusError;
    return message;
}

// ---- the service thread

void wifi_save_if(Wifi* wifi, bool changed) {
    if(changed && !wifi_settings_save(&wifi->settings)) TAVO_LOG_E(TAG, "Failed to save settings");
}

// The start-up's own requests apply the settings; only the others change them.
bool wifi_records(const Wifi* wifi) {
    return wifi->settings_applied && !wifi->current_message->from_startup;
}

void wifi_record_enabled(Wifi* wifi, bool enabled) {
    if(!wifi_records(wifi) || wifi->settings.enabled == enabled) return;
    wifi->settings.enabled = enabled;
    wifi_save_if(wifi, true);
}

// The comparison is over raw bytes, so unused bytes behind a string's end count as a change too.
// Connecting again with the same data writes nothing.
void wifi_record_connection(Wifi* wifi) {
    if(!wifi_records(wifi)) return;
    const WifiConnectRequest& sent = wifi->request.connect_request;
    bool changed = false;
    if(memcmp(&wifi->settings.credentials, &sent.credentials, sizeof sent.credentials) != 0) {
        memcpy(&wifi->settings.credentials, &sent.credentials, sizeof sent.credentials);
        changed = true;
    }
    if(memcmp(&wifi->settings.ip_config, &sent.ip, sizeof sent.ip) != 0) {
        memcpy(&wifi->settings.ip_config, &sent.ip, sizeof sent.ip);
        changed = true;
    }
    wifi_save_if(wifi, changed);
}

// Results are copied first, then the status is set, and only then is the caller woken: the message
// is on its stack and may be gone after the unlock. current_message is cleared before the
// semaphore goes back, or this could wipe the next caller's message.
void wifi_complete(Wifi* wifi, WifiStatus status) {
    WifiMessage* message = wifi->current_message;
    if(status == WifiStatusOk && message->request_type == WifiRequestTypeScan) {
        const uint8_t n = wifi_scan_copy_count(&wifi->response.scan_results, message->scan_message.max_count);
        memcpy(message->scan_message.data, wifi->response.scan_results.data, n * sizeof(WifiScanResult));
        *message->scan_message.count = n;
    } else if(status == WifiStatusOk && message->request_type == WifiRequestTypeGetInfo) {
        WifiInfo* info = message->get_info_message.info;
        memcpy(info, &wifi->response.info, sizeof *info);
        // The address settings come from the local interface and replace what the coprocessor
        // sent.
        wifi_net_get_ip_config(wifi, &info->ip_config);
    }
    message->status = status;
    wifi->current_message = nullptr;
    tavo_api_lock_unlock(message->lock);
    tavo_semaphore_release(wifi->access_semaphore);
}

void wifi_send_request(Wifi* wifi) {
    WifiMessage* message = wifi->current_message;
    if(message == nullptr) return;
    const WifiRequestType type = message->request_type;
    // Nothing of an earlier request (a passphrase) goes out again.
    memset(&wifi->request, 0, sizeof wifi->request);
    wifi->request.type = type;
    if(type == WifiRequestTypeConnect) {
        memcpy(&wifi->request.connect_request.credentials, message->connect_message.credentials,
               sizeof(WifiCredentials));
        memcpy(&wifi->request.connect_request.ip, message->connect_message.ip_config, sizeof(WifiIpConfig));
    }
    // A short send counts as a failure. No type is pending and no timer runs yet, so the request
    // is completed right here.
    if(intercom_tx(wifi->intercom, IntercomChannelWifi, &wifi->request, sizeof wifi->request, wifi_send_timeout) !=
       sizeof wifi->request) {
        TAVO_LOG_E(TAG, "Failed to send request %d", type);
        wifi_complete(wifi, WifiStatusError);
        return;
    }
    {
        WifiGuard guard(wifi);
        // Setting this after the send loses no fast answer: the receive thread only fills the
        // mailbox, and the handler that checks pending_type runs later on this same thread.
        wifi->pending_type = type;
    }
    tavo_event_loop_timer_start(wifi->answer_timer, wifi_answer_timeout(type));
}

// No answer in time: the caller gets an error, and an answer that still comes is rogue.
void wifi_answer_timed_out(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    uint8_t type;
    {
        WifiGuard guard(wifi);
        type = wifi->pending_type;
        // Nothing pending means that the answer has already completed the request, and its message
        // may be gone.
        if(type == WifiRequestTypeMax) return;
        wifi->pending_type = WifiRequestTypeMax;
    }
    TAVO_LOG_E(TAG, "Request %d timed out", type);
    // Lets wifi_connect tell this from a plain refusal: the radio's state is unknown, so it sends
    // a disconnect.
    wifi->current_message->timed_out = true;
    wifi_complete(wifi, WifiStatusError);
}

// The local side of an answered request; runs outside the lock (the DHCP wait is long).
WifiStatus wifi_apply(Wifi* wifi, uint8_t type) {
    switch(type) {
    case WifiRequestTypeInit:
        wifi_net_set_hw_address(wifi, &wifi->response.hw_address);
        wifi_record_enabled(wifi, true);
        break;
    case WifiRequestTypeDeinit:
        wifi_net_down(wifi);
        wifi_record_enabled(wifi, false);
        break;
    case WifiRequestTypeConnect:
        // Saved before the interface comes up, so credentials the coprocessor accepted are kept
        // even if wifi_net_up then fails.
        wifi_record_connection(wifi);
        if(!wifi_net_up(wifi, &wifi->request.connect_request.ip)) {
            // The station has joined but the interface is not up: marked like a time-out, so that
            // wifi_connect disconnects it.
            wifi->current_message->timed_out = true;
            return WifiStatusError;
        }
        break;
    case WifiRequestTypeDisconnect: wifi_net_down(wifi); break;
    default: break;
    }
    return WifiStatusOk;
}

// Empties the mailbox even for an answer that matches nothing, so the next one finds room. With a
// connect pending, a scan answer is logged and dropped, and the timer keeps running for the right
// one.
void wifi_handle_response(Wifi* wifi) {
    uint8_t type;
    {
        WifiGuard guard(wifi);
        if(!wifi->response_ready) return;
        wifi->response_ready = false;
        memcpy(&wifi->response, &wifi->response_rx, sizeof wifi->response);
        type = wifi->response.type;
        if(wifi->pending_type == WifiRequestTypeMax || wifi->pending_type != type) {
            TAVO_LOG_W(TAG, "BUG: Rogue response of type %d", type);
            return;
        }
        // Clearing this claims the request: a timer callback that still comes finds nothing
        // pending and returns.
        wifi->pending_type = WifiRequestTypeMax;
    }
    tavo_event_loop_timer_stop(wifi->answer_timer);
    WifiStatus status = static_cast<WifiStatus>(wifi->response.status);
    if(status == WifiStatusOk) status = wifi_apply(wifi, type);
    wifi_complete(wifi, status);
}

void wifi_custom_event(uint32_t events, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    if(events & wifi_event_request) wifi_send_request(wifi);
    if(events & wifi_event_response) wifi_handle_response(wifi);
}

// The link's receive thread: only checks, copies and signals.
void wifi_rx_callback(const void* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    WifiResponse response;
    // Decoded into a local copy outside the lock: a malformed frame does not reach the mailbox,
    // and parsing does not hold up the service thread.
    if(!wifi_response_decode(data, size, &response)) {
        TAVO_LOG_W(TAG, "Malformed response of %u bytes dropped", static_cast<unsigned>(size));
        return;
    }
    {
        WifiGuard guard(wifi);
        // The slot holds one answer, and the unread one wins.
        if(wifi->response_ready) {
            TAVO_LOG_W(TAG, "Response of type %d while one is pending dropped", response.type);
            return;
        }
        memcpy(&wifi->response_rx, &response, sizeof response);
        wifi->response_ready = true;
    }
    tavo_event_loop_set_custom_event(wifi->event_loop, wifi_event_response);
}

// ---- start-up

void wifi_publish(Wifi* wifi, WifiState state) {
    tavo_pubsub_publish(wifi->pubsub, &state);
}

// False when a step failed.
bool wifi_startup_sequence(Wifi* wifi) {
    wifi_publish(wifi, WifiStateDeinit);
    WifiInfo info;
    if(wifi_get_info(wifi, &info) != WifiStatusOk) {
        TAVO_LOG_E(TAG, "Failed to get info");
        return false;
    }
    // A radio left running is taken down first, so the init below starts from a stopped one. On a
    // retry, from_startup keeps this deinit from storing enabled = false, which would end the pass
    // at the next check.
    if(info.state != WifiStateDeinit && wifi_deinit(wifi) != WifiStatusOk) {
        TAVO_LOG_E(TAG, "Failed to deinit");
        return false;
    }
    if(!wifi->settings.enabled) {
        TAVO_LOG_I(TAG, "Disabled in settings");
        // Disabled Wi-Fi, like a missing SSID below, is a finished start and not a failure, so no
        // retry follows.
        return true;
    }
    if(wifi_init(wifi) != WifiStatusOk) {
        TAVO_LOG_E(TAG, "Failed to init");
        return false;
    }
    wifi_publish(wifi, WifiStateDown);
    const WifiCredentials& credentials = wifi->settings.credentials;
    if(credentials.ssid[0] == '\0') {
        TAVO_LOG_W(TAG, "No SSID specified");
        return true;
    }
    TAVO_LOG_I(TAG, "Connecting to \"%s\"", credentials.ssid);
    if(wifi_connect(wifi, &credentials, &wifi->settings.ip_config) != WifiStatusOk) {
        TAVO_LOG_E(TAG, "Failed to connect");
        return false;
    }
    TAVO_LOG_I(TAG, "Connected to \"%s\"", credentials.ssid);
    if(wifi_get_info(wifi, &info) != WifiStatusOk) {
        TAVO_LOG_E(TAG, "Failed to get info");
        return false;
    }
    if(info.ip_config.type != WifiIpTypeV4) {
        TAVO_LOG_W(TAG, "IPv6 not implemented");
    } else {
        const uint8_t* a = info.ip_config.ip4.address.bytes;
        TAVO_LOG_I(TAG, "IP: %hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
    }
    wifi_publish(wifi, info.state);
    return true;
}

// A short or late answer (the coprocessor still starting, a lost frame) must not leave Wi-Fi
// off for the run: the sequence runs again, ever less often, until it finishes or another
// caller changes the radio's state.
int32_t wifi_startup(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    bool done = wifi_startup_sequence(wifi);
    // Set after the first pass even if it failed, so that other callers' changes are recorded from
    // now on.
    wifi->settings_applied = true;
    // The waits are 1, 2, 4, 8, 16 and 32 s, then 60 s each time, as 64 s is over the limit.
    for(uint32_t wait = wifi_startup_retry_first_ms; !done && !wifi->taken_over;
        wait = std::min(wait * 2, wifi_startup_retry_max_ms)) {
        TAVO_LOG_W(TAG, "Start failed, retrying in %lu s", static_cast<unsigned long>(wait / 1000));
        tavo_delay_ms(wait);
        if(wifi->taken_over) break;
        done = wifi_startup_sequence(wifi);
    }
    // The thread frees itself on return: no later thread may pass for it.
    wifi->startup = nullptr;
    return 0;
}

void wifi_startup_state(TavoThread* thread, TavoThreadState state, void*) {
    if(state == TavoThreadStateStopped) tavo_thread_free(thread);
}

void wifi_load_settings(Wifi* wifi) {
    bool plain_psk = false;
    if(!wifi_settings_load_ex(&wifi->settings, &plain_psk)) {
        TAVO_LOG_W(TAG, "Failed to load settings, using defaults");
        wifi_settings_init_defaults(&wifi->settings);
        wifi_save_if(wifi, true);
    } else if(plain_psk) {
        // The passphrase lay on the card in clear: from now on only its protected form does.
        TAVO_LOG_W(TAG, "Passphrase stored in clear, protecting it");
        wifi_save_if(wifi, true);
    }
}

}  // namespace

extern "C" {

WifiStatus wifi_init(Wifi* wifi) {
    WifiMessage message = wifi_message(WifiRequestTypeInit);
    return wifi_call(wifi, message);
}

WifiStatus wifi_deinit(Wifi* wifi) {
    WifiMessage message = wifi_message(WifiRequestTypeDeinit);
    return wifi_call(wifi, message);
}

WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count) {
    // results must have room for max_count entries. Both outputs are written only on success;
    // after an error *count keeps its old value.
    tavo_check(results && count && max_count > 0);
    WifiMessage message = wifi_message(WifiRequestTypeScan);
    message.scan_message.data = results;
    message.scan_message.count = count;
    message.scan_message.max_count = max_count;
    return wifi_call(wifi, message);
}

WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    tavo_check(credentials && ip_config);
    WifiMessage message = wifi_message(WifiRequestTypeConnect);
    message.connect_message.credentials = credentials;
    message.connect_message.ip_config = ip_config;
    const WifiStatus status = wifi_call(wifi, message);
    if(message.timed_out) {
        // The station may have joined meanwhile, or may still: the interface is down, so it must be too.
        TAVO_LOG_W(TAG, "Connect timed out, disconnecting");
        wifi_disconnect(wifi);
    }
    return status;
}

WifiStatus wifi_disconnect(Wifi* wifi) {
    WifiMessage message = wifi_message(WifiRequestTypeDisconnect);
    return wifi_call(wifi, message);
}

WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    tavo_check(info);
    WifiMessage message = wifi_message(WifiRequestTypeGetInfo);
    message.get_info_message.info = info;
    return wifi_call(wifi, message);
}

TavoPubSub* wifi_get_pubsub(Wifi* wifi) {
    tavo_check(wifi);
    return wifi->pubsub;
}

int32_t wifi_srv(void*) {
    auto* wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
    wifi->event_loop = tavo_event_loop_alloc();
    wifi->access_semaphore = tavo_semaphore_alloc(1, 1);
    wifi->pubsub = tavo_pubsub_alloc();
    wifi->mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    wifi->pending_type = WifiRequestTypeMax;
    wifi->answer_timer =
        tavo_event_loop_timer_alloc(wifi->event_loop, wifi_answer_timed_out, TavoEventLoopTimerTypeOnce, wifi);
    wifi->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    tavo_record_open(RECORD_NETWORK);
    tavo_event_loop_set_custom_event_callback(wifi->event_loop, wifi_custom_event, wifi);
    // From here on the receive thread may call in, so the mutex, the event loop and pending_type
    // must already be set up.
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifi, wifi_rx_callback, wifi);
    wifi_load_settings(wifi);
    wifi_net_init(wifi);
    // Published once the settings and the interface are ready, since other threads can call in
    // from here. Their requests wait until the event loop below runs.
    tavo_record_create(RECORD_WIFI, wifi);
    // Start-up needs its own thread because it makes the same blocking calls as other callers,
    // which this thread's loop must answer. The handle is stored before the thread starts, as
    // wifi_call compares against it.
    wifi->startup = tavo_thread_alloc_ex("WifiStartup", wifi_startup_stack, wifi_startup, wifi);
    tavo_thread_set_state_callback(wifi->startup, wifi_startup_state);
    tavo_thread_start(wifi->startup);
    tavo_event_loop_run(wifi->event_loop);
    tavo_crash("WifiSrv: event loop returned");
}

}  // extern "C"
