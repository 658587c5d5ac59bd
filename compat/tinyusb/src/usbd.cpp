// The device core: events from the controller driver queue to the task loop, which answers
// the standard requests of the control endpoint from the application's descriptors and hands
// class and vendor requests to their drivers.
#include "usbd.h"

#include <cstring>

#include "dcd.h"
#include "tavo_message_queue.h"

namespace {

enum class EventType : uint8_t { BusReset, Setup, XferComplete, Suspend, Unplugged, Deferred };

// One layout serves every event type, and type decides which fields count. size is a byte count
// for XferComplete but carries the tusb_speed_t for BusReset.
struct Event {
    EventType type;
    uint8_t ep_addr;
    uint8_t setup[8];
    uint32_t size;
    void (*function)(void*);
    void* context;
};

enum Request : uint8_t {
    REQ_GET_STATUS = 0,
    REQ_CLEAR_FEATURE = 1,
    REQ_SET_FEATURE = 3,
    REQ_SET_ADDRESS = 5,
    REQ_GET_DESCRIPTOR = 6,
    REQ_GET_CONFIGURATION = 8,
    REQ_SET_CONFIGURATION = 9,
    REQ_GET_INTERFACE = 10,
    REQ_SET_INTERFACE = 11,
};
enum Recipient : uint8_t { RCPT_DEVICE = 0, RCPT_INTERFACE = 1, RCPT_ENDPOINT = 2 };
enum class Owner : uint8_t { Core, Class, Vendor };
enum class Stage : uint8_t { Idle, Data, Status };

constexpr uint32_t event_queue_size = 16;
constexpr uint8_t interfaces = 2;

// State of the one control transfer in progress. The request is kept as a copy because the one in
// handle() is a local, gone by the time the data and status stages complete.
struct Control {
    tusb_control_request_t request;
    Owner owner;
    Stage stage;
    bool answered;  // the owner started a data or status stage
};

struct Device {
    TavoMessageQueue* events;
    tusb_speed_t speed;
    uint8_t configuration;
    bool suspended;
    bool attached;
    Control control;
    // A transfer finishes in a later event, so short answers need storage that outlives the
    // function that fills them.
    uint8_t reply[2];
} device;

// Timeout 0 means the call does not wait for room in the queue, since an interrupt handler must
// not block.
void post_from_isr(const Event& event) {
    tavo_message_queue_put(device.events, &event, 0);
}

// Refuses the request towards the host. With the stage back at Idle, control_complete ignores a
// completion that still arrives for it.
void control_stall() {
    dcd_edpt_stall(0);
    device.control.stage = Stage::Idle;
}

// Acknowledges a request with a zero-length IN packet. Its completion brings control_complete to
// the Status branch, which tells the owner and returns to Idle.
bool control_status_in() {
    device.control.stage = Stage::Status;
    return dcd_edpt_xfer(tu_edpt_dir_in, nullptr, 0);
}

bool reply_byte(const tusb_control_request_t* request, uint8_t value) {
    device.reply[0] = value;
    return tud_control_xfer(0, request, device.reply, 1);
}

// GET_STATUS: not self-powered, no remote wake-up, not halted.
bool reply_status(const tusb_control_request_t* request) {
    device.reply[0] = device.reply[1] = 0;
    return tud_control_xfer(0, request, device.reply, 2);
}

// Finds the descriptor through the application's callbacks and reads its length from the
// descriptor itself. A null pointer or an unknown type returns false, which ends in a stall.
bool get_descriptor(const tusb_control_request_t* request) {
    const uint8_t type = request->wValue >> 8;
    const uint8_t index = request->wValue & 0xFF;
    const uint8_t* descriptor = nullptr;
    uint16_t length = 0;
    switch(type) {
    case TUSB_DESC_DEVICE:
        descriptor = tud_descriptor_device_cb();
        length = descriptor ? descriptor[0] : 0;
        break;
    case TUSB_DESC_DEVICE_QUALIFIER:
        descriptor = tud_descriptor_device_qualifier_cb();
        length = descriptor ? descriptor[0] : 0;
        break;
    case TUSB_DESC_CONFIGURATION:
    case TUSB_DESC_OTHER_SPEED_CONFIG:
    case TUSB_DESC_BOS:
        descriptor = type == TUSB_DESC_CONFIGURATION        ? tud_descriptor_configuration_cb(index)
                     : type == TUSB_DESC_OTHER_SPEED_CONFIG ? tud_descriptor_other_speed_configuration_cb(index)
                                                            : tud_descriptor_bos_cb();
        // These descriptors head a larger set, so the total length in bytes 2 and 3, low byte
        // first, is used instead of byte 0. Bytes 0x4B 0x00 give 75.
        length = descriptor ? static_cast<uint16_t>(descriptor[2] | (descriptor[3] << 8)) : 0;
        break;
    case TUSB_DESC_STRING: {
        const uint16_t* text = tud_descriptor_string_cb(index, request->wIndex);
        descriptor = reinterpret_cast<const uint8_t*>(text);
        // The first 16-bit unit holds the length in bytes in its low half and the type in its high
        // half: 0x0304 is a string of 4 bytes, two of header and one UTF-16 unit.
        length = text ? (text[0] & 0xFF) : 0;
        break;
    }
    default:
        break;
    }
    if(descriptor == nullptr) return false;
    return tud_control_xfer(0, request, const_cast<uint8_t*>(descriptor), length);
}

// Value 0 means unconfigured and 1 is the only real configuration. Selecting 1 again closes and
// reopens the network class, which puts it back to alternate setting 0. A larger value is refused
// before any state changes.
bool set_configuration(uint8_t value) {
    if(value > 1) return false;
    if(device.configuration != 0) ncm_close();
    device.configuration = value;
    if(value == 1) ncm_open(device.speed == TUSB_SPEED_HIGH);
    TU_LOG("USBD configuration %u\r\n", value);
    return control_status_in();
}

bool standard_device_request(const tusb_control_request_t* request) {
    switch(request->bRequest) {
    case REQ_GET_DESCRIPTOR:
        return get_descriptor(request);
    case REQ_SET_ADDRESS:
        // USB device addresses have seven bits, so 127 is the highest.
        if(request->wValue > 127) return false;
        dcd_set_address(static_cast<uint8_t>(request->wValue));
        return control_status_in();
    case REQ_SET_CONFIGURATION:
        return set_configuration(static_cast<uint8_t>(request->wValue));
    case REQ_GET_CONFIGURATION:
        return reply_byte(request, device.configuration);
    case REQ_GET_STATUS:
        return reply_status(request);
    default:
        return false;
    }
}

bool standard_interface_request(const tusb_control_request_t* request) {
    // Interfaces can be addressed only once a configuration is set. The low byte of wIndex is the
    // interface number, 0 or 1 here.
    if(device.configuration == 0 || (request->wIndex & 0xFF) >= interfaces) return false;
    const uint8_t interface = request->wIndex & 0xFF;
    switch(request->bRequest) {
    case REQ_SET_INTERFACE:
        // Interface 0 has just alternate setting 0, so selecting that is simply acknowledged. For
        // interface 1 the status stage is sent only if the network class accepted the setting;
        // otherwise false leads to a stall.
        if(interface == 0) return request->wValue == 0 && control_status_in();
        return ncm_set_interface(static_cast<uint8_t>(request->wValue)) && control_status_in();
    case REQ_GET_INTERFACE:
        return reply_byte(request, interface == 0 ? 0 : ncm_get_interface());
    case REQ_GET_STATUS:
        return reply_status(request);
    default:
        return false;
    }
}

bool standard_endpoint_request(const tusb_control_request_t* request) {
    // The address includes the direction in bit 7: 0x82 is IN endpoint 2, 0x02 is OUT endpoint 2.
    const uint8_t ep_addr = request->wIndex & 0xFF;
    switch(request->bRequest) {
    case REQ_CLEAR_FEATURE:
        // Feature 0 is the endpoint halt, the one feature handled for endpoints.
        if(request->wValue != 0) return false;
        dcd_edpt_clear_stall(ep_addr);
        return control_status_in();
    case REQ_SET_FEATURE:
        if(request->wValue != 0) return false;
        dcd_edpt_stall(ep_addr);
        return control_status_in();
    case REQ_GET_STATUS:
        return reply_status(request);
    default:
        return false;
    }
}

// Routes a setup packet by the type bits of bmRequestType; 0x21, for example, is type 1 (class)
// with recipient 1 (interface). False makes handle() stall the endpoint. The stage is reset before
// routing because a new setup packet ends the previous transfer, and the chosen handler then moves
// the stage on through tud_control_xfer or control_status_in.
bool dispatch_setup(const tusb_control_request_t* request) {
    Control& control = device.control;
    control.request = *request;
    control.stage = Stage::Idle;
    switch(request->bmRequestType_bit.type) {
    case TUSB_REQ_TYPE_STANDARD:
        control.owner = Owner::Core;
        if(request->bmRequestType_bit.recipient == RCPT_DEVICE) return standard_device_request(request);
        if(request->bmRequestType_bit.recipient == RCPT_INTERFACE) return standard_interface_request(request);
        if(request->bmRequestType_bit.recipient == RCPT_ENDPOINT) return standard_endpoint_request(request);
        return false;
    case TUSB_REQ_TYPE_CLASS:
        control.owner = Owner::Class;
        // The network class is opened by set_configuration, so its requests are refused until
        // then.
        if(device.configuration == 0 || request->bmRequestType_bit.recipient != RCPT_INTERFACE) return false;
        return ncm_control_request(CONTROL_STAGE_SETUP, request);
    case TUSB_REQ_TYPE_VENDOR:
        control.owner = Owner::Vendor;
        return tud_vendor_control_xfer_cb(0, CONTROL_STAGE_SETUP, request);
    default:
        return false;
    }
}

// Tells the owner of the stored request about a later stage. Core requests need no follow-up and
// fall through both tests.
void owner_stage(uint8_t stage) {
    const Control& control = device.control;
    if(control.owner == Owner::Vendor) tud_vendor_control_xfer_cb(0, stage, &control.request);
    if(control.owner == Owner::Class) ncm_control_request(stage, &control.request);
}

// The control endpoint: data stage done, then the status stage the other way.
void control_complete(uint8_t ep_addr) {
    Control& control = device.control;
    if(control.stage == Stage::Data) {
        // The owner runs before the status stage starts, because for OUT requests the received
        // bytes are now in its buffer. SET_NTB_INPUT_SIZE, for example, takes over its size here.
        owner_stage(CONTROL_STAGE_DATA);
        control.stage = Stage::Status;
        const bool in = control.request.bmRequestType_bit.direction != 0;
        // Status runs against the data direction: after IN data the host sends an empty OUT
        // packet, after OUT data the device sends an empty IN packet.
        dcd_edpt_xfer(in ? 0x00 : tu_edpt_dir_in, nullptr, 0);
    } else if(control.stage == Stage::Status) {
        (void)ep_addr;
        owner_stage(CONTROL_STAGE_ACK);
        control.stage = Stage::Idle;
    }
}

// Runs in the thread that calls tud_task_ext, one event at a time, so the class functions reached
// from here do not overlap each other.
void handle(const Event& event) {
    switch(event.type) {
    case EventType::BusReset:
        // A reset returns the device to the unconfigured state, and the host has to enumerate it
        // again. The network class is closed first, while configuration still tells whether it was
        // open.
        if(device.configuration != 0) ncm_close();
        device.configuration = 0;
        device.suspended = false;
        device.attached = true;
        device.speed = static_cast<tusb_speed_t>(event.size);
        device.control.stage = Stage::Idle;
        TU_LOG("USBD bus reset, %s speed\r\n", device.speed == TUSB_SPEED_HIGH ? "high" : "full");
        break;
    case EventType::Setup: {
        // A setup packet shows that the bus is active again, so it ends the suspended state just
        // as a reset does.
        device.suspended = false;
        tusb_control_request_t request;
        // The packed request struct has the same 8-byte layout as the raw packet, and copying
        // avoids reading the byte array through another type.
        memcpy(&request, event.setup, sizeof(request));
        if(!dispatch_setup(&request)) {
            TU_LOG("USBD stall request %02X %02X\r\n", request.bmRequestType, request.bRequest);
            control_stall();
        }
        break;
    }
    case EventType::XferComplete:
        // The number leaves out the direction, so 0x00 and 0x80 both belong to the control
        // endpoint. The rest go to the network class.
        if(tu_edpt_number(event.ep_addr) == 0) {
            control_complete(event.ep_addr);
        } else {
            ncm_xfer_complete(event.ep_addr, event.size);
        }
        break;
    case EventType::Suspend:
        if(device.configuration != 0) device.suspended = true;
        TU_LOG("USBD suspend\r\n");
        break;
    case EventType::Unplugged:
        if(device.configuration != 0) ncm_close();
        device.configuration = 0;
        device.attached = false;
        TU_LOG("USBD unplugged\r\n");
        break;
    case EventType::Deferred:
        event.function(event.context);
        break;
    }
}

}  // namespace

