/*
 * Simulates a Wi-Fi coprocessor: it answers fixed-size requests after set delays and carries
 * Ethernet frames between the device and libslirp. frame() is the way in. Requests pass through
 * queue_, where schedule_next() waits out each delay before answer() changes the state, while data
 * frames go to a built-in test host or to slirp. Frames for the device collect in from_network_
 * until flush() sends them. start() must come first, as it fills the tables and creates slirp_;
 * after that run_network_timers() drives slirp's timers on simulated time and
 * poll_fill()/poll_done() serve its sockets. control() lets a tester inspect and disturb the
 * model.
 */
#include "wifi_station.hpp"

#include <arpa/inet.h>
#include <slirp/libslirp.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <cjson/cJSON.h>

#include "sim/host/slirp_forward.hpp"
#include "sim/host/slirp_poll.hpp"

namespace sim::radio {
namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr size_t kRequestSize = 168;
constexpr size_t kResponseSize = 1016;
// The largest Ethernet frame on the data channel: kEthHeader plus kMtu, 14 + 1005 = 1019. Change
// one and the other must follow, or slirp builds frames that network_output() drops.
constexpr size_t kFrameMax = 1019;
constexpr size_t kNetworkQueueMax = 256;
constexpr size_t kLogMax = 64;
// As many entries as fit before the count byte: 28 * 36 = 1008, so entries fill bytes 4 to 1011
// and kScanCount is 1012.
constexpr size_t kScanMax = 28;
constexpr size_t kConfigMax = 64 * 1024;
constexpr int kMtu = 1005;
// slirp's TCP timers: its delayed ACK wants a call 2 ms on, its slow timer (retransmits, closing
// states) one each 500 ms while connections live, and a little longer than TIME_WAIT's 2 MSL
// (10 s) after the last one closed.
constexpr uint32_t kSlirpFastMs = 2;
constexpr uint64_t kSlirpSettleNs = 15'000'000'000;

// Request and response layout (packed, little-endian).
constexpr size_t kReqSsid = 4, kReqPassphrase = 38, kReqSecurity = 102, kReqIp = 104;
// The fields tile the request: the SSID runs from 4 to 37, the passphrase from 38 to 101, and the
// IP block from 104 to 167, which ends exactly at kRequestSize.
constexpr size_t kSsidSize = 34, kPassphraseSize = 64, kIpConfigSize = 64;
constexpr size_t kRespUnion = 4, kScanEntry = 36, kScanCount = 4 + 1008;
constexpr size_t kInfoSecurity = 4 + 34, kInfoIp = 4 + 36, kInfoState = 4 + 100;

// These values are the request's first byte and also index kRequestNames, kDelayNames and
// kDefaultDelaysMs, so all of them must keep one order. A byte of RequestMax or more is an unknown
// request.
enum : uint8_t { Init, Deinit, Scan, Connect, Disconnect, GetInfo, RequestMax };
enum : uint8_t { Ok, Error, NotInitialized, AlreadyInitialized, FailedToInitialize, AlreadyConnected,
                 AccessPointNotFound, NotValidForThisCommand };
enum : uint8_t { StateDeinit, StateDown, StateUp };
constexpr const char* kRequestNames[RequestMax] = {"Init", "Deinit", "Scan", "Connect", "Disconnect", "GetInfo"};
// The keys of delays_ms_, and so the names accepted under "delays_ms" in the JSON file and by the
// `delay` command.
constexpr const char* kDelayNames[RequestMax] = {"init", "deinit", "scan", "connect", "disconnect", "get_info"};
constexpr uint32_t kDefaultDelaysMs[RequestMax] = {30, 10, 400, 250, 20, 2};
constexpr const char* kStateNames[] = {"Deinit", "Down", "Up"};
// A name's position is the security value compared with the Connect request and reported by Scan
// and GetInfo, so entries must not be reordered.
constexpr const char* kSecurityNames[] = {"open", "wpa", "wpa2", "wep", "wpa_enterprise", "wpa2_enterprise",
                                          "wpa_wpa2_mixed", "wpa3", "wpa3_transition", "wpa3_enterprise",
                                          "wpa3_transition_enterprise"};

// slirp's network behind the access point: the device takes the first DHCP address.
constexpr const char* kNetwork = "192.168.17.0";
constexpr const char* kNetmask = "255.255.255.0";
constexpr const char* kGateway = "192.168.17.1";
constexpr const char* kDeviceAddress = "192.168.17.15";
// A test host of the lab network: it answers ARP and takes every frame sent to it, so traffic
// for it stays on the access point (the capture shows it).
constexpr uint8_t kSinkAddress[4] = {192, 168, 17, 50};
constexpr uint8_t kSinkMac[6] = {0x02, 0x5a, 0x4c, 0x00, 0x00, 0x50};
constexpr size_t kEthHeader = 14, kArpSize = 28;

// The second field indexes kSecurityNames: 2 is wpa2, 0 is open, 7 is wpa3. Only the first entry
// leads into slirp; joining another gives StateUp but passes no frames.
const std::vector<AccessPoint> kDefaultAccessPoints = {
    {"ZelkoraLab", 2, "vimo-lab-passphrase", 48, true},
    {"CafeCorner", 0, "", 71, false},
    {"Neighbour", 7, "not-yours-at-all", 86, false},
};

in_addr ip(const char* text) {
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}

// Reads a fixed-size field that may be filled to its last byte without a terminator: strnlen stops
// at `size`, so a full 64-byte passphrase is read whole and nothing beyond it.
std::string text_field(const uint8_t* p, size_t size) {
    return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
}

// Cuts the text to size - 1 bytes and writes no terminator itself. It relies on the caller's
// buffer being zeroed, as answer() provides.
void put_text(uint8_t* p, size_t size, const std::string& text) {
    memcpy(p, text.data(), std::min(text.size(), size - 1));
}

int security_index(const char* name) {
    for (size_t i = 0; i < std::size(kSecurityNames); i++) {
        if (strcasecmp(name, kSecurityNames[i]) == 0) return int(i);
    }
    return -1;
}

// The host's monotonic time, used for peers_ alone; slirp itself gets simulated time through
// clock_get_ns().
int64_t host_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- slirp's callbacks: everything runs on the model's thread

struct Timer {
    SlirpTimerCb cb;
    void* opaque;
    int64_t expire = -1;
};
std::vector<Timer*> g_timers;
std::vector<pollfd>* g_fds = nullptr;

// Reports the full length even when network_output() drops the frame, so to slirp a drop looks
// like loss on the wire.
ssize_t send_packet(const void* buf, size_t len, void* opaque) {
    static_cast<WifiStation*>(opaque)->network_output(static_cast<const uint8_t*>(buf), len);
    return ssize_t(len);
}
void guest_error(const char* msg, void*) { fprintf(stderr, "zelkora-radio: wifi slirp: %s\n", msg); }
// slirp keeps the model's simulated time, so its retransmits and delayed ACKs come at simulated
// moments and a run is deterministic.
int64_t clock_get_ns(void* opaque) { return int64_t(static_cast<WifiStation*>(opaque)->network_now_ns()); }
void* timer_new(SlirpTimerCb cb, void* cb_opaque, void*) {
    auto* timer = new Timer{cb, cb_opaque};
    g_timers.push_back(timer);
    return timer;
}
void timer_free(void* timer, void*) {
    std::erase(g_timers, static_cast<Timer*>(timer));
    delete static_cast<Timer*>(timer);
}
// slirp gives an absolute time in milliseconds, stored as nanoseconds to compare with
// network_now_ns(): 1500 becomes 1'500'000'000.
void timer_mod(void* timer, int64_t expire_ms, void*) { static_cast<Timer*>(timer)->expire = expire_ms * 1000000; }
void register_poll_fd(int, void*) {}
void unregister_poll_fd(int, void*) {}
void notify(void*) {}

// Takes no descriptor, for the call that wants only slirp's timeout.
int skip_poll(int, int, void*) { return -1; }

// The index returned counts entries already in the vector before slirp's own. slirp hands it back
// to get_revents(), so poll_done() must be given the vector with the same order that poll_fill()
// left.
int add_poll(int fd, int events, void*) {
    g_fds->push_back({fd, sim::host::slirp_events_to_poll(events), 0});
    return int(g_fds->size() - 1);
}

const std::vector<pollfd>* g_done = nullptr;
int get_revents(int idx, void*) { return sim::host::poll_revents_to_slirp((*g_done)[size_t(idx)].revents); }

}  // namespace

