/*
 * Turns blocking client calls into requests to the coprocessor and routes its frames back. A
 * client posts a request held on its own stack as current_message and sleeps; the event loop sends
 * it, and the matching answer wakes the client. Incoming frames are checked on the intercom's
 * receive thread, copied into the single mailbox and handled on the event loop, which completes
 * the pending request or passes the frame to a service object. Services queue their work in
 * message_queue, which the same loop drains.
 */
#include "ble.h"

#include <cstdlib>
#include <cstring>

#include "ble_frame.h"
#include "ble_service.h"
#include "intercom.h"
#include "tavo_api_lock.h"
#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_event_loop.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_message_queue.h"
#include "tavo_mutex.h"
#include "tavo_record.h"
#include "tavo_semaphore.h"

#define TAG "BLE"

namespace {

// Holds one init command for each of the four services. ble_on_status queues them from the loop
// thread, which also drains the queue, so with less room a put would wait for its own thread.
constexpr uint32_t ble_queue_size = 4;
constexpr uint32_t ble_mailbox_timeout_ms = 100;
constexpr uint32_t ble_tx_timeout_ms = 100;
// A silent coprocessor must not hold the caller (the HTTP server) for long.
constexpr uint32_t ble_response_timeout_ms = 2000;
constexpr uint32_t ble_enable_delay_ms = 100;
constexpr uint32_t ble_started_poll_ms = 10;

constexpr uint32_t ble_event_mailbox = 1;
constexpr uint32_t ble_event_request = 2;

} // namespace

// One pending request. It lives on the stack of ble_request, so nothing may touch it once that
// call has withdrawn it.
typedef struct {
    bool result;
    TavoApiLock lock;
    BleIntercomFrameHeader header;
} BleMessage;

struct Ble {
    // Moves from Reset to Initialization when the first start queues the service inits, and stays
    // there. Each service's own state tells when it is ready.
    BleServiceState state;
    TavoMessageQueue* message_queue;
    // A semaphore rather than a mutex, because the receive thread takes it and the event loop
    // thread releases it.
    TavoSemaphore* mailbox_lock;
    BleIntercomFrameGeneric mailbox;
    TavoEventLoop* event_loop;
    Intercom* intercom;
    BleServiceObject* services[BLE_SERVICE_COUNT];
    BleMessage* current_message;
    // Guards current_message: a caller that gave up withdraws it, so a late answer finds none.
    TavoMutex* message_mutex;
};

