// The USB network's PC side on libslirp: the PC's user-mode stack takes the first lease's
// address, so connections forwarded from 127.0.0.1 reach the device as from the PC that holds
// it. Restricted: the device reaches nothing beyond the PC. All slirp calls run on one host
// thread; frames cross to the core with post_input.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <slirp/libslirp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/host/peer_connections.hpp"
#include "sim/host/slirp_forward.hpp"
#include "sim/host/slirp_poll.hpp"
#include "usb_backends.hpp"

namespace sim::host {
namespace {

constexpr int kPollMaxMs = 10;
constexpr size_t kQueueMax = 256;
// How long the clock follows the host after a frame of the device's: the PC's answers to it
// come from host code on host timers (delayed ACKs, a closing connection's last segments).
constexpr int64_t kAnswerNs = 1'000'000'000;

struct Timer {
    SlirpTimerCb cb;
    void* opaque;
    int64_t expire = -1;
};

struct SlirpBackend {
    Slirp* slirp = nullptr;
    std::mutex mutex;
    std::deque<Bytes> to_slirp;
    std::vector<Timer*> timers;
    std::vector<pollfd> fds;
    int wake = -1;
    std::function<void(const Bytes&)> deliver;
    PeerConnections peers;
    size_t unanswered = 0;  // the device's frames slirp has not taken yet
    int64_t answers_until_ns = 0;
    bool flow_open = false;
    std::vector<pollfd> listeners;  // the forwarded ports', set before the core runs
    // slirp's thread is taking a peer in from a forwarded port: from the poll that found it
    // until its SYN to the device has opened the flow.
    std::atomic<bool> taking_in{false};
};

// Its thread polls until the process ends, so it is never destroyed: a static destructor would
// free what that thread still uses.
SlirpBackend& g = *new SlirpBackend;

int64_t host_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Simulated time follows the host while a peer's connection through a forwarded port is open, so
// the peer sees sane time-outs. Besides, the PC answers the device's frames (ARP, a ping, the
// last segments of a closed connection) in host code, in host time: the clock follows until
// slirp has taken each one and a short while after, so an answer arrives as soon after it as the
// host made it, not after a leap to the device's next time-out. Under g.mutex.
void update_flow() {
    const bool wanted = g.peers.active() || g.unanswered > 0 || host_ns() < g.answers_until_ns;
    if (wanted == g.flow_open) return;
    g.flow_open = wanted;
    if (wanted) {
        sim_clock_flow_open();
    } else {
        sim_clock_flow_close();
    }
}

// A peer's connection the host has completed on a forwarded port, which slirp's thread has not
// passed on to the device yet (on a loaded host it may run late): until it has, the clock must not
// leap ahead of the peer. Once slirp has accepted it the port no longer shows it, so the thread
// says it is taking one in until its SYN is out. Core thread only.
bool peer_waits_on_a_forwarded_port() {
    return g.taking_in.load(std::memory_order_acquire) || poll(g.listeners.data(), g.listeners.size(), 0) > 0;
}

bool is_listener(int fd) {
    return std::any_of(g.listeners.begin(), g.listeners.end(), [fd](const pollfd& l) { return l.fd == fd; });
}

// Whether this round's poll found a peer on a forwarded port, which slirp accepts in this round.
bool peer_found() {
    return std::any_of(g.fds.begin(), g.fds.end(),
                       [](const pollfd& p) { return (p.revents & POLLIN) && is_listener(p.fd); });
}

// Under g.mutex (slirp's calls all run under it).
ssize_t send_packet(const void* buf, size_t len, void*) {
    Bytes frame(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + len);
    g.peers.to_device(frame.data(), frame.size(), host_ns());
    update_flow();  // before the device can take the frame
    sim::post_input([frame = std::move(frame)] { g.deliver(frame); });
    return ssize_t(len);
}

void guest_error(const char* msg, void*) { fprintf(stderr, "usb slirp: %s\n", msg); }
int64_t clock_get_ns(void*) { return host_ns(); }
void* timer_new(SlirpTimerCb cb, void* cb_opaque, void*) {
    auto* timer = new Timer{cb, cb_opaque};
    g.timers.push_back(timer);
    return timer;
}
void timer_free(void* timer, void*) {
    std::erase(g.timers, static_cast<Timer*>(timer));
    delete static_cast<Timer*>(timer);
}
void timer_mod(void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire = expire_ms * 1000000; }
void register_poll_fd(int, void*) {}
void unregister_poll_fd(int, void*) {}
void notify(void*) {
    const uint64_t one = 1;
    (void)!write(g.wake, &one, sizeof(one));
}

int add_poll(int fd, int events, void*) {
    g.fds.push_back({fd, slirp_events_to_poll(events), 0});
    return int(g.fds.size() - 1);
}

int get_revents(int idx, void*) { return poll_revents_to_slirp(g.fds[size_t(idx)].revents); }

void run() {
    mark_host_thread();
    for (;;) {
        std::unique_lock lock(g.mutex);
        while (!g.to_slirp.empty()) {
            const Bytes frame = std::move(g.to_slirp.front());
            g.to_slirp.pop_front();
            g.peers.from_device(frame.data(), frame.size(), host_ns());
            slirp_input(g.slirp, frame.data(), int(frame.size()));
            g.unanswered--;
            g.answers_until_ns = host_ns() + kAnswerNs;
        }
        const int64_t now = host_ns();
        g.peers.expire(now);
        update_flow();
        for (Timer* timer : std::vector<Timer*>(g.timers)) {
            if (timer->expire >= 0 && timer->expire <= now) {
                timer->expire = -1;
                timer->cb(timer->opaque);
            }
        }
        uint32_t timeout = kPollMaxMs;
        g.fds.clear();
        g.fds.push_back({g.wake, POLLIN, 0});
        slirp_pollfds_fill(g.slirp, &timeout, add_poll, nullptr);
        lock.unlock();
        const int ready = poll(g.fds.data(), g.fds.size(), int(std::min<uint32_t>(timeout, kPollMaxMs)));
        if (ready > 0 && peer_found()) g.taking_in.store(true, std::memory_order_release);
        lock.lock();
        if (g.fds[0].revents & POLLIN) {
            uint64_t count;
            (void)!read(g.wake, &count, sizeof(count));
        }
        slirp_pollfds_poll(g.slirp, ready < 0, get_revents, nullptr);
        g.taking_in.store(false, std::memory_order_release);
    }
}

in_addr ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

}  // namespace

bool usb_slirp_start(const UsbNetworkOptions& options, std::function<void(const Bytes&)> deliver,
                     UsbBackendPort* port, std::string* error) {
    static const SlirpCb callbacks = {
        .send_packet = send_packet,
        .guest_error = guest_error,
        .clock_get_ns = clock_get_ns,
        .timer_new = timer_new,
        .timer_free = timer_free,
        .timer_mod = timer_mod,
        .register_poll_fd = register_poll_fd,
        .unregister_poll_fd = unregister_poll_fd,
        .notify = notify,
        .init_completed = nullptr,
        .timer_new_opaque = nullptr,
    };
    SlirpConfig config{};
    config.version = 4;
    config.restricted = 1;
    config.in_enabled = true;
    config.vnetwork = ip("10.0.4.0");
    config.vnetmask = ip("255.255.255.0");
    config.vhost = ip("10.0.4.21");  // the first lease
    config.vdhcp_start = ip("10.0.4.22");
    config.vnameserver = ip("10.0.4.21");
    config.if_mtu = 1500;
    config.if_mru = 1500;
    config.disable_host_loopback = true;
    config.disable_dns = true;
    config.disable_dhcp = true;
    g.deliver = std::move(deliver);
    g.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g.slirp = slirp_new(&config, &callbacks, nullptr);
    if (g.slirp == nullptr || g.wake < 0) {
        *error = "--usb slirp: cannot start libslirp";
        return false;
    }
    for (const auto& [host, device] : options.forwards) {
        const int listener = forward_port(g.slirp, host, ip("10.0.4.20"), device);
        if (listener < 0) {
            *error = "--usb-forward: cannot listen on 127.0.0.1:" + std::to_string(host);
            return false;
        }
        g.listeners.push_back({listener, POLLIN, 0});
    }
    sim_clock_set_peer_probe(peer_waits_on_a_forwarded_port);
    port->send = [](const Bytes& frame) {
        std::lock_guard lock(g.mutex);
        if (g.to_slirp.size() >= kQueueMax) return;
        g.to_slirp.push_back(frame);
        g.unanswered++;
        update_flow();
        notify(nullptr);
    };
    std::thread(run).detach();
    return true;
}

}  // namespace sim::host
