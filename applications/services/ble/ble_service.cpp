/*
 * Keeps the characteristic values of a GATT service and exchanges them with the coprocessor. Work
 * arrives as small commands in a shared queue: one asks for the init frame, the other for handling
 * a received frame that was first copied to frame_buf. The queue's reader calls
 * ble_service_process, which runs the matching step under service_lock, because the steps share
 * the output buffer and the values. frame_lock stays taken from the copy until the frame is
 * processed, so each service has one received frame in hand at a time.
 */
#include "ble_service.h"

#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_log.h"

#define TAG "BleServiceBase"

namespace {

constexpr uint32_t ble_service_lock_timeout_ms = 100;
constexpr uint32_t ble_service_tx_timeout_ms = 100;
// Data bytes that fit in a service's frame buffer once the header has its 8.
constexpr size_t ble_service_data_room = BLE_SERVICE_FRAME_SIZE - BLE_FRAME_HEADER_SIZE;

// The caller must hold the service lock and have written data_size bytes behind the header space
// in output. This puts the header in front and sends both as one message; a data_size of 0 sends
// the 8 header bytes alone.
bool ble_service_send(BleServiceObject* service, BleIntercomFrameType type, BleCommand command, size_t data_size) {
    const BleIntercomFrameHeader header = {type, command, service->desc->index, 0, static_cast<uint32_t>(data_size)};
    memcpy(service->output, &header, sizeof header);
    const size_t size = sizeof header + data_size;
    if(intercom_tx(service->intercom, IntercomChannelBle, service->output, size, ble_service_tx_timeout_ms) != size) {
        TAVO_LOG_E(TAG, "%s - send failed", service->desc->name);
        return false;
    }
    return true;
}

// Computes the values and sends them all in one ServiceInit frame.
void ble_service_init_step(BleServiceObject* service) {
    // The init hook is optional. If it returns false nothing is sent and the service does not
    // become Ready, so a later start offers it again.
    if(service->desc->init && !service->desc->init(service, service->state)) return;
    uint8_t* data = service->output + BLE_FRAME_HEADER_SIZE;
    size_t at = 0;
    // The data is the count, then {index, size, value} for each characteristic. Two values of 3
    // and 1 bytes take 1 + 5 + 3 = 9 bytes, a frame of 17.
    data[at++] = service->desc->char_count;
    for(uint8_t i = 0; i < service->desc->char_count; i++) {
        const BleCharacteristicObject& characteristic = service->chars[i];
        // Tested before the record is written, so output is not overrun. An init that does not fit
        // is given up as a whole rather than sent in part.
        if(at + 2 + characteristic.data_size > ble_service_data_room) {
            TAVO_LOG_E(TAG, "%s - values do not fit one frame", service->desc->name);
            return;
        }
        // Only the low byte of the index travels, so an index must be below 256 to be found again
        // when the coprocessor names it.
        data[at++] = static_cast<uint8_t>(characteristic.descriptor->intercom_index);
        data[at++] = characteristic.data_size;
        // A characteristic that has no value yet has no buffer either; it goes out as a record of
        // size 0.
        if(characteristic.data_size) memcpy(data + at, characteristic.data, characteristic.data_size);
        at += characteristic.data_size;
    }
    for(uint8_t i = 0; i < service->desc->char_count; i++) service->chars[i].modified = false;
    ble_service_send(service, BleIntercomFrameTypeRequest, BleCommandServiceInit, at);
}

// These services have no read or write handlers: the request is answered empty, so the
// coprocessor is not left waiting.
void ble_service_answer_unhandled(BleServiceObject* service, const BleIntercomFrameHeader& header) {
    uint8_t index = 0, size = 0;
    const uint8_t* value = nullptr;
    // The record is decoded only to name the characteristic in the log. The reply is the same if
    // it is malformed or unknown.
    const bool record = ble_frame_char_record(service->frame_buf + BLE_FRAME_HEADER_SIZE, header.data_size, &index,
                                              &value, &size);
    const BleCharacteristicObject* characteristic = record ? ble_service_get_char(service, index) : nullptr;
    TAVO_LOG_I(TAG, "%s - %s of %s not handled", service->desc->name,
               header.command == BleCommandServiceWrite ? "write" : "read",
               characteristic ? characteristic->descriptor->name : "an unknown characteristic");
    ble_service_send(service, BleIntercomFrameTypeResponse, header.command, 0);
}

void ble_service_process_frame(BleServiceObject* service) {
    BleIntercomFrameHeader header;
    memcpy(&header, service->frame_buf, sizeof header);
    const bool request = header.frame_type == BleIntercomFrameTypeRequest;
    if(request && header.command == BleCommandServiceInit) {
        ble_service_init_step(service);
    } else if(header.frame_type == BleIntercomFrameTypeResponse && header.command == BleCommandServiceInit) {
        // The coprocessor's answer, not the sending of the request, makes the service Ready.
        // ble_wait_started polls for this state.
        service->state = BleServiceStateReady;
    } else if(request && (header.command == BleCommandServiceRead || header.command == BleCommandServiceWrite)) {
        ble_service_answer_unhandled(service, header);
    }
}

} // namespace

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* desc, TavoMessageQueue* queue, Intercom* intercom) {
    tavo_check(desc && queue && intercom);
    BleServiceObject* service = static_cast<BleServiceObject*>(calloc(1, sizeof(BleServiceObject)));
    service->state = BleServiceStateReset;
    service->desc = desc;
    service->message_queue = queue;
    service->intercom = intercom;
    service->service_lock = tavo_mutex_alloc(TavoMutexTypeNormal);
    // Starts free. ble_service_process_mailbox takes it and ble_service_process gives it back.
    service->frame_lock = tavo_semaphore_alloc(1, 1);
    service->frame_size = BLE_SERVICE_FRAME_SIZE;
    service->chars = static_cast<BleCharacteristicObject*>(calloc(desc->char_count, sizeof(BleCharacteristicObject)));
    for(uint8_t i = 0; i < desc->char_count; i++) {
        BleCharacteristicObject& characteristic = service->chars[i];
        characteristic.descriptor = &desc->char_descriptors[i];
        const uint8_t size = characteristic.descriptor->initial_data_size;
        // With an initial size of 0 data stays null, and ble_characteristic_set_data allocates the
        // buffer at the first value.
        if(size) {
            characteristic.data = static_cast<uint8_t*>(calloc(1, size));
            characteristic.max_data_size = size;
            characteristic.data_size = size;
        }
    }
    return service;
}