namespace {

// Holds message_mutex for a scope. Scopes must not nest, as the mutex is of the normal type;
// ble_complete therefore expects it held and does not take it. A copy would release the mutex
// twice, so copying is deleted.
class BleMessageGuard {
public:
    explicit BleMessageGuard(Ble* ble) : ble_(ble) {
        tavo_check(tavo_mutex_acquire(ble_->message_mutex, TavoWaitForever) == TavoStatusOk);
    }
    ~BleMessageGuard() { tavo_mutex_release(ble_->message_mutex); }
    BleMessageGuard(const BleMessageGuard&) = delete;
    BleMessageGuard& operator=(const BleMessageGuard&) = delete;

private:
    Ble* ble_;
};

const char* ble_command_name(BleCommand command) {
    switch(command) {
    case BleCommandEnable:
        return "Enable";
    case BleCommandDisable:
        return "Disable";
    case BleCommandGetStatus:
        return "GetStatus";
    default:
        return "Service command";
    }
}

// Completes the pending request for `command`, if there is one; under the message mutex.
bool ble_complete(Ble* ble, BleCommand command, bool result) {
    BleMessage* message = ble->current_message;
    // Comparing the command keeps a late GetStatus answer from completing an Enable posted since.
    if(!message || message->header.command != command) return false;
    message->result = result;
    ble->current_message = nullptr;
    tavo_api_lock_unlock(message->lock);
    return true;
}

bool ble_request(Ble* ble, BleCommand command) {
    BleMessage message = {};
    message.header = {BleIntercomFrameTypeRequest, command, BleServiceIndexDeviceInfo, 0, 0};
    message.lock = tavo_event_flag_alloc();
    {
        BleMessageGuard guard(ble);
        ble->current_message = &message;
    }
    tavo_event_loop_set_custom_event(ble->event_loop, ble_event_request);
    // The wait's return value is not needed: result starts as false and stays so unless
    // ble_complete set it, which covers the timeout as well. Must not run on the event loop
    // thread, which has to send the request and take the answer.
    tavo_event_flag_wait(message.lock, tavo_api_lock_done, TavoFlagWaitAny, ble_response_timeout_ms);
    bool result = false;
    {
        // Besides withdrawing the request, taking the mutex waits for a ble_complete still in
        // progress, so the lock is no longer in use when it is freed below.
        BleMessageGuard guard(ble);
        if(ble->current_message == &message) ble->current_message = nullptr;
        result = message.result;
    }
    tavo_event_flag_free(message.lock);
    if(!result) TAVO_LOG_E(TAG, "%s: no answer from the coprocessor", ble_command_name(command));
    return result;
}

void ble_send_request(Ble* ble) {
    BleIntercomFrameHeader header;
    {
        // The header is copied so that the transmit, which may take 100 ms, runs without the mutex
        // and the caller can still withdraw. No message here means the caller has already given
        // up.
        BleMessageGuard guard(ble);
        if(!ble->current_message) return;
        header = ble->current_message->header;
    }
    if(intercom_tx(ble->intercom, IntercomChannelBle, &header, sizeof header, ble_tx_timeout_ms) != sizeof header) {
        TAVO_LOG_E(TAG, "%s: the link did not take the request", ble_command_name(header.command));
        BleMessageGuard guard(ble);
        // Fails the request at once, so the caller does not sleep out the full 2000 ms.
        ble_complete(ble, header.command, false);
    }
}

void ble_on_status(Ble* ble, const BleIntercomFrameStatus& status) {
    BleMessageGuard guard(ble);
    if(!ble->current_message || ble->current_message->header.command != BleCommandGetStatus) {
        TAVO_LOG_W(TAG, "GetStatus answer without a request, dropped");
        return;
    }
    // Services are initialised only if the coprocessor reports Reset too. Any other state means it
    // kept them, and this side then stays in Reset.
    if(ble->state == BleServiceStateReset && status.state == BleServiceStateReset) {
        // This only queues commands; the init frames leave after this handler returns to the loop.
        // ble_start can thus succeed before the services are ready, which is what ble_wait_started
        // is for.
        for(BleServiceObject* service : ble->services) ble_service_enqueue_init(service);
        ble->state = BleServiceStateInitialization;
    } else if(ble->state == BleServiceStateInitialization) {
        // A service whose init went unanswered (a send the link did not take in time) is
        // offered again at the next start, or the radio would never carry it.
        for(BleServiceObject* service : ble->services) {
            if(__atomic_load_n(&service->state, __ATOMIC_ACQUIRE) != BleServiceStateReady) ble_service_enqueue_init(service);
        }
    }
    ble_complete(ble, BleCommandGetStatus, true);
}

void ble_handle_mailbox(Ble* ble) {
    const BleIntercomFrameGeneric& frame = ble->mailbox;
    const BleIntercomFrameHeader& header = frame.header;
    const bool response = header.frame_type == BleIntercomFrameTypeResponse;
    switch(header.command) {
    case BleCommandEnable:
    case BleCommandDisable:
        if(response) {
            BleMessageGuard guard(ble);
            if(!ble_complete(ble, header.command, true)) {
                TAVO_LOG_W(TAG, "%s answer without a request, dropped", ble_command_name(header.command));
            }
        }
        break;
    case BleCommandGetStatus:
        if(response) {
            BleIntercomFrameStatus status;
            // ble_frame_check has made sure that a status answer carries exactly one data byte, so
            // all nine bytes copied belong to this frame.
            memcpy(&status, &frame, sizeof status);
            ble_on_status(ble, status);
        }
        break;
    default:
        // The index is in range here: ble_frame_check rejects service commands with an index of 4
        // or more.
        ble_service_process_mailbox(ble->services[header.service_index], &frame);
        break;
    }
}

void ble_on_custom_event(uint32_t events, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    if(events & ble_event_mailbox) {
        ble_handle_mailbox(ble);
        // Released only after handling, because the frame is read in place and the receive thread
        // may overwrite the mailbox from here on.
        tavo_semaphore_release(ble->mailbox_lock);
    }
    if(events & ble_event_request) ble_send_request(ble);
}

void ble_on_queue(void*, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    BleServiceCommand command;
    if(tavo_message_queue_get(ble->message_queue, &command, 0) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "MsgQueue is full!");
        return;
    }
    tavo_check(command.service_index < BLE_SERVICE_COUNT);
    ble_service_process(ble->services[command.service_index], &command);
}

