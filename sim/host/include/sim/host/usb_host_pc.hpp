// The PC at the other end of the USB cable: it enumerates the device through its control
// requests as a host does, checks every descriptor, then carries Ethernet frames in NCM
// transfer blocks between the device and a back-end. Host code; runs on the core.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::host {

using Bytes = std::vector<uint8_t>;

// Where the PC's side of the USB network goes: frames from the device arrive through
// `to_network`; the back-end hands frames for the device to usb_host_pc_send_frame.
struct UsbBackend {
    std::function<void(const Bytes& frame)> to_network;
    // The cable's power side: a PC's port supplies VBUS whenever the cable is in (the board's
    // supply model takes it; the device's port detects its session by it).
    std::function<void(bool plugged)> vbus;
};

// One step of the enumeration as the PC saw it: the request's name and the bytes answered
// (empty with `stalled` when the device stalled it).
struct UsbEnumerationStep {
    std::string name;
    Bytes data;
    bool stalled;
};

// Starts the PC with a back-end; plugs the cable in when `plugged`.
void usb_host_pc_start(UsbBackend backend, bool plugged);
void usb_host_pc_plug(bool plugged);
bool usb_host_pc_plugged();
// True once the device is enumerated and its network interface is up.
bool usb_host_pc_ready();
// What went wrong in the enumeration ("" when nothing did).
const std::string& usb_host_pc_error();
const std::vector<UsbEnumerationStep>& usb_host_pc_enumeration();
// The host side's MAC address as the device's string descriptor gave it.
const Bytes& usb_host_pc_device_mac();
// Queues a frame to the device (dropped while the link is not up or the queue is full).
void usb_host_pc_send_frame(const Bytes& frame);
// Queues a whole transfer block as it is, for tests of the device's checks.
void usb_host_pc_send_block(const Bytes& block);

}  // namespace sim::host