// Accepts "8080:80,2222:22": the first item ends at the comma at 7, the second at the text's end,
// 15, and start = 16 then ends the loop. Empty text or a trailing comma yields an empty item
// without a colon and fails. On failure `forwards` may hold the items parsed so far.
bool wifi_parse_forwards(const std::string& text, std::vector<std::pair<uint16_t, uint16_t>>* forwards) {
    forwards->clear();
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = text.substr(start, comma - start);
        const size_t colon = item.find(':');
        if (colon == std::string::npos) return false;
        uint16_t ports[2];
        const std::string parts[2] = {item.substr(0, colon), item.substr(colon + 1)};
        for (int i = 0; i < 2; i++) {
            const char* end = parts[i].data() + parts[i].size();
            auto [p, ec] = std::from_chars(parts[i].data(), end, ports[i]);
            // from_chars reports an overflow for numbers above 65535, and p != end rejects an
            // empty part or trailing characters such as "80x".
            if (ec != std::errc() || p != end || ports[i] == 0) return false;
        }
        forwards->emplace_back(ports[0], ports[1]);
        start = comma + 1;
    }
    return !forwards->empty();
}

bool WifiStation::start(const WifiOptions& options, Chip chip, std::string* error) {
    chip_ = std::move(chip);
    // The defaults go in before the file is read, because load_config() accepts only delay names
    // already in the map. A file may then override just some of them.
    for (size_t i = 0; i < RequestMax; i++) delays_ms_[kDelayNames[i]] = kDefaultDelaysMs[i];
    access_points_ = kDefaultAccessPoints;
    if (!options.config.empty() && !load_config(options.config, error)) return false;
    return start_network(options, error);
}