// In "IntercomRxSrv": frames are checked before anything reads them, then handed over.
void ble_on_frame(const void* data, size_t size, void* context) {
    Ble* ble = static_cast<Ble*>(context);
    const BleFrameError error = ble_frame_check(data, size);
    if(error != BleFrameOk) {
        TAVO_LOG_W(TAG, "Frame of %u bytes dropped: %s", static_cast<unsigned>(size), ble_frame_error_text(error));
        return;
    }
    // The previous frame may still be in the mailbox. The receive thread waits up to 100 ms for
    // the loop to finish with it, then drops the new one.
    if(tavo_semaphore_acquire(ble->mailbox_lock, ble_mailbox_timeout_ms) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "Packet lost!");
        return;
    }
    // At most 503 bytes go into the 512-byte mailbox. Bytes past size are left from earlier
    // frames, so readers must go by data_size. The semaphore stays taken until the loop has
    // handled the frame.
    memcpy(&ble->mailbox, data, size);
    tavo_event_loop_set_custom_event(ble->event_loop, ble_event_mailbox);
}

} // namespace

// GetStatus comes first because its answer triggers the service inits. The pause is spent on the
// caller's thread, which leaves the loop free to send them. With both answers just in time the
// call takes about 2000 + 100 + 2000 = 4100 ms.
bool ble_start(Ble* ble) {
    tavo_check(ble);
    if(!ble_request(ble, BleCommandGetStatus)) return false;
    tavo_delay_ms(ble_enable_delay_ms);
    return ble_request(ble, BleCommandEnable);
}

namespace {

// This side's state stays Reset when the coprocessor kept its services: nothing to wait for.
bool ble_services_in_place(Ble* ble) {
    if(__atomic_load_n(&ble->state, __ATOMIC_ACQUIRE) == BleServiceStateReset) return true;
    for(BleServiceObject* service : ble->services) {
        if(__atomic_load_n(&service->state, __ATOMIC_ACQUIRE) != BleServiceStateReady) return false;
    }
    return true;
}

} // namespace

bool ble_wait_started(Ble* ble, uint32_t timeout_ms) {
    tavo_check(ble);
    // Tests before it sleeps, so a timeout of 0 is a single check. With 25 ms it tests at 0, 10,
    // 20 and 30 and then gives up.
    for(uint32_t waited = 0; !ble_services_in_place(ble); waited += ble_started_poll_ms) {
        if(waited >= timeout_ms) return false;
        tavo_delay_ms(ble_started_poll_ms);
    }
    return true;
}

// Leaves the service states alone, so the next start offers again only those services that are not
// Ready.
bool ble_stop(Ble* ble) {
    tavo_check(ble);
    return ble_request(ble, BleCommandDisable);
}

int32_t ble_srv(void*) {
    Ble* ble = static_cast<Ble*>(calloc(1, sizeof(Ble)));
    ble->state = BleServiceStateReset;
    ble->event_loop = tavo_event_loop_alloc();
    ble->mailbox_lock = tavo_semaphore_alloc(1, 1);
    ble->message_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
    ble->message_queue = tavo_message_queue_alloc(ble_queue_size, sizeof(BleServiceCommand));
    tavo_event_loop_set_custom_event_callback(ble->event_loop, ble_on_custom_event, ble);
    tavo_event_loop_subscribe_message_queue(ble->event_loop, ble->message_queue, TavoEventLoopEventIn, ble_on_queue,
                                            ble);
    ble->intercom = static_cast<Intercom*>(tavo_record_open(RECORD_INTERCOM));
    for(size_t i = 0; i < BLE_SERVICE_COUNT; i++) {
        // Entries of service_config must stand in the order of their index, because queued
        // commands carry desc->index and ble_on_queue uses it to pick from this array.
        ble->services[i] = ble_service_alloc(&service_config[i], ble->message_queue, ble->intercom);
    }
    // Registered after the services exist, since a service frame may arrive at once and is passed
    // to one of them.
    intercom_set_rx_callback(ble->intercom, IntercomChannelBle, ble_on_frame, ble);
    tavo_record_create(RECORD_BLE, ble);
    tavo_event_loop_run(ble->event_loop);
    tavo_crash("BleSrv: event loop returned");
}
