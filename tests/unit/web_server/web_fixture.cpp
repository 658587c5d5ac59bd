/*
 * Boots the storage service, the IP stack and the web server in the test's process, then lets the
 * test act as an HTTP client over loopback. `run` fixes the order: files are prepared first, then
 * the network and the server start, and the test body comes last. Requests go out as plain text
 * and come back as one string, which the small parsers below take apart. File access depends on
 * the calling thread's appid, so reading switches to a web server thread by itself, while writing
 * relies on the caller being in one.
 */
#include "web_fixture.hpp"

#include "lwip_client.hpp"
#include "network.h"
#include "storage_fixture.hpp"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "toolbox/json_config.h"
#include "web_server.h"

namespace webtest {

void as_web_server(const std::function<void()>& body) {
    storagetest::in_thread("prepare", "web_server", body);
}

void run(const std::function<void()>& prepare, const std::function<void()>& body) {
    storagetest::Boot boot{storagetest::make_card()};
    storagetest::run(boot, [&](Storage*) {
        json_config_install_heap_hooks();
        // `prepare` may be empty, and calling an empty std::function would throw.
        if(prepare) as_web_server(prepare);
        network_on_system_start();
        storagetest::start_thread("WebSrv", "web_server", [] { web_srv_start(nullptr); });
        // The body runs on this thread and calls lwIP sockets directly, which needs the thread set
        // up first.
        network_init_current_thread(tavo_record_open(RECORD_NETWORK));
        tavo_delay_ms(200);
        body();
    });
}

// Each line in `headers` must end with its own CRLF, because the blank line is added right after
// them. Connection: close lets the client read until the server closes instead of waiting for its
// receive timeout.
std::string request(const std::string& method, const std::string& path, const std::string& headers,
    const std::string& body) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + std::string(kHost) + "\r\nConnection: close\r\n" + headers;
    if(!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return lwipclient::exchange(80, text + "\r\n" + body);
}

int status_of(const std::string& reply) {
    // "HTTP/1.1 " is 9 characters long, so the code sits at 9 to 11. An empty reply, as after a
    // failed connect, gives 0.
    return reply.size() > 12 && reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string body_of(const std::string& reply) {
    size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string header_of(const std::string& reply, const std::string& name) {
    size_t at = reply.find("\r\n" + name + ": ");
    // A match beyond the blank line lies in the body and does not count as a header. The name is
    // matched with its exact case.
    if(at == std::string::npos || at > reply.find("\r\n\r\n")) return "";
    at += name.size() + 4;
    return reply.substr(at, reply.find("\r\n", at) - at);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const char* path) {
    std::string text;
    as_web_server([&] {
        Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
        File* file = storage_file_alloc(storage);
        if(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
            char buffer[256];
            size_t n;
            while((n = storage_file_read(file, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
        }
        storage_file_close(file);
        storage_file_free(file);
        tavo_record_close(RECORD_STORAGE);
    });
    return text;
}

void write_file(const char* path, const std::string& text) {
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    const std::string text_path(path);
    // The search starts at 1 to skip the leading slash, and parents are made before children:
    // "/data/a/b.txt" creates "/data", then "/data/a".
    for(size_t at = text_path.find('/', 1); at != std::string::npos; at = text_path.find('/', at + 1)) {
        storage_simply_mkdir(storage, text_path.substr(0, at).c_str());
    }
    File* file = storage_file_alloc(storage);
    if(storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS)) storage_file_write(file, text.data(), text.size());
    storage_file_close(file);
    storage_file_free(file);
    tavo_record_close(RECORD_STORAGE);
}

}  // namespace webtest
