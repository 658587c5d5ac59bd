// libslirp's poll events and poll(2)'s, for the simulator's slirp back-ends (the USB host PC's
// network and the coprocessor model's access point). Header only: the model is a process of
// its own and links nothing of the simulator.
#pragma once

#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace sim::host {

inline short slirp_events_to_poll(int events) {
    short flags = 0;
    if (events & SLIRP_POLL_IN) flags |= POLLIN;
    if (events & SLIRP_POLL_OUT) flags |= POLLOUT;
    if (events & SLIRP_POLL_PRI) flags |= POLLPRI;
    return flags;
}

inline int poll_revents_to_slirp(short revents) {
    int events = 0;
    if (revents & POLLIN) events |= SLIRP_POLL_IN;
    if (revents & POLLOUT) events |= SLIRP_POLL_OUT;
    if (revents & POLLPRI) events |= SLIRP_POLL_PRI;
    if (revents & POLLERR) events |= SLIRP_POLL_ERR;
    if (revents & POLLHUP) events |= SLIRP_POLL_HUP;
    return events;
}

// Whether a real outside peer is active on a slirp network: a connection through a forwarded
// port is open, or one is waiting to be accepted. Simulated time follows the host only then; the
// network's answers to the device's own traffic never make it. Fed with the descriptors slirp
// polls: listening ones by their index, connected ones kept until the host side has closed
// (slirp leaves a connection it has nothing to do for out of the poll).
class OutsidePeers {
public:
    // After slirp_pollfds_fill: `fds` from index `first` on are slirp's.
    void filled(const std::vector<pollfd>& fds, size_t first) {
        listeners_.clear();
        for (size_t i = first; i < fds.size(); i++) {
            int accepting = 0;
            socklen_t size = sizeof accepting;
            Peer peer{fds[i].fd, {}};
            if (getsockopt(peer.fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 && accepting) {
                listeners_.push_back(i);
            } else if (peer_of(peer.fd, &peer.address) && std::find(peers_.begin(), peers_.end(), peer) == peers_.end()) {
                peers_.push_back(peer);
            }
        }
        // A number slirp closed may be taken by another of the process's sockets: the peer's
        // address tells them apart.
        std::erase_if(peers_, [](const Peer& known) {
            sockaddr_storage now{};
            return !peer_of(known.fd, &now) || !same(now, known.address);
        });
        accepting_ = false;
    }
    // After poll(2), before slirp_pollfds_poll accepts.
    void polled(const std::vector<pollfd>& fds) {
        for (size_t i : listeners_) {
            if (i < fds.size() && (fds[i].revents & POLLIN)) accepting_ = true;
        }
    }
    bool active() const { return accepting_ || !peers_.empty(); }

private:
    struct Peer {
        int fd;
        sockaddr_storage address;
        bool operator==(const Peer& other) const { return fd == other.fd && same(address, other.address); }
    };

    static bool peer_of(int fd, sockaddr_storage* address) {
        socklen_t size = sizeof *address;
        return getpeername(fd, reinterpret_cast<sockaddr*>(address), &size) == 0 && address->ss_family != AF_UNIX;
    }
    static bool same(const sockaddr_storage& a, const sockaddr_storage& b) {
        return std::equal(reinterpret_cast<const char*>(&a), reinterpret_cast<const char*>(&a + 1),
                          reinterpret_cast<const char*>(&b));
    }

    std::vector<size_t> listeners_;
    std::vector<Peer> peers_;
    bool accepting_ = false;
};

}  // namespace sim::host
