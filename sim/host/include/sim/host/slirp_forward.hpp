// A port on the host's 127.0.0.1 forwarded by libslirp to a port of the device, for the
// simulator's slirp back-ends. Header only: the coprocessor model is a process of its own and
// links nothing of the simulator.
//
// libslirp listens with a backlog of one, and slirp completes a peer's connection on the host
// before the device has seen it. Under host load a second peer connecting meanwhile loses its
// SYN and tries again only after 1, 3, 7, 15 s of its own back-off: a wait no network between a
// PC and the device would add. The forwarded listener takes a deeper backlog, so that what waits
// for the device waits there, under the device's own rules.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <slirp/libslirp.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>

namespace sim::host {

constexpr int kForwardBacklog = 128;

// Listens again, with the deeper backlog, on the host's listening TCP socket bound to
// 127.0.0.1:`port` (Linux lets a listening socket change its backlog so): its descriptor, or -1.
inline int deepen_listen_backlog(uint16_t port) {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return -1;
    int found = -1;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        int listening = 0;
        socklen_t size = sizeof(listening);
        sockaddr_in address{};
        socklen_t address_size = sizeof(address);
        if (getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
        if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&address), &address_size) != 0) continue;
        if (address.sin_family != AF_INET || ntohs(address.sin_port) != port ||
            address.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            continue;
        }
        if (listen(int(fd), kForwardBacklog) == 0) found = int(fd);
        break;
    }
    closedir(fds);
    return found;
}

// 127.0.0.1:`host_port` forwarded to `device`:`device_port`: the host's listening descriptor
// (slirp's: only to be polled), or -1 when it cannot listen there.
inline int forward_port(Slirp* slirp, uint16_t host_port, in_addr device, uint16_t device_port) {
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    if (slirp_add_hostfwd(slirp, 0, loopback, host_port, device, device_port) < 0) return -1;
    return deepen_listen_backlog(host_port);
}

}  // namespace sim::host