// Moves work into the task loop, as tud_network_xmit does to start its transfer. It waits without
// limit for a free queue slot, so an interrupt handler must not call it. The context must stay
// valid until the function has run.
void usbd_defer(void (*function)(void* context), void* context) {
    Event event{};
    event.type = EventType::Deferred;
    event.function = function;
    event.context = context;
    tavo_message_queue_put(device.events, &event, TavoWaitForever);
}

void usbd_event_bus_reset(tusb_speed_t speed) {
    Event event{};
    event.type = EventType::BusReset;
    event.size = speed;
    post_from_isr(event);
}

// Only stores the raw packet; decoding and answering wait for handle() in the task loop.
void usbd_event_setup(const uint8_t setup[8]) {
    Event event{};
    event.type = EventType::Setup;
    memcpy(event.setup, setup, sizeof(event.setup));
    post_from_isr(event);
}

void usbd_event_xfer_complete(uint8_t ep_addr, uint32_t size) {
    Event event{};
    event.type = EventType::XferComplete;
    event.ep_addr = ep_addr;
    event.size = size;
    post_from_isr(event);
}

void usbd_event_suspend(void) {
    Event event{};
    event.type = EventType::Suspend;
    post_from_isr(event);
}

void usbd_event_unplugged(void) {
    Event event{};
    event.type = EventType::Unplugged;
    post_from_isr(event);
}