bool WifiStation::load_config(const std::string& path, std::string* error) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || text.str().size() > kConfigMax) {
        *error = "cannot read " + path;
        return false;
    }
    cJSON* root = cJSON_Parse(text.str().c_str());
    // cJSON's lookups accept a null root, so text that is not JSON also arrives here as a missing
    // array and ends in the common error below.
    const cJSON* points = cJSON_GetObjectItemCaseSensitive(root, "access_points");
    bool ok = cJSON_IsArray(points);
    std::vector<AccessPoint> loaded;
    const cJSON* point = nullptr;
    cJSON_ArrayForEach(point, points) {
        const cJSON* ssid = cJSON_GetObjectItemCaseSensitive(point, "ssid");
        const cJSON* security = cJSON_GetObjectItemCaseSensitive(point, "security");
        const cJSON* passphrase = cJSON_GetObjectItemCaseSensitive(point, "passphrase");
        const cJSON* rssi = cJSON_GetObjectItemCaseSensitive(point, "rssi");
        const cJSON* network = cJSON_GetObjectItemCaseSensitive(point, "network");
        AccessPoint ap;
        int mode = cJSON_IsString(security) ? security_index(security->valuestring) : -1;
        // An SSID must leave room for its terminator, so at most 33 bytes, while a passphrase may
        // fill all 64. An open access point needs no passphrase, and one given is ignored.
        if (!cJSON_IsString(ssid) || strlen(ssid->valuestring) == 0 || strlen(ssid->valuestring) >= kSsidSize ||
            mode < 0 || !cJSON_IsNumber(rssi) || rssi->valuedouble < 0 || rssi->valuedouble > 255 ||
            (mode != 0 && (!cJSON_IsString(passphrase) || strlen(passphrase->valuestring) > kPassphraseSize))) {
            ok = false;
            break;
        }
        ap.ssid = ssid->valuestring;
        ap.security = uint8_t(mode);
        if (mode != 0) ap.passphrase = passphrase->valuestring;
        ap.rssi = uint8_t(rssi->valuedouble);
        ap.network = cJSON_IsTrue(network);
        loaded.push_back(ap);
    }
    const cJSON* delays = cJSON_GetObjectItemCaseSensitive(root, "delays_ms");
    const cJSON* delay = nullptr;
    cJSON_ArrayForEach(delay, delays) {
        // Unknown names are refused rather than added, so a misspelt key is reported. Delays run
        // from 0 to 600000 ms, ten minutes, and a fraction is cut off when stored.
        if (!delays_ms_.count(delay->string) || !cJSON_IsNumber(delay) || delay->valuedouble < 0 ||
            delay->valuedouble > 600000) {
            ok = false;
            break;
        }
        delays_ms_[delay->string] = uint32_t(delay->valuedouble);
    }
    cJSON_Delete(root);
    if (!ok || std::count_if(loaded.begin(), loaded.end(), [](const AccessPoint& a) { return a.network; }) > 1) {
        *error = path + ": expected {\"access_points\": [{\"ssid\", \"security\", \"passphrase\", \"rssi\", "
                        "\"network\"}...], \"delays_ms\": {...}} with at most one network";
        return false;
    }
    // The table is replaced only after every check has passed. joined_ points into it, so it must
    // not change once a device can connect.
    access_points_ = std::move(loaded);
    return true;
}

