// The Kermit sender's packets against a receiver: the coprocessor model's receiver in the test
// (checks, quoting, sequence numbers, long packets within the receiver's MAXLX), hostile
// answers, and gkermit over a pseudo-terminal in both directions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "kermit.h"
#include "kermit_receiver.hpp"
#include "tavo_fixture.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using sim::radio::KermitReceiver;

// Runs the Kermit sender against a receiver and inspects both the packets it sends and the file
// that arrives. The sender reaches the outside through two callbacks whose context is a Peer: one
// hands out image bytes, the other records each packet. kermit_start sends the first packet, and
// answers passed to kermit_feed_serial_data bring on the next ones, until the sender is no longer
// active. The answers come from the receiver model, from handmade packets or from a gkermit
// process on a pseudo-terminal. The context must outlive the sender that holds it.
struct Peer {
    Bytes image;
    size_t read_at = 0;
    std::vector<Bytes> packets;  // each send, in order
    // The most bytes one send accepts; the default sets no limit.
    size_t send_limit = SIZE_MAX;
};

// Hands out the next part of the image and moves read_at on, so it cannot pass the end. A return
// of 0 tells the sender that the image is used up.
int32_t peer_read(void* context, uint8_t* buffer, size_t length) {
    Peer* peer = static_cast<Peer*>(context);
    size_t n = std::min(length, peer->image.size() - peer->read_at);
    std::copy_n(peer->image.begin() + long(peer->read_at), n, buffer);
    peer->read_at += n;
    return int32_t(n);
}

// Records just the bytes it accepts and returns their count; a count below length is how a test
// plays a failing line.
int32_t peer_send(void* context, const uint8_t* buffer, size_t length) {
    Peer* peer = static_cast<Peer*>(context);
    size_t n = std::min(length, peer->send_limit);
    peer->packets.emplace_back(buffer, buffer + n);
    return int32_t(n);
}

const kermit_io_t peer_io = {peer_read, peer_send};

// Builds start byte, length, sequence, type, data, check and CR. The length counts sequence, type,
// data and check, hence data + 3, and 32 makes it printable: 13 parameters give 16 + 32 = 48. The
// check covers everything from the length byte to the last data byte. Data may have at most 91
// bytes, as one length character reaches 94.
Bytes short_packet(char type, uint8_t seq, const Bytes& data) {
    Bytes packet = {0x01, uint8_t(data.size() + 3 + 32), uint8_t(seq + 32), uint8_t(type)};
    for(uint8_t b : data) packet.push_back(b);
    packet.push_back(KermitReceiver::check(packet.data() + 1, packet.size() - 1));
    packet.push_back(0x0D);
    return packet;
}

// The receiver's parameters for the Send-Init's ACK.
Bytes init_ack_data(uint32_t maxl, uint32_t maxlx) {
    // MAXLX is split into two base-95 digits: 9024 is 94 * 95 + 94, so both characters become 126,
    // '~'. That is the largest value two digits can hold.
    return {uint8_t(maxl + 32), '%', ' ', '@', '-', '#', 'N', '1', ' ', '"', ' ', uint8_t(maxlx / 95 + 32),
            uint8_t(maxlx % 95 + 32)};
}

// Runs a whole transfer: every packet the sender sends goes to the receiver, its answer back.
bool transfer(Peer* peer, KermitReceiver* receiver) {
    kermit_t* kermit = kermit_alloc(&peer_io, peer);
    bool ok = kermit_start(kermit, 2);
    size_t handed = 0;
    // Feeding an answer appends new packets to peer->packets, and handed marks how far they have
    // been delivered. If the sender adds none or the receiver stays silent, the loop ends instead
    // of hanging.
    while(ok && kermit_is_active(kermit) && handed < peer->packets.size()) {
        Bytes reply;
        for(; handed < peer->packets.size(); handed++) {
            for(uint8_t b : peer->packets[handed]) receiver->byte(b, &reply);
        }
        if(reply.empty()) break;
        ok = kermit_feed_serial_data(kermit, reply.data(), reply.size());
    }
    // Leaving the loop early leaves the sender active, so a stalled transfer counts as failed even
    // though no call returned false.
    ok = ok && !kermit_is_active(kermit);
    kermit_free(kermit);
    return ok;
}

Bytes random_bytes(size_t size, unsigned seed) {
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Bytes bytes(size);
    for(uint8_t& b : bytes) b = uint8_t(rng());
    return bytes;
}

