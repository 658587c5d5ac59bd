// The coprocessor's Wi-Fi station: the request/response records of the Wi-Fi channel, the
// states Deinit/Down/Up, a table of access points (from a JSON file, or a default set), delays
// before each answer, and the Ethernet frames of the data channel. One access point leads into
// libslirp: slirp's DHCP gives the device its address and 127.0.0.1 ports are forwarded to it.
// Everything runs on the model process's one thread.
#pragma once

#include <poll.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sim/host/peer_connections.hpp"

struct Slirp;

namespace sim::radio {

inline constexpr uint8_t kChannelWifi = 1;
inline constexpr uint8_t kChannelWifiData = 2;

struct AccessPoint {
    std::string ssid;
    uint8_t security = 0;  // the firmware's WifiSecurityMode
    std::string passphrase;
    uint8_t rssi = 0;
    bool network = false;  // leads into slirp
};

struct WifiOptions {
    std::string config;                                // JSON file; empty: the default set
    std::vector<std::pair<uint16_t, uint16_t>> forwards;  // 127.0.0.1 port -> the device's port
};

// Parses "HOST:DEVICE,..." into `forwards`; false for anything else.
bool wifi_parse_forwards(const std::string& text, std::vector<std::pair<uint16_t, uint16_t>>* forwards);

class WifiStation {
public:
    ~WifiStation() { capture_stop(); }
    struct Chip {
        std::function<void(uint8_t channel, const std::vector<uint8_t>& data)> send;
        std::function<void(uint64_t delay_ns, std::function<void()> work)> after;
        std::function<void()> wake;  // network frames wait while no exchange runs
        std::function<uint64_t()> now_ns;  // the simulated time, for the capture
    };

    // False with a reason when the access points or the forwards cannot be set up.
    bool start(const WifiOptions& options, Chip chip, std::string* error);
    void set_mac(const std::vector<uint8_t>& mac);
    void frame(uint8_t channel, const uint8_t* data, size_t size);
    // The chip's reset: radio off, pending answers gone.
    void reset();
    // Sends what the network produced meanwhile (inside an exchange).
    void flush();
    std::string control(const std::vector<std::string>& words);
    // Closes the network's sockets, the forwarded ports' listeners among them, at once: a model
    // that ends frees its ports before it tells anyone it is gone.
    void stop_network();

    // The model's poll loop: slirp adds its sockets to `fds`, then handles what the poll found
    // (`failed`: the poll itself failed).
    void poll_fill(std::vector<pollfd>* fds, int* timeout_ms);
    void poll_done(const std::vector<pollfd>& fds, bool failed);
    // In each exchange, before its frames go: slirp's timers due at the model's time.
    void run_network_timers();
    // A real outside peer holds a connection through a forwarded port.
    bool peer_active() const { return peers_.active(); }
    uint64_t network_now_ns();

    // slirp's callbacks
    void network_output(const uint8_t* frame, size_t size);

private:
    enum class Fault { None, WrongSize, BadCount };

    void request(const uint8_t* data, size_t size);
    void schedule_next();
    std::vector<uint8_t> answer(uint8_t type, const uint8_t* request);
    void respond(uint8_t type, std::vector<uint8_t> response);
    const AccessPoint* find(const std::string& ssid) const;
    bool load_config(const std::string& path, std::string* error);
    bool start_network(const WifiOptions& options, std::string* error);
    bool network_up() const;
    bool sink_takes(const uint8_t* frame, size_t size);
    bool capture_start(const std::string& path);
    void capture_stop();
    void capture(const uint8_t* frame, size_t size);
    void tick_at(uint64_t at_ns);

    Chip chip_;
    std::vector<AccessPoint> access_points_;
    std::map<std::string, uint32_t> delays_ms_;
    std::vector<uint8_t> mac_;
    Slirp* slirp_ = nullptr;
    std::deque<std::vector<uint8_t>> from_network_;
    bool in_exchange_ = false;
    sim::host::PeerConnections peers_;
    uint64_t network_ns_ = 0;        // the model's time as slirp last saw it
    uint64_t tick_ns_ = UINT64_MAX;  // when slirp's timers run next, UINT64_MAX: not asked
    uint64_t settle_until_ns_ = 0;   // slirp's timers go on until then after the last peer

    // Tester's settings, kept across the chip's resets.
    bool silent_ = false;
    Fault fault_ = Fault::None;
    std::vector<std::string> log_;
    unsigned frames_in_ = 0;
    unsigned frames_out_ = 0;
    unsigned sink_frames_ = 0;
    int capture_fd_ = -1;

    // The radio's state, cleared by a reset.
    uint8_t state_ = 0;
    std::vector<uint8_t> connection_;  // the Connect request that made the state Up
    const AccessPoint* joined_ = nullptr;
    std::deque<std::vector<uint8_t>> queue_;  // requests in order, the first one being answered
    uint64_t generation_ = 0;                 // answers scheduled before a reset are dropped
};

}  // namespace sim::radio