// Gives up after 100 ms. On false the lock is not held, so the caller must neither touch the
// service nor unlock it.
bool ble_service_lock(BleServiceObject* service) {
    if(tavo_mutex_acquire(service->service_lock, ble_service_lock_timeout_ms) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "%s - service lock failed", service->desc->name);
        return false;
    }
    return true;
}

void ble_service_unlock(BleServiceObject* service) {
    if(tavo_mutex_release(service->service_lock) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "%s - service unlock failed", service->desc->name);
    }
}

// Only queues the work; the frame is built when the loop reaches the command. If the lock or the
// queue is not free in time the init is merely logged as lost, and as the service is then not
// Ready, the next start queues it again.
void ble_service_enqueue_init(BleServiceObject* service) {
    if(!ble_service_lock(service)) return;
    const BleServiceCommand command = {BleCommandServiceInit, 0, service->desc->index};
    if(tavo_message_queue_put(service->message_queue, &command, ble_service_lock_timeout_ms) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "%s - unable to enqueue for processing", service->desc->name);
    }
    ble_service_unlock(service);
}

void ble_service_process_mailbox(BleServiceObject* service, const BleIntercomFrameGeneric* frame) {
    const size_t size = BLE_FRAME_HEADER_SIZE + frame->header.data_size;
    // frame_size is this buffer's own limit, separate from the link limit that ble_frame_check
    // applies.
    if(size > service->frame_size) {
        TAVO_LOG_W(TAG, "%s - frame of %u bytes too large, dropped", service->desc->name, static_cast<unsigned>(size));
        return;
    }
    if(tavo_semaphore_acquire(service->frame_lock, ble_service_lock_timeout_ms) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "%s - frame lock failed", service->desc->name);
        return;
    }
    // Copied, so the shared mailbox can be reused as soon as this returns.
    memcpy(service->frame_buf, frame, size);
    const BleServiceCommand command = {BleCommandServiceProcessFrame, 0, service->desc->index};
    if(tavo_message_queue_put(service->message_queue, &command, ble_service_lock_timeout_ms) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "%s - unable to enqueue for processing", service->desc->name);
        // Without a queued command nobody would release the frame later, and the service would
        // refuse all that follow.
        tavo_semaphore_release(service->frame_lock);
    }
}