bool WifiStation::start_network(const WifiOptions& options, std::string* error) {
    // Static because slirp keeps the pointer to this table for as long as it lives. It also keeps
    // `this` as the opaque value, so the station must stay at one address while slirp_ exists.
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
    config.restricted = 1;  // the device reaches nothing beyond the access point
    config.in_enabled = true;
    config.vnetwork = ip(kNetwork);
    config.vnetmask = ip(kNetmask);
    config.vhost = ip(kGateway);
    config.vdhcp_start = ip(kDeviceAddress);
    config.vnameserver = ip(kGateway);
    config.if_mtu = kMtu;
    config.if_mru = kMtu;
    config.disable_host_loopback = true;
    config.disable_dns = true;
    slirp_ = slirp_new(&config, &callbacks, this);
    if (slirp_ == nullptr) {
        *error = "cannot start libslirp";
        return false;
    }
    for (const auto& [host, device] : options.forwards) {
        if (sim::host::forward_port(slirp_, host, ip(kDeviceAddress), device) < 0) {
            *error = "--wifi-forward: cannot listen on 127.0.0.1:" + std::to_string(host);
            return false;
        }
    }
    return true;
}

// May be called again, as a null slirp_ returns at once. Setting StateDeinit makes network_up()
// false, so a data frame arriving in that state is dropped before it reaches slirp_input() with a
// null pointer.
void WifiStation::stop_network() {
    if (slirp_ == nullptr) return;
    slirp_cleanup(slirp_);
    slirp_ = nullptr;
    state_ = StateDeinit;
}

// StateUp is not enough: the joined access point must also be the one that leads into slirp.
// Otherwise frames are dropped in both directions.
bool WifiStation::network_up() const { return state_ == StateUp && joined_ && joined_->network; }

void WifiStation::reset() {
    state_ = StateDeinit;
    joined_ = nullptr;
    connection_.clear();
    queue_.clear();
    from_network_.clear();
    // Work already handed to chip_.after cannot be taken back, so its stored generation no longer
    // matching is what makes it do nothing. slirp and its connections stay as they are.
    generation_++;
}

void WifiStation::frame(uint8_t channel, const uint8_t* data, size_t size) {
    if (channel == kChannelWifi) return request(data, size);
    if (channel != kChannelWifiData || !network_up() || size == 0 || size > kFrameMax) return;
    frames_in_++;
    // Counted and captured before the test host gets a look, so that frames it swallows still show
    // up.
    capture(data, size);
    if (sink_takes(data, size)) return;
    peers_.from_device(data, size, host_ns());
    // Marks slirp's immediate replies as part of this exchange: network_output() then queues them
    // without calling wake.
    in_exchange_ = true;
    slirp_input(slirp_, data, int(size));
    in_exchange_ = false;
}

