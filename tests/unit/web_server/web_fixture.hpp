// "WebSrv" on a fresh card with the IP stack; the test thread is a client over lwIP's
// loopback interface (not the USB network, so the access mode applies to it).
#pragma once

#include <functional>
#include <string>

namespace webtest {

// The Host every request of `request` names: the device's address.
constexpr char kHost[] = "192.168.7.1";

// Boots the storage service on a fresh card, runs `prepare` in a thread of the web server's
// appid (its "/data" and "/assets" folders), starts the IP stack and "WebSrv", then runs body.
void run(const std::function<void()>& prepare, const std::function<void()>& body);

// Runs body in a thread of the web server's appid and waits for it.
void as_web_server(const std::function<void()>& body);

// One request to port 80 on a fresh connection: the whole reply.
std::string request(const std::string& method, const std::string& path, const std::string& headers = "",
    const std::string& body = "");
int status_of(const std::string& reply);
std::string body_of(const std::string& reply);
std::string header_of(const std::string& reply, const std::string& name);

// The text of a file as a thread of the web server's appid reads it.
std::string read_file(const char* path);
// Writes a file (and its folder) from the calling thread (in `prepare`, a thread of the web
// server's appid).
void write_file(const char* path, const std::string& text);

}  // namespace webtest