extern "C" {

bool tusb_rhport_init(uint8_t rhport, const tusb_rhport_init_t* init) {
    if(rhport != 0 || init == nullptr || init->role != TUSB_ROLE_DEVICE) return false;
    // The queue must exist before dcd_init starts the controller, whose events are posted to it. A
    // repeated call keeps the existing queue.
    if(device.events == nullptr) device.events = tavo_message_queue_alloc(event_queue_size, sizeof(Event));
    dcd_init(init->speed);
    return true;
}

void tusb_int_handler(uint8_t rhport, bool) {
    if(rhport == 0) dcd_int_handler();
}

// Waits for the first event only, then drains the queue without waiting, including events that
// arrive during handling. A timeout returns with nothing done.
void tud_task_ext(uint32_t timeout_ms, bool) {
    Event event;
    const uint32_t wait = timeout_ms == UINT32_MAX ? TavoWaitForever : timeout_ms;
    if(tavo_message_queue_get(device.events, &event, wait) != TavoStatusOk) return;
    do {
        handle(event);
    } while(tavo_message_queue_get(device.events, &event, 0) == TavoStatusOk);
}

bool tud_mounted(void) {
    // attached is set by a bus reset, not by the cable alone.
    return device.attached && device.configuration != 0;
}

bool tud_suspended(void) {
    return device.suspended;
}

// Holds the speed reported with the latest bus reset; before the first one it reads as
// TUSB_SPEED_FULL, which is 0.
tusb_speed_t tud_speed_get(void) {
    return device.speed;
}

// Starts the data stage, or the status stage directly if there is nothing to transfer. The size is
// capped by what the host asked for: with 75 bytes offered and wLength 9, 9 are sent. The buffer
// is used after this returns, so it must stay valid until the transfer completes; for an OUT
// request it is where the host's data lands.
bool tud_control_xfer(uint8_t, const tusb_control_request_t* request, void* buffer, uint16_t len) {
    const uint16_t size = len < request->wLength ? len : request->wLength;
    device.control.answered = true;
    if(size == 0) return control_status_in();
    device.control.stage = Stage::Data;
    const bool in = request->bmRequestType_bit.direction != 0;
    return dcd_edpt_xfer(in ? tu_edpt_dir_in : 0x00, static_cast<uint8_t*>(buffer), size);
}

}  // extern "C"