// Returns true when the frame is dealt with here and must not go on to slirp. That covers any
// frame addressed to kSinkMac and ARP requests for kSinkAddress.
bool WifiStation::sink_takes(const uint8_t* frame, size_t size) {
    if (size >= kEthHeader && std::equal(kSinkMac, kSinkMac + 6, frame)) {
        sink_frames_++;
        return true;
    }
    const uint8_t* arp = frame + kEthHeader;
    // An ARP request needs 14 + 28 = 42 bytes, EtherType 0x0806 and operation 1; the address being
    // asked for lies at offset 24 of the ARP part. The size is tested first, so shorter frames are
    // not read past their end.
    const bool request_for_sink = size >= kEthHeader + kArpSize && frame[12] == 0x08 && frame[13] == 0x06 &&
                                  arp[6] == 0 && arp[7] == 1 && std::equal(kSinkAddress, kSinkAddress + 4, arp + 24);
    if (!request_for_sink) return false;
    std::vector<uint8_t> reply(kEthHeader + kArpSize);
    std::copy(frame + 6, frame + 12, reply.begin());  // to the asker
    std::copy(kSinkMac, kSinkMac + 6, reply.begin() + 6);
    reply[12] = 0x08;
    reply[13] = 0x06;
    uint8_t* r = reply.data() + kEthHeader;
    std::copy(arp, arp + 6, r);  // hardware and protocol types and sizes
    r[7] = 2;
    std::copy(kSinkMac, kSinkMac + 6, r + 8);
    std::copy(kSinkAddress, kSinkAddress + 4, r + 14);
    std::copy(arp + 8, arp + 18, r + 18);  // the asker's hardware and protocol address
    // With the queue full the answer is lost, yet the request still counts as taken and slirp does
    // not see it.
    if (from_network_.size() < kNetworkQueueMax) from_network_.push_back(std::move(reply));
    return true;
}

// Classic pcap, Ethernet link type, stamped with the simulated time.
bool WifiStation::capture_start(const std::string& path) {
    capture_stop();
    capture_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (capture_fd_ < 0) return false;
    // The magic number marks microsecond timestamps; 0x00040002 is version 2.4 with the major half
    // lowest, as a little-endian host writes it. Then come a snapshot length of 65535 and link
    // type 1, Ethernet.
    const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    if (write(capture_fd_, header, sizeof header) != ssize_t(sizeof header)) {
        capture_stop();
        return false;
    }
    return true;
}

void WifiStation::capture_stop() {
    if (capture_fd_ >= 0) close(capture_fd_);
    capture_fd_ = -1;
}

void WifiStation::capture(const uint8_t* frame, size_t size) {
    if (capture_fd_ < 0) return;
    const uint64_t ns = chip_.now_ns ? chip_.now_ns() : 0;
    // Splits the time into seconds and microseconds: 1'500'002'000 ns becomes 1 and 500002. The
    // length appears twice because frames are stored uncut.
    const uint32_t record[4] = {uint32_t(ns / 1'000'000'000), uint32_t(ns % 1'000'000'000 / 1000), uint32_t(size),
                                uint32_t(size)};
    std::vector<uint8_t> bytes(sizeof record + size);
    memcpy(bytes.data(), record, sizeof record);
    memcpy(bytes.data() + sizeof record, frame, size);
    // Record header and frame go out in one write. A short write would leave a partial record that
    // shifts everything after it, so the capture ends there.
    if (write(capture_fd_, bytes.data(), bytes.size()) != ssize_t(bytes.size())) {
        fprintf(stderr, "zelkora-radio: Wi-Fi capture stopped, its file takes no more\n");
        capture_stop();
    }
}

void WifiStation::request(const uint8_t* data, size_t size) {
    if (size != kRequestSize) return;  // not a request
    const uint8_t type = data[0];
    // Logged before the silent check, so a tester sees requests that get no answer. Once kLogMax
    // entries are held, later ones are not recorded until `log clear`.
    if (log_.size() < kLogMax) log_.push_back(type < RequestMax ? kRequestNames[type] : std::to_string(type));
    if (silent_) return;
    queue_.emplace_back(data, data + size);
    // A size of 1 means nothing was waiting, so a delay must be started here. Otherwise the answer
    // ahead starts the next one when it is done.
    if (queue_.size() == 1) schedule_next();
}