struct ImageCase {
    const char* name;
    Bytes bytes;
};

// The sizes step over 4512 by one byte each way. The '#' and 0x7F images double when encoded, 9100
// bytes to 18200, and 1 MiB needs more than 64 data packets, so the sequence number wraps.
std::vector<ImageCase> image_cases() {
    Bytes every;
    for(int round = 0; round < 40; round++) {
        for(int v = 0; v < 256; v++) every.push_back(uint8_t(v));
    }
    return {
        {"empty", {}},
        {"one byte", {0x42}},
        {"4511 bytes", random_bytes(4511, 1)},
        {"4512 bytes", random_bytes(4512, 2)},
        {"4513 bytes", random_bytes(4513, 3)},
        {"1 MiB", random_bytes(1u << 20, 4)},
        {"all '#'", Bytes(9100, '#')},
        {"all 0x7F", Bytes(9100, 0x7F)},
        {"every byte value", every},
    };
}

// Undoes the + 32 of a printable number. The result is signed, so a character below a space shows
// up as negative.
int unchar(uint8_t c) { return int(c) - 32; }

TEST(KermitSender, SendInitAfterResetCarriesTheOffer) {
    tavotest::run([] {
        Peer peer;
        kermit_t* kermit = kermit_alloc(&peer_io, &peer);
        ASSERT_TRUE(kermit_start(kermit, 2));
        // The first byte offers a MAXL of 94 (0x7E - 32), and the last two offer a MAXLX of 94 *
        // 95 + 94 = 9024.
        const Bytes data = {0x7E, 0x22, 0x20, 0x40, 0x2D, 0x23, 0x4E, 0x31, 0x20, 0x22, 0x20, 0x7E, 0x7E};
        EXPECT_EQ(peer.packets.at(0), short_packet('S', 0, data));
        EXPECT_TRUE(kermit_is_active(kermit));
        kermit_free(kermit);
    });
}

TEST(KermitSender, ImagesArriveByteForByteInPacketsTheReceiverTakes) {
    tavotest::run([] {
        for(const ImageCase& c : image_cases()) {
            Peer peer;
            peer.image = c.bytes;
            KermitReceiver receiver({});
            ASSERT_TRUE(transfer(&peer, &receiver)) << c.name;
            EXPECT_EQ(receiver.file(), c.bytes) << c.name;
            EXPECT_EQ(receiver.file_name(), "FIRMWA.RPS");
            // S, F, the data, Z, B; each numbered by its place modulo 64.
            const auto& seen = receiver.packets();
            // An empty image sends exactly these four and no data packet. The assertion also
            // guards the indexing from the end below.
            ASSERT_GE(seen.size(), 4U);
            EXPECT_EQ(seen.front(), "S0");
            EXPECT_EQ(seen[1], "F1");
            EXPECT_EQ(seen[seen.size() - 2][0], 'Z');
            EXPECT_EQ(seen.back()[0], 'B');
            for(size_t i = 0; i < seen.size(); i++) {
                // Each entry is the type letter followed by the number, so the packet at index 64
                // has to read 0 again.
                EXPECT_EQ(seen[i].substr(1), std::to_string(i % 64)) << c.name;
                if(i >= 2 && i + 2 < seen.size()) {
                    EXPECT_EQ(seen[i][0], 'D');
                }
            }
        }
    });
}

TEST(KermitSender, ControlBytesAndThePrefixAreQuoted) {
    tavotest::run([] {
        Peer peer;
        // A quoted byte is sent as '#' and the byte with bit 0x40 flipped: 0x00 becomes 0x23 0x40,
        // 0x7F becomes 0x23 0x3F and 0x9B becomes 0x23 0xDB. The prefix itself is doubled
        // unflipped, while 0x41 and 0xFF go out as they are.
        peer.image = {0x00, 0x23, 0x41, 0x7F, 0x9B, 0xFF};
        KermitReceiver receiver({});
        ASSERT_TRUE(transfer(&peer, &receiver));
        // Packets 0 and 1 are the Send-Init and the file name, so the first data packet is number
        // 2.
        const Bytes& d = peer.packets.at(2);
        ASSERT_EQ(d[3], 'D');
        // A long packet has 7 bytes before its data: start, length, sequence, type, two length
        // digits and the header check. The packet check and the CR follow the data.
        EXPECT_EQ(Bytes(d.begin() + 7, d.end() - 2), (Bytes{0x23, 0x40, 0x23, 0x23, 0x41, 0x23, 0x3F, 0x23, 0xDB, 0xFF}));
    });
}

