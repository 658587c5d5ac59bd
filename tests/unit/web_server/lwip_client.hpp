// A blocking HTTP client on lwIP's sockets over the loopback interface, for tests that run
// inside the firmware's process. The calling thread must be prepared for socket calls.
#pragma once

#include <string>

#include "lwip/sockets.h"

namespace lwipclient {

inline int connect_to(uint16_t port, int timeout_s = 2) {
    int s = lwip_socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = lwip_htons(port);
    address.sin_addr.s_addr = lwip_htonl(INADDR_LOOPBACK);
    if(lwip_connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
        lwip_close(s);
        return -1;
    }
    struct timeval limit {timeout_s, 0};
    lwip_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    return s;
}

inline bool send_all(int s, const std::string& data) {
    return lwip_send(s, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
}

// Reads until the peer closes, the time limit passes, or at least `enough` bytes arrived.
inline std::string receive(int s, size_t enough = 1 << 20) {
    std::string got;
    char buffer[512];
    while(got.size() < enough) {
        ssize_t n = lwip_recv(s, buffer, sizeof(buffer), 0);
        if(n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Reads up to the end of an HTTP head, and the body when a Content-Length names it.
inline std::string receive_reply(int s) {
    std::string got;
    while(got.find("\r\n\r\n") == std::string::npos) {
        std::string more = receive(s, 1);
        if(more.empty()) return got;
        got += more;
    }
    size_t head = got.find("\r\n\r\n") + 4;
    size_t at = got.find("Content-Length: ");
    size_t length = at == std::string::npos || at > head ? 0 : std::stoul(got.substr(at + 16));
    if(got.size() < head + length) got += receive(s, head + length - got.size());
    return got;
}

// One request on a fresh connection; the whole reply.
inline std::string exchange(uint16_t port, const std::string& request) {
    int s = connect_to(port);
    if(s < 0) return "";
    send_all(s, request);
    std::string reply = receive(s);
    lwip_close(s);
    return reply;
}

}  // namespace lwipclient