// Requests are answered one after another, and each delay starts only once the previous answer is
// out: two Connects sent together at the default 250 ms are answered at 250 and 500 ms. An unknown
// type has no delay.
void WifiStation::schedule_next() {
    const uint8_t type = queue_.front()[0];
    const uint32_t ms = type < RequestMax ? delays_ms_[kDelayNames[type]] : 0;
    chip_.after(ms * kNsPerMs, [this, generation = generation_] {
        // Without the generation check, work left from before a reset would answer a newer request
        // too early.
        if (generation != generation_ || queue_.empty()) return;
        std::vector<uint8_t> request = std::move(queue_.front());
        queue_.pop_front();
        respond(request[0], answer(request[0], request.data()));
        if (!queue_.empty()) schedule_next();
    });
}

// The first entry wins if an SSID occurs twice. The pointer refers to an element of access_points_
// and is what joined_ holds.
const AccessPoint* WifiStation::find(const std::string& ssid) const {
    for (const AccessPoint& ap : access_points_) {
        if (ap.ssid == ssid) return &ap;
    }
    return nullptr;
}

// The answer to one request, as the radio's state stands when its delay has passed.
std::vector<uint8_t> WifiStation::answer(uint8_t type, const uint8_t* request) {
    std::vector<uint8_t> r(kResponseSize, 0);
    r[0] = type;
    uint8_t& status = r[1];
    status = Ok;
    if (type >= RequestMax) {
        status = NotValidForThisCommand;
    } else if (type == Init) {
        if (state_ != StateDeinit) {
            status = AlreadyInitialized;
        } else {
            state_ = StateDown;
            std::copy(mac_.begin(), mac_.end(), r.begin() + kRespUnion);
        }
    } else if (type == GetInfo) {
        if (state_ == StateUp) {
            put_text(&r[kRespUnion], kSsidSize, joined_->ssid);
            r[kInfoSecurity] = joined_->security;
            // Gives back the IP block from the Connect request, bytes 104 to 167, at 40 to 103.
            // connection_ is filled whenever state_ becomes StateUp, so the range exists here.
            std::copy_n(connection_.begin() + kReqIp, kIpConfigSize, r.begin() + kInfoIp);
        }
        r[kInfoState] = state_;
    } else if (state_ == StateDeinit) {
        status = NotInitialized;
    } else if (type == Deinit) {
        state_ = StateDeinit;
        joined_ = nullptr;
    } else if (type == Disconnect) {
        state_ = StateDown;
        joined_ = nullptr;
    } else if (type == Scan) {
        size_t n = std::min(access_points_.size(), kScanMax);
        for (size_t i = 0; i < n; i++) {
            // Entry 1, for example, starts at 4 + 36 = 40, with its security at 74 and its signal
            // value at 75.
            uint8_t* entry = &r[kRespUnion + i * kScanEntry];
            put_text(entry, kSsidSize, access_points_[i].ssid);
            entry[kSsidSize] = access_points_[i].security;
            entry[kSsidSize + 1] = access_points_[i].rssi;
        }
        // The fault claims 200 entries where at most 28 fit, to test the device's bounds check. It
        // is used up by one Scan answer.
        r[kScanCount] = fault_ == Fault::BadCount ? 200 : uint8_t(n);
        if (fault_ == Fault::BadCount) fault_ = Fault::None;
    } else if (state_ == StateUp) {
        status = AlreadyConnected;
    } else {
        const AccessPoint* ap = find(text_field(request + kReqSsid, kSsidSize));
        const std::string passphrase = text_field(request + kReqPassphrase, kPassphraseSize);
        if (!ap) {
            status = AccessPointNotFound;
        } else if (ap->security != request[kReqSecurity] || (ap->security != 0 && ap->passphrase != passphrase)) {
            status = Error;
        } else {
            state_ = StateUp;
            joined_ = ap;
            connection_.assign(request, request + kRequestSize);
        }
    }
    return r;
}

