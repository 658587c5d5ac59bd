// The device controller driver under the device core: the OTG_HS controller in slave mode.
#pragma once

#include <cstdint>

#include "tusb.h"

// Controller set-up for the given speed (TUSB_SPEED_AUTO: high speed when the host offers it);
// connects to the bus.
void dcd_init(tusb_speed_t speed);
void dcd_int_handler(void);
void dcd_set_address(uint8_t address);
bool dcd_edpt_open(uint8_t ep_addr, uint8_t type, uint16_t max_packet);
void dcd_edpt_close_all(void);
// Starts a transfer of size bytes from or into buffer, which stays the caller's until the
// transfer completes. An OUT transfer ends at a short packet or when the buffer is full.
bool dcd_edpt_xfer(uint8_t ep_addr, uint8_t* buffer, uint16_t size);
void dcd_edpt_stall(uint8_t ep_addr);
void dcd_edpt_clear_stall(uint8_t ep_addr);
bool dcd_edpt_busy(uint8_t ep_addr);

// Events the driver reports from the interrupt handler.
void usbd_event_bus_reset(tusb_speed_t speed);
void usbd_event_setup(const uint8_t setup[8]);
void usbd_event_xfer_complete(uint8_t ep_addr, uint32_t size);
void usbd_event_suspend(void);
void usbd_event_unplugged(void);

constexpr uint8_t tu_edpt_dir_in = 0x80;
inline uint8_t tu_edpt_number(uint8_t ep_addr) {
    return ep_addr & 0x7F;
}
inline bool tu_edpt_is_in(uint8_t ep_addr) {
    return (ep_addr & tu_edpt_dir_in) != 0;
}