void ble_service_process(BleServiceObject* service, const BleServiceCommand* command) {
    // The frame is handed back even when the lock fails, or the service would take no more.
    if(ble_service_lock(service)) {
        if(command->type == BleCommandServiceInit) ble_service_init_step(service);
        if(command->type == BleCommandServiceProcessFrame) ble_service_process_frame(service);
        ble_service_unlock(service);
    }
    // Only a ProcessFrame command holds frame_lock. Releasing it for an init could hand out
    // frame_buf while another frame still waits in it.
    if(command->type == BleCommandServiceProcessFrame &&
       tavo_semaphore_release(service->frame_lock) != TavoStatusOk) {
        TAVO_LOG_W(TAG, "%s - frame unlock failed", service->desc->name);
    }
}

// Call with the service lock held, as this writes to output. The index must belong to this
// service: an unknown one stops the system instead of returning false. A 3-byte value makes 5 data
// bytes and a 13-byte frame.
bool ble_service_notify(BleServiceObject* service, uint16_t intercom_index) {
    BleCharacteristicObject* characteristic = ble_service_get_char(service, intercom_index);
    tavo_check(characteristic && characteristic->data_size + 2U <= ble_service_data_room);
    uint8_t* data = service->output + BLE_FRAME_HEADER_SIZE;
    data[0] = static_cast<uint8_t>(intercom_index);
    data[1] = characteristic->data_size;
    memcpy(data + 2, characteristic->data, characteristic->data_size);
    characteristic->modified = false;
    return ble_service_send(service, BleIntercomFrameTypeNotification, BleCommandServiceNotify,
                            characteristic->data_size + 2U);
}

// Returns the first match or null. The pointer refers to the service's own array, so a value
// changed through it is what the next init or notification sends.
BleCharacteristicObject* ble_service_get_char(BleServiceObject* service, uint16_t intercom_index) {
    for(uint8_t i = 0; i < service->desc->char_count; i++) {
        if(service->chars[i].descriptor->intercom_index == intercom_index) return &service->chars[i];
    }
    return nullptr;
}

bool ble_characteristic_set_data(BleCharacteristicObject* characteristic, const void* data, uint8_t size) {
    tavo_check(characteristic && data && size);
    // The first value fixes the capacity of a characteristic that has no buffer. After a first
    // value of 4 bytes, 6 bytes are refused and the old value stays, while 2 bytes are taken and
    // data_size becomes 2.
    if(!characteristic->data) {
        characteristic->data = static_cast<uint8_t*>(malloc(size));
        characteristic->max_data_size = size;
    }
    if(size > characteristic->max_data_size) {
        TAVO_LOG_E(TAG, "%s - %u bytes do not fit %u", characteristic->descriptor->name, size,
                   characteristic->max_data_size);
        return false;
    }
    memcpy(characteristic->data, data, size);
    characteristic->data_size = size;
    // Only marks the value as changed; sending it is a separate call to ble_service_notify.
    characteristic->modified = true;
    return true;
}