TEST(KermitSender, LongPacketHeaderCountsDataAndCheck) {
    tavotest::run([] {
        Peer peer;
        peer.image = Bytes(100, 0x00);  // 200 encoded bytes
        KermitReceiver receiver({});
        ASSERT_TRUE(transfer(&peer, &receiver));
        const Bytes& d = peer.packets.at(2);
        // A length character of zero (a space) marks a long packet. The real length is 200 data
        // bytes plus the check, 201 = 2 * 95 + 11, and the two digits carry it. The header check
        // covers the 5 bytes from the length character to the second digit.
        EXPECT_EQ(d[1], ' ');
        EXPECT_EQ(d[4], 2 + 32);
        EXPECT_EQ(d[5], 11 + 32);
        EXPECT_EQ(d[6], KermitReceiver::check(&d[1], 5));
        // 7 header bytes, the check and the CR make the 9.
        EXPECT_EQ(d.size(), 200U + 9U);
    });
}

TEST(KermitSender, DataPacketsStayWithinTheReceiversLengths) {
    tavotest::run([] {
        // With 3, a packet holds one prefixed byte and the check, the least that can work. With
        // 50, 49 data bytes would split a pair, so 24 pairs have to do. The file must still arrive
        // whole.
        for(uint32_t maxlx : {3U, 50U, 201U, 9024U}) {
            Peer peer;
            peer.image = Bytes(3000, 0x01);  // every byte needs its prefix
            KermitReceiver::Settings settings;
            // The file name packet must fit into MAXL: 10 characters + 3 = 13.
            settings.maxl = 20;
            settings.maxlx = maxlx;
            KermitReceiver receiver(settings);
            ASSERT_TRUE(transfer(&peer, &receiver)) << maxlx;
            EXPECT_EQ(receiver.file(), peer.image);
            for(const Bytes& p : peer.packets) {
                if(p[3] != 'D') continue;
                EXPECT_LE(size_t(unchar(p[4]) * 95 + unchar(p[5])), maxlx);
            }
        }
    });
}

// CAPAS decides: long packets only when announced, within the MAXLX that follows the last CAPAS
// byte; otherwise short packets within MAXL.
TEST(KermitSender, CapasDecidesThePacketForm) {
    struct CapasCase {
        bool long_packets;
        // CAPAS bytes put in before the last one; they shift the place where MAXLX is found.
        unsigned capas_more;
        uint32_t maxl, maxlx;
    };
    tavotest::run([] {
        for(const CapasCase& c : {CapasCase{true, 0, 94, 500}, CapasCase{true, 2, 94, 50}, CapasCase{true, 1, 40, 9024},
                CapasCase{false, 0, 94, 9024}, CapasCase{false, 0, 20, 9024}, CapasCase{false, 3, 60, 9024}}) {
            // The second image doubles to 1400 encoded bytes, so packet limits fall between prefix
            // and byte unless the sender keeps pairs together.
            for(const Bytes& image : {random_bytes(5000, 7), Bytes(700, 0x01)}) {
                Peer peer;
                peer.image = image;
                KermitReceiver::Settings settings;
                settings.long_packets = c.long_packets;
                settings.capas_more = c.capas_more;
                settings.maxl = c.maxl;
                settings.maxlx = c.maxlx;
                KermitReceiver receiver(settings);
                const std::string name = std::string(c.long_packets ? "long" : "short") + " capas+" +
                                         std::to_string(c.capas_more) + " maxl " + std::to_string(c.maxl);
                ASSERT_TRUE(transfer(&peer, &receiver)) << name;
                EXPECT_EQ(receiver.file(), image) << name;
                for(const Bytes& p : peer.packets) {
                    if(unchar(p[1]) == 0) {
                        EXPECT_TRUE(c.long_packets) << name;
                        EXPECT_LE(uint32_t(unchar(p[4]) * 95 + unchar(p[5])), c.maxlx) << name;
                    } else if(p[3] != 'S') {
                        EXPECT_LE(uint32_t(unchar(p[1])), c.maxl) << name;
                    }
                }
            }
        }
    });
}