void WifiStation::respond(uint8_t, std::vector<uint8_t> response) {
    // Shortens one response to 1015 bytes and then disarms itself.
    if (fault_ == Fault::WrongSize) {
        fault_ = Fault::None;
        response.pop_back();
    }
    chip_.send(kChannelWifi, response);
}

void WifiStation::network_output(const uint8_t* frame, size_t size) {
    // Frames are dropped when the device is not on the network, when they are too large, or when
    // kNetworkQueueMax already wait, which bounds memory if the device stops exchanging.
    if (!network_up() || size > kFrameMax || from_network_.size() >= kNetworkQueueMax) return;
    peers_.to_device(frame, size, host_ns());
    bool was_empty = from_network_.empty();
    from_network_.emplace_back(frame, frame + size);
    // Wakes the chip only when the queue goes from empty to filled outside an exchange, as when
    // poll_done() brings socket data. Further frames join those already waiting.
    if (was_empty && !in_exchange_ && chip_.wake) chip_.wake();
}

void WifiStation::flush() {
    while (!from_network_.empty()) {
        // The device may have disconnected since a frame was queued; such frames are discarded
        // here and neither counted nor captured.
        if (network_up()) {
            frames_out_++;
            capture(from_network_.front().data(), from_network_.front().size());
            chip_.send(kChannelWifiData, from_network_.front());
        }
        from_network_.pop_front();
    }
}

void WifiStation::set_mac(const std::vector<uint8_t>& mac) { mac_ = mac; }

// The host's poll serves slirp's sockets alone: its timers run in the exchanges.
void WifiStation::poll_fill(std::vector<pollfd>* fds, int*) {
    if (!slirp_) return;
    uint32_t timers_elsewhere = UINT32_MAX;
    g_fds = fds;
    slirp_pollfds_fill(slirp_, &timers_elsewhere, add_poll, nullptr);
}

// The model's time, never backwards for slirp: a timer's work is stamped at its own time, which
// may lie a latency before an exchange's stamp.
uint64_t WifiStation::network_now_ns() {
    if (chip_.now_ns) network_ns_ = std::max(network_ns_, chip_.now_ns());
    return network_ns_;
}

// In an exchange (or at a tick it asked for): slirp's timers that are due at the model's time,
// then the next tick. slirp counts its slow timer's calls, so it gets one each 500 ms while
// connections to the device live.
void WifiStation::run_network_timers() {
    if (!slirp_) return;
    in_exchange_ = true;  // what the timers send goes with this exchange
    slirp_pollfds_poll(slirp_, 1, get_revents, nullptr);  // 1: no socket events, the timers alone
    const int64_t now = int64_t(network_now_ns());
    int64_t next = INT64_MAX;
    for (Timer* timer : std::vector<Timer*>(g_timers)) {
        if (timer->expire >= 0 && timer->expire <= now) {
            // Disarmed before the callback runs, so that a callback which arms the timer again
            // through timer_mod() keeps its new time. The check below then takes that time into
            // account.
            timer->expire = -1;
            timer->cb(timer->opaque);
        }
        if (timer->expire >= 0) next = std::min(next, timer->expire);
    }
    in_exchange_ = false;
    peers_.expire(host_ns());
    if (!network_up()) peers_.clear();  // nothing reaches the device: no peer talks to it
    // Pushed forward on each run with a live peer, so once the last one closes the slow timer goes
    // on for up to 15 s more.
    if (peers_.active()) settle_until_ns_ = uint64_t(now) + kSlirpSettleNs;
    uint32_t timeout_ms = UINT32_MAX;
    // Called only for the timeout slirp writes back; skip_poll() leaves its sockets to the host's
    // poll.
    slirp_pollfds_fill(slirp_, &timeout_ms, skip_poll, nullptr);
    // A timeout of 2 ms or less is always honoured, since a delayed ACK waits on it. A longer one
    // counts only while peers are active or settling; otherwise an idle network would keep
    // scheduling ticks.
    if (timeout_ms <= kSlirpFastMs || peers_.active() || uint64_t(now) < settle_until_ns_) {
        next = std::min(next, now + int64_t(timeout_ms) * int64_t(kNsPerMs));
    }
    if (next != INT64_MAX) tick_at(uint64_t(next));
}

