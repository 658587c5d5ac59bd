// The service "USBSrv": starts the USB network, runs the USB device stack, and answers the
// descriptor and vendor requests of the host.
#include "usb_srv.h"

#include <cstdarg>
#include <cstring>

#include "tavo_hal_usb.h"
#include "tavo_log.h"
#include "tavo_string.h"
#include "tavo_thread.h"
#include "tusb.h"
#include "usb_descriptors.h"
#include "usb_network.h"

namespace {

// Runs the USB device stack on one thread and supplies the callbacks through which it fetches
// descriptors. usb_srv brings up the network and the controller, then stays in the TinyUSB task
// loop, from which the callbacks are called. Replies built at run time live in the static buffers
// here, because TinyUSB still reads them after the callback has returned. One string unit holds
// the descriptor's length and type, leaving 32 for characters.
constexpr size_t string_units = 33;
uint16_t string_buffer[string_units];
// A 32-character host name with ".local" and the 3-byte descriptor header takes 41 bytes.
uint8_t url_buffer[64];
uint8_t other_speed_buffer[USB_SRV_CONFIGURATION_SIZE];

void usb_srv_isr(void*) {
    tusb_int_handler(0, true);
}

}  // namespace

extern "C" {

int32_t usb_srv(void*) {
    // Comes before the stack starts, so the MAC address and host name are set when the host first
    // asks for descriptors.
    usb_network_init();
    tavo_hal_usb_set_irq(usb_srv_isr, nullptr);
    const tusb_rhport_init_t init = {.role = TUSB_ROLE_DEVICE, .speed = TUSB_SPEED_AUTO};
    tusb_rhport_init(0, &init);
    tavo_thread_set_current_priority(TavoThreadPriorityHigh);
    for(;;) tud_task_ext(UINT32_MAX, false);
}

const uint8_t* tud_descriptor_device_cb(void) {
    return usb_srv_device_descriptor;
}

const uint8_t* tud_descriptor_device_qualifier_cb(void) {
    return usb_srv_qualifier_descriptor;
}

const uint8_t* tud_descriptor_configuration_cb(uint8_t index) {
    if(index != 0) return nullptr;
    return usb_srv_configuration(tud_speed_get() == TUSB_SPEED_HIGH);
}

// The other speed's set, under the other-speed descriptor type.
const uint8_t* tud_descriptor_other_speed_configuration_cb(uint8_t index) {
    if(index != 0) return nullptr;
    // Copied because the type byte is about to change and the original set is const. At high speed
    // this picks the full-speed set, and the reverse.
    memcpy(other_speed_buffer, usb_srv_configuration(tud_speed_get() != TUSB_SPEED_HIGH), sizeof(other_speed_buffer));
    other_speed_buffer[1] = TUSB_DESC_OTHER_SPEED_CONFIG;
    return other_speed_buffer;
}

const uint16_t* tud_descriptor_string_cb(uint8_t index, uint16_t) {
    return usb_srv_string_descriptor(index, string_buffer, string_units) ? string_buffer : nullptr;
}

const uint8_t* tud_descriptor_bos_cb(void) {
    return usb_srv_bos_descriptor;
}

// TinyUSB calls this for every stage of a control transfer. The reply is queued at the set-up
// stage, later stages are just accepted, and false stalls the request.
bool tud_vendor_control_xfer_cb(uint8_t rhport, uint8_t stage, const tusb_control_request_t* request) {
    if(stage != CONTROL_STAGE_SETUP) return true;
    if(request->bmRequestType_bit.type != TUSB_REQ_TYPE_VENDOR) return false;
    switch(request->bRequest) {
    case USB_SRV_VENDOR_REQUEST_WEBUSB: {
        const size_t size = usb_srv_url_descriptor(url_buffer, sizeof(url_buffer));
        return size != 0 && tud_control_xfer(rhport, request, url_buffer, static_cast<uint16_t>(size));
    }
    case USB_SRV_VENDOR_REQUEST_MS_OS_20:
        if(request->wIndex != USB_SRV_MS_OS_20_DESCRIPTOR_INDEX) return false;
        return tud_control_xfer(rhport, request, const_cast<uint8_t*>(usb_srv_ms_os_20_set()),
                                USB_SRV_MS_OS_20_SET_SIZE);
    default:
        return false;
    }
}

// The stack prints its lines in pieces; each whole line becomes one log line.
int usb_srv_debug_printf(const char* format, ...) {
    // Allocated on the first call and kept: "abc" followed by "def\n" logs "abcdef" once, and
    // blank lines are dropped.
    static TavoString* pending = tavo_string_alloc();
    va_list args;
    va_start(args, format);
    const int size = tavo_string_cat_vprintf(pending, format, args);
    va_end(args);
    if(tavo_string_search_char(pending, '\n', 0) != TAVO_STRING_FAILURE) {
        tavo_string_trim(pending, "\r\n");
        if(!tavo_string_empty(pending)) TAVO_LOG_D("tUSB", "%s", tavo_string_get_cstr(pending));
        tavo_string_reset(pending);
    }
    return size;
}

}  // extern "C"