TEST(KermitSender, HostileAnswersEndTheTransferWithFalse) {
    tavotest::run([] {
        Bytes no_end = short_packet('Y', 0, init_ack_data(94, 9024));
        no_end.back() = 'x';
        Bytes bad_check = short_packet('Y', 0, init_ack_data(94, 9024));
        // The check is the byte before the CR; one flipped bit is enough to make it wrong.
        bad_check[bad_check.size() - 2] ^= 1;
        Bytes cut = short_packet('Y', 0, init_ack_data(94, 9024));
        Bytes twelve = init_ack_data(94, 9024);
        // Drops the second MAXLX digit, leaving the length and check of the packet valid.
        twelve.pop_back();
        // Index 6 is the third data byte, so the CR comes before the announced length is reached.
        cut[6] = 0x0D;
        struct Row {
            const char* name;
            Bytes answer;
            const char* log;
        };
        // Each row is refused with its own log text. The name FIRMWA.RPS needs a length of 13, so
        // a MAXL of 9 cannot carry it, and a MAXLX of 2 leaves one byte beside the check, too
        // little for a prefixed pair. 0x7F announces 95, one above 94, and 0x21 announces 1.
        const Row rows[] = {
            {"12 parameters", short_packet('Y', 0, twelve), "Invalid ACK packet size: 12"},
            {"another sequence", short_packet('Y', 5, init_ack_data(94, 9024)), "Broken sequencing"},
            {"NAK", short_packet('N', 0, {}), "NAK received"},
            {"MAXL below the file name", short_packet('Y', 0, init_ack_data(9, 9024)), "unusable"},
            {"MAXLX of 2", short_packet('Y', 0, init_ack_data(94, 2)), "unusable"},
            {"bad check", bad_check, "Checksum mismatch"},
            {"length past MAXL", {0x01, 0x7F}, "Invalid packet length"},
            {"length below 3", {0x01, 0x21}, "Invalid packet length: 1 < 3"},
            {"no end of packet", no_end, "Invalid end of packet"},
            {"CR inside the data", cut, "Packet cut short"},
            {"unknown type", short_packet('X', 0, {}), "Unsupported packet type: 'X'"},
        };
        for(const Row& row : rows) {
            tavotest::LogCapture log;
            Peer peer;
            kermit_t* kermit = kermit_alloc(&peer_io, &peer);
            ASSERT_TRUE(kermit_start(kermit, 2));
            EXPECT_FALSE(kermit_feed_serial_data(kermit, row.answer.data(), row.answer.size())) << row.name;
            EXPECT_NE(log.text.find(row.log), std::string::npos) << row.name << ": " << log.text;
            // Just the Send-Init is there: a refused answer brings no further packet.
            EXPECT_EQ(peer.packets.size(), 1U) << row.name;
            // Reset, the sender takes packets again.
            const uint8_t more = 0x01;
            kermit_reset_state(kermit);
            // 0x01 merely opens a packet, so true here means that the byte was taken, not that an
            // exchange finished.
            EXPECT_TRUE(kermit_feed_serial_data(kermit, &more, 1));
            kermit_free(kermit);
        }
    });
}

// An answer may be as long as the receiver's MAXL (once adopted), and not one byte longer.
TEST(KermitSender, AnswersAreTakenUpToTheReceiversMaxl) {
    struct Row {
        uint32_t maxl;
        uint32_t answer_len;
        bool taken;
    };
    // 13 is the smallest MAXL that still carries the 10-character file name.
    const Row rows[] = {{94, 94, true}, {20, 20, true}, {20, 21, false}, {13, 14, false}};
    tavotest::run([&] {
        for(const Row& row : rows) {
            tavotest::LogCapture log;
            Peer peer;
            peer.image = Bytes(10, 'a');
            kermit_t* kermit = kermit_alloc(&peer_io, &peer);
            ASSERT_TRUE(kermit_start(kermit, 2));
            // This answer has a length of 16, above the MAXL of 13 it announces in the last row.
            // It is taken because the new limit holds only after it has been processed.
            const Bytes init_ack = short_packet('Y', 0, init_ack_data(row.maxl, 9024));
            ASSERT_TRUE(kermit_feed_serial_data(kermit, init_ack.data(), init_ack.size())) << row.maxl;
            ASSERT_EQ(peer.packets.size(), 2U);
            // Taking off sequence, type and check makes the length field equal answer_len: 94
            // needs 91 spaces.
            const Bytes file_ack = short_packet('Y', 1, Bytes(row.answer_len - 3, ' '));
            EXPECT_EQ(kermit_feed_serial_data(kermit, file_ack.data(), file_ack.size()), row.taken)
                << row.maxl << " " << row.answer_len << ": " << log.text;
            // An accepted answer brings the first data packet as the third one; a refused answer
            // leaves two.
            EXPECT_EQ(peer.packets.size(), row.taken ? 3U : 2U) << row.maxl << " " << row.answer_len;
            if(!row.taken) {
                const std::string refused = "Invalid packet length: " + std::to_string(row.answer_len) + " > " +
                                            std::to_string(row.maxl);
                EXPECT_NE(log.text.find(refused), std::string::npos) << log.text;
            }
            kermit_free(kermit);
        }
    });
}