void WifiStation::tick_at(uint64_t at_ns) {
    // Keeps a pending tick that is still ahead and no later than the one asked for. A tick whose
    // time has passed does not block a new one.
    if (tick_ns_ <= at_ns && tick_ns_ > network_now_ns()) return;  // an earlier one comes
    tick_ns_ = at_ns;
    const uint64_t now = chip_.now_ns();  // what `after` counts from
    // A time already past becomes a delay of 0, as the unsigned subtraction would otherwise wrap
    // to a huge value.
    chip_.after(at_ns > now ? at_ns - now : 0, [this, at_ns] {
        // With a tick pending at 500 ms and a new one wanted at 200 ms, tick_ns_ becomes 200 ms
        // and the work that later runs for 500 ms finds a mismatch. Clearing tick_ns_ before the
        // run lets run_network_timers() ask for the next tick.
        if (tick_ns_ != at_ns) return;  // replaced by an earlier one
        tick_ns_ = UINT64_MAX;
        run_network_timers();
    });
}

void WifiStation::poll_done(const std::vector<pollfd>& fds, bool failed) {
    if (!slirp_) return;
    g_done = &fds;
    slirp_pollfds_poll(slirp_, failed, get_revents, nullptr);
}

// Replies start with "ok" or "error:". The first word is not examined, and whatever matches no
// command falls through to the usage text.
std::string WifiStation::control(const std::vector<std::string>& words) {
    static const char* const kUsage =
        "error: usage: wifi status|log [clear]|silent|live|delay NAME MS|fault wrong-size|bad-count|rogue|"
        "capture PATH|capture stop";
    if (words.size() == 2 && words[1] == "status") {
        char text[160];
        snprintf(text, sizeof text, "ok state=%s ssid=%s frames-in=%u frames-out=%u", kStateNames[state_],
                 joined_ ? joined_->ssid.c_str() : "-", frames_in_, frames_out_);
        return text;
    }
    if (words.size() >= 2 && words[1] == "log") {
        if (words.size() == 3 && words[2] == "clear") {
            log_.clear();
            return "ok";
        }
        if (words.size() != 2) return kUsage;
        std::string reply = "ok";
        for (const std::string& name : log_) reply += " " + name;
        return reply;
    }
    if (words.size() == 3 && words[1] == "capture") {
        if (words[2] == "stop") {
            capture_stop();
            return "ok";
        }
        if (!capture_start(words[2])) return "error: " + words[2] + ": " + strerror(errno);
        return "ok";
    }
    if (words.size() == 2 && (words[1] == "silent" || words[1] == "live")) {
        // Affects only requests that arrive from now on; those already in queue_ are still
        // answered.
        silent_ = words[1] == "silent";
        return "ok";
    }
    // An unknown delay name fails this test and ends in the usage text. A new value applies from
    // the next schedule_next(), not to a delay already running.
    if (words.size() == 4 && words[1] == "delay" && delays_ms_.count(words[2])) {
        uint32_t ms = 0;
        auto [p, ec] = std::from_chars(words[3].data(), words[3].data() + words[3].size(), ms);
        if (ec != std::errc() || p != words[3].data() + words[3].size() || ms > 600000) return kUsage;
        delays_ms_[words[2]] = ms;
        return "ok";
    }
    if (words.size() == 3 && words[1] == "fault") {
        // wrong-size and bad-count only arm fault_, one replacing the other, and wait for a
        // matching response.
        if (words[2] == "wrong-size") {
            fault_ = Fault::WrongSize;
        } else if (words[2] == "bad-count") {
            fault_ = Fault::BadCount;
        } else if (words[2] == "rogue") {
            // Sends a GetInfo response nobody asked for, at once, past the queue, the delays and
            // any armed fault. Only its type and state bytes are filled in.
            std::vector<uint8_t> r(kResponseSize, 0);
            r[0] = GetInfo;
            r[kInfoState] = state_;
            chip_.send(kChannelWifi, r);
        } else {
            return kUsage;
        }
        return "ok";
    }
    return kUsage;
}

}  // namespace sim::radio
