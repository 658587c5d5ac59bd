// The host end of the USB cable on the OTG_HS model: bus states and the transactions a host
// controller makes, one packet each. Host code; runs on the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace sim::mcu {

enum class UsbHandshake { Ack, Nak, Stall, Timeout };

// Cable plugged in or out (VBUS and the lines). Unplugging ends the session for the device.
void usb_host_attach(bool attached);
// Whether the device pulls up its line: clock on, out of reset, PHY on, not soft-disconnected.
bool usb_device_connected();
// A bus reset; the device then sees the enumeration done at the speed both ends support.
void usb_bus_reset(bool host_high_speed);
// The speed of the last reset: true for high speed.
bool usb_bus_high_speed();
void usb_bus_suspend();

// One transaction to the device at address `addr`. SETUP is always taken by an addressed
// device; OUT and IN are answered as the endpoint stands.
UsbHandshake usb_setup(uint8_t addr, const uint8_t setup[8]);
UsbHandshake usb_out(uint8_t addr, uint8_t ep, const uint8_t* data, size_t size);
UsbHandshake usb_in(uint8_t addr, uint8_t ep, std::vector<uint8_t>& data);

// Runs (as a model event) after the device side changed: connection, an endpoint enabled or
// stalled, its FIFO filled. The host retries what it waits for then, instead of polling.
void usb_set_listener(std::function<void()> on_change);

}  // namespace sim::mcu