TEST(KermitSender, SendShortfallFails) {
    tavotest::run([] {
        Peer peer;
        // The Send-Init has 18 bytes, so accepting 5 makes the very first send fall short.
        peer.send_limit = 5;
        kermit_t* kermit = kermit_alloc(&peer_io, &peer);
        EXPECT_FALSE(kermit_start(kermit, 2));
        kermit_free(kermit);
    });
}

// ---- gkermit over a pseudo-terminal

const char* gkermit_path() {
    for(const char* p : {"/usr/bin/gkermit", "/usr/local/bin/gkermit"}) {
        if(access(p, X_OK) == 0) return p;
    }
    return nullptr;
}

// Owns the pty master and the child process. pid stays above 0 just while the child is running or
// not yet reaped. An instance must not be copied, or both copies would close the same descriptor
// and kill the same process.
struct GKermit {
    int master = -1;
    pid_t pid = -1;

    // gkermit with `args` in `dir`, its terminal a raw pty whose master we hold.
    GKermit(const std::filesystem::path& dir, std::vector<std::string> args) {
        int slave = -1;
        termios raw{};
        cfmakeraw(&raw);
        // On failure pid stays -1, which the tests check before they go on.
        if(openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return;
        pid = fork();
        if(pid == 0) {
            setsid();
            dup2(slave, 0);
            dup2(slave, 1);
            int null = open("/dev/null", O_WRONLY);
            // Messages on stderr are thrown away; stdin and stdout carry the packets.
            dup2(null, 2);
            if(chdir(dir.c_str()) != 0) _exit(127);
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(gkermit_path()));
            // The pointers lead into args, which lives until execv replaces the process. execv
            // needs the null at the end.
            for(std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // _exit skips the exit handlers and stream buffers inherited from the test process,
            // which would otherwise run or be written twice.
            _exit(127);
        }
        // The child keeps its own copies. With this one closed, reading the master ends once
        // gkermit has gone.
        close(slave);
    }
    ~GKermit() {
        // Skipped once exit_status has reaped the child, since its number may belong to another
        // process by then. Waiting after the kill leaves no zombie.
        if(pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if(master >= 0) close(master);
    }
    // What gkermit wrote within `ms` of host time (empty when it stayed silent).
    Bytes read_some(int ms) {
        pollfd p{master, POLLIN, 0};
        if(poll(&p, 1, ms) <= 0) return {};
        uint8_t buffer[4096];
        ssize_t n = read(master, buffer, sizeof buffer);
        // A closed terminal gives an empty result just as silence does, so callers stop on either.
        // What is returned may be part of a packet or several, as reads do not follow packet
        // borders.
        return n > 0 ? Bytes(buffer, buffer + n) : Bytes{};
    }
    // Repeats partial writes and those interrupted by a signal. A size of 0 returns true, so an
    // empty reply needs no special case.
    bool write_all(const uint8_t* data, size_t size) {
        while(size) {
            ssize_t n = write(master, data, size);
            if(n < 0 && errno == EINTR) continue;
            if(n <= 0) return false;
            data += n;
            size -= size_t(n);
        }
        return true;
    }
    // Polls for up to 200 * 50 ms = 10 s. Returns -1 if the child is still running or was ended by
    // a signal; setting pid to -1 tells the destructor that nothing is left to reap.
    int exit_status() {
        int status = 0;
        for(int i = 0; i < 200; i++) {
            if(waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(50000);
        }
        return -1;
    }
};

constexpr int kPeerWaitMs = 20000;

struct PtyPeer {
    Peer peer;
    GKermit* gkermit;
};

// Returns the whole length or 0, so a broken terminal reaches the sender as a shortfall. The
// packet is recorded first, even if writing fails.
int32_t pty_send(void* context, const uint8_t* buffer, size_t length) {
    PtyPeer* p = static_cast<PtyPeer*>(context);
    p->peer.packets.emplace_back(buffer, buffer + length);
    return p->gkermit->write_all(buffer, length) ? int32_t(length) : 0;
}

int32_t pty_read(void* context, uint8_t* buffer, size_t length) {
    return peer_read(&static_cast<PtyPeer*>(context)->peer, buffer, length);
}

// The process id keeps test processes running at the same time apart, and leftovers are removed so
// that the directory holds just the files of this run.
std::filesystem::path fresh_dir(const char* name) {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                (std::string("kermit-") + name + "-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

Bytes file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// gkermit's receive length decides what it announces: long packets by default, none at 90.
TEST(KermitSender, GkermitReceivesTheImageByteForByte) {
    if(!gkermit_path()) GTEST_SKIP() << "gkermit is not installed";
    tavotest::run([] {
        for(const ImageCase& c : image_cases()) {
            for(const std::string length : {"", "90"}) {
                std::filesystem::path dir = fresh_dir("rx");
                std::vector<std::string> args = {"-r", "-i", "-q"};
                if(!length.empty()) args.insert(args.end(), {"-e", length});
                GKermit gkermit(dir, args);
                ASSERT_GT(gkermit.pid, 0);
                PtyPeer p{{}, &gkermit};
                p.peer.image = c.bytes;
                const kermit_io_t io = {pty_read, pty_send};
                kermit_t* kermit = kermit_alloc(&io, &p);
                bool ok = kermit_start(kermit, 2);
                while(ok && kermit_is_active(kermit)) {
                    Bytes answer = gkermit.read_some(kPeerWaitMs);
                    // Silence for the whole wait leaves the sender active, which the check below
                    // reports as failure.
                    if(answer.empty()) break;
                    ok = kermit_feed_serial_data(kermit, answer.data(), answer.size());
                }
                EXPECT_TRUE(ok && !kermit_is_active(kermit)) << c.name;
                kermit_free(kermit);
                EXPECT_EQ(gkermit.exit_status(), 0) << c.name;
                std::filesystem::path got;
                // The fresh directory holds just the received file, so the last entry is that
                // file. Its name is checked by length alone, 10 as in FIRMWA.RPS, not by its
                // letters.
                for(const auto& entry : std::filesystem::directory_iterator(dir)) got = entry.path();
                EXPECT_EQ(got.filename().string().size(), 10U) << got;
                EXPECT_EQ(file_bytes(got), c.bytes) << c.name;
                std::filesystem::remove_all(dir);
                if(length == "90") {
                    for(const Bytes& sent : p.peer.packets) {
                        EXPECT_NE(unchar(sent[1]), 0) << c.name;  // no long packet
                        EXPECT_LE(unchar(sent[1]), 90) << c.name;
                    }
                }
            }
        }
    });
}

TEST(KermitReceiverModel, TakesAFileFromGkermitByteForByte) {
    if(!gkermit_path()) GTEST_SKIP() << "gkermit is not installed";
    for(const ImageCase& c : image_cases()) {
        std::filesystem::path dir = fresh_dir("tx");
        std::filesystem::path source = dir / "image.rps";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // gkermit opens it.
        std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()),
                                                      std::streamsize(c.bytes.size()));
        GKermit gkermit(dir, {"-s", "image.rps", "-i", "-q"});
        ASSERT_GT(gkermit.pid, 0);
        KermitReceiver receiver({});
        // The roles are turned round: gkermit speaks first and the model answers. Failed ends the
        // loop too, so that a refused packet does not cost the full wait.
        while(receiver.state() != KermitReceiver::State::Done && receiver.state() != KermitReceiver::State::Failed) {
            Bytes sent = gkermit.read_some(kPeerWaitMs);
            if(sent.empty()) break;
            Bytes reply;
            for(uint8_t b : sent) receiver.byte(b, &reply);
            ASSERT_TRUE(gkermit.write_all(reply.data(), reply.size()));
        }
        EXPECT_EQ(receiver.state(), KermitReceiver::State::Done) << c.name;
        EXPECT_EQ(receiver.file(), c.bytes) << c.name;
        EXPECT_EQ(gkermit.exit_status(), 0) << c.name;
        std::filesystem::remove_all(dir);
    }
}

}  // namespace
