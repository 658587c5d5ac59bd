// libslirp's poll events and poll(2)'s, for the simulator's slirp back-ends (the USB host PC's
// network and the coprocessor model's access point). Header only: the model is a process of
// its own and links nothing of the simulator.
#pragma once

#include <poll.h>
#include <slirp/libslirp.h>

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

}  // namespace sim::host
