// Socket seam, chosen at build time. The host side serves host tools and our own tests; the
// lwIP side (MG_SOCKETS_LWIP) is what the firmware uses, because a host socket call would block
// the simulated core. lwipopts.h keeps LWIP_COMPAT_SOCKETS at 0 (we call the lwip_ names),
// LWIP_SOCKET_POLL on, LWIP_NETIF_LOOPBACK on for the wake-up pair, and room for its two UDP
// sockets.
#pragma once

#include <errno.h>
#include <stddef.h>

#if defined(MG_SOCKETS_LWIP)
#include "lwip/sockets.h"

#define MG_SOCK_IP6 LWIP_IPV6

namespace mgsock {
// Accepted connections at once; further peers wait in the listener's backlog. lwIP's socket
// table must never run out (the stack fails hard when it does): the rest is kept for the
// listener, the wake-up pair and the firmware's other sockets.
constexpr size_t kMaxAccepted = MEMP_NUM_NETCONN > 6 ? MEMP_NUM_NETCONN - 6 : 1;  // its table size
using pollfd_t = struct pollfd;
using socklen = socklen_t;
inline int socket_open(int domain, int type) { return lwip_socket(domain, type, 0); }
inline int socket_close(int fd) { return lwip_close(fd); }
inline int socket_bind(int fd, const struct sockaddr* a, socklen n) { return lwip_bind(fd, a, n); }
inline int socket_listen(int fd, int backlog) { return lwip_listen(fd, backlog); }
inline int socket_accept(int fd, struct sockaddr* a, socklen* n) { return lwip_accept(fd, a, n); }
inline int socket_connect(int fd, const struct sockaddr* a, socklen n) {
  return lwip_connect(fd, a, n);
}
inline long socket_recv(int fd, void* buf, size_t len) { return lwip_recv(fd, buf, len, 0); }
inline long socket_send(int fd, const void* buf, size_t len) {
  return lwip_send(fd, buf, len, MSG_DONTWAIT);
}
inline int socket_shutdown_write(int fd) { return lwip_shutdown(fd, SHUT_WR); }
inline int socket_name(int fd, struct sockaddr* a, socklen* n) { return lwip_getsockname(fd, a, n); }
inline int socket_peer(int fd, struct sockaddr* a, socklen* n) { return lwip_getpeername(fd, a, n); }
inline int socket_reuse(int fd) {
  int on = 1;
  return lwip_setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}
inline int socket_nonblock(int fd) {
  return lwip_fcntl(fd, F_SETFL, lwip_fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
}
inline int socket_poll(pollfd_t* fds, size_t n, int ms) {
  return lwip_poll(fds, static_cast<nfds_t>(n), ms);
}
inline int socket_errno() { return errno; }
}  // namespace mgsock

#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#define MG_SOCK_IP6 1

namespace mgsock {
constexpr size_t kMaxAccepted = 1024;
using pollfd_t = struct pollfd;
using socklen = socklen_t;
inline int socket_open(int domain, int type) {
  return ::socket(domain, type | SOCK_CLOEXEC, 0);
}
inline int socket_close(int fd) { return ::close(fd); }
inline int socket_bind(int fd, const struct sockaddr* a, socklen n) { return ::bind(fd, a, n); }
inline int socket_listen(int fd, int backlog) { return ::listen(fd, backlog); }
inline int socket_accept(int fd, struct sockaddr* a, socklen* n) {
  return ::accept4(fd, a, n, SOCK_CLOEXEC);
}
inline int socket_connect(int fd, const struct sockaddr* a, socklen n) {
  return ::connect(fd, a, n);
}
inline long socket_recv(int fd, void* buf, size_t len) { return ::recv(fd, buf, len, 0); }
inline long socket_send(int fd, const void* buf, size_t len) {
  return ::send(fd, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}
inline int socket_shutdown_write(int fd) { return ::shutdown(fd, SHUT_WR); }
inline int socket_name(int fd, struct sockaddr* a, socklen* n) { return ::getsockname(fd, a, n); }
inline int socket_peer(int fd, struct sockaddr* a, socklen* n) { return ::getpeername(fd, a, n); }
inline int socket_reuse(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}
inline int socket_nonblock(int fd) { return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }
inline int socket_poll(pollfd_t* fds, size_t n, int ms) {
  return ::poll(fds, static_cast<nfds_t>(n), ms);
}
inline int socket_errno() { return errno; }
}  // namespace mgsock
#endif

namespace mgsock {
inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
}  // namespace mgsock
