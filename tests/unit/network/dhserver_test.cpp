/*
 * Checks a DHCP server at two levels: its option, decision, commit and answer functions are called
 * directly on hand-built messages, and the last test sends a datagram through lwIP. The direct
 * server tests start from a fresh three-lease table, build a message and ask for a decision.
 * Deciding and committing are separate calls, so a test that needs a held lease goes through both
 * before it asks again. The socket test works on the lwIP core, collects outgoing frames in a
 * global list and examines them once the server has been shut down.
 */
#include <atomic>
#include <cstring>
#include <vector>

#include "dhserver.h"
#include "dhserver_message.h"
#include "lwip/etharp.h"
#include "lwip/udp.h"
#include "network.h"
#include "network_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The first byte, 2, marks a locally administered unicast address. The last byte is nonzero in
// both, so a zero there tells a cleared lease entry from a held one.
constexpr uint8_t client_a[6] = {2, 0, 0, 0, 0, 0xA};
constexpr uint8_t client_b[6] = {2, 0, 0, 0, 0, 0xB};

ip4_addr_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    ip4_addr_t address;
    IP4_ADDR(&address, a, b, c, d);
    return address;
}

struct Server {
    dhcp_entry_t entries[3] = {};
    dhcp_config_t config = {};
    Server() {
        for(int i = 0; i < 3; i++) {
            entries[i].addr = ip(10, 0, 4, static_cast<uint8_t>(21 + i));
            entries[i].lease = 86400;
        }
        config.port = 67;
        config.domain = "usb";
        config.num_entry = 3;
        config.entries = entries;
    }
};

// A request from `mac` with the given options (code, length, value... as raw bytes).
DHCP_TYPE request(const uint8_t* mac, const Bytes& options, const uint8_t* ciaddr = nullptr) {
    // Zeroed first, so the option area after the given bytes reads as padding. The options must
    // fit into dp_options, as their length is not checked here.
    DHCP_TYPE message{};
    message.dp_op = 1;
    message.dp_htype = 1;
    message.dp_hlen = 6;
    message.dp_xid = 0x12345678;
    memcpy(message.dp_chaddr, mac, 6);
    if(ciaddr) memcpy(message.dp_ciaddr, ciaddr, 4);
    const uint8_t cookie[4] = {99, 130, 83, 99};
    memcpy(message.dp_magic, cookie, 4);
    memcpy(message.dp_options, options.data(), options.size());
    return message;
}

DHCP_TYPE discover(const uint8_t* mac) {
    // Option 53, the message type, with length 1 and value 1 for DISCOVER; 255 ends the list.
    return request(mac, {53, 1, 1, 255});
}

DHCP_TYPE request_for(const uint8_t* mac, uint8_t last) {
    // Message type 3 is REQUEST, and option 50 carries the wanted address 10.0.4.last in four
    // bytes.
    return request(mac, {53, 1, 3, 50, 4, 10, 0, 4, last, 255});
}

// 0 stands for no lease and cannot be mistaken for one, as the table's addresses end in 21 to 23.
uint8_t last_byte(const DhservDecision& decision) {
    return decision.lease ? ip4_addr4(&decision.lease->addr) : 0;
}

DhservDecision decide(Server& server, const DHCP_TYPE& message) {
    return dhserv_decide(&server.config, &message, sizeof(message));
}

// Asks for and takes a lease as a client does.
void take(Server& server, const uint8_t* mac, uint8_t last) {
    DHCP_TYPE message = request_for(mac, last);
    DhservDecision decision = decide(server, message);
    // A failed assertion leaves only this helper: the test is marked as failed but carries on,
    // without the lease committed.
    ASSERT_EQ(decision.answer, DHCP_ACK);
    dhserv_lease_commit(&decision, &message);
}

// A pad is a single byte without a length, so two of them put the value of the next option at 4.
// An ordinary option is skipped by 2 plus its length: {12, 2, 'a', 'b'} puts the next code at 4
// and its value at 6. The lone 53 has no length byte to read, and the empty case no byte at all.
TEST(DhcpOptions, WalkSkipsPadStopsAtEndAndStaysInTheArea) {
    struct Case {
        Bytes options;
        uint8_t code;
        int expected;  // offset of the value, -1 when not found
    } cases[] = {
        {{53, 1, 1}, 53, 2},
        {{0, 0, 53, 1, 3}, 53, 4},
        {{12, 2, 'a', 'b', 53, 1, 3}, 53, 6},
        {{255, 53, 1, 1}, 53, -1},
        {{12, 200, 53, 1, 1}, 53, -1},  // a length reaching past the area
        {{53}, 53, -1},
        {{}, 53, -1},
    };
    for(const auto& c : cases) {
        uint8_t length = 0;
        const uint8_t* found = dhserv_option_find(c.options.data(), c.options.size(), c.code, &length);
        EXPECT_EQ(found ? found - c.options.data() : -1, c.expected) << "case " << &c - cases;
    }
}

TEST(DhcpServer, DiscoverOffersTheFirstFreeLeaseAndTheSameOneAgain) {
    Server server;
    EXPECT_EQ(last_byte(decide(server, discover(client_a))), 21);
    EXPECT_EQ(decide(server, discover(client_a)).answer, DHCP_OFFER);
    EXPECT_EQ(last_byte(decide(server, discover(client_a))), 21);
    // Until here nothing is committed and 21 is simply the first free lease; afterwards client_a
    // gets it as its holder, and client_b has to move on to 22.
    take(server, client_a, 21);
    EXPECT_EQ(last_byte(decide(server, discover(client_a))), 21);
    EXPECT_EQ(last_byte(decide(server, discover(client_b))), 22);
}

TEST(DhcpServer, RequestForAnotherClientsLeaseGetsNoAnswer) {
    Server server;
    take(server, client_a, 21);
    // An answer of 0 means that the server stays silent; no refusal is expected.
    EXPECT_EQ(decide(server, request_for(client_b, 21)).answer, 0);
    EXPECT_EQ(decide(server, request_for(client_b, 99)).answer, 0);  // not a lease
}

TEST(DhcpServer, ClientMovingToAnotherLeaseFreesTheOldOne) {
    Server server;
    take(server, client_a, 21);
    take(server, client_a, 22);
    EXPECT_EQ(server.entries[0].mac[5], 0);
    // The assertion inside take shows that the freed lease can be granted to another client.
    take(server, client_b, 21);
}

TEST(DhcpServer, RenewalThroughCiaddrIsAnswered) {
    Server server;
    take(server, client_a, 22);
    const uint8_t held[4] = {10, 0, 4, 22};
    // A renewing client names its address in ciaddr and sends no option 50.
    DHCP_TYPE renewal = request(client_a, {53, 1, 3, 255}, held);
    DhservDecision decision = decide(server, renewal);
    EXPECT_EQ(decision.answer, DHCP_ACK);
    EXPECT_EQ(last_byte(decision), 22);
    EXPECT_EQ(decide(server, request(client_b, {53, 1, 3, 255})).answer, 0);  // no address at all
}

TEST(DhcpServer, MalformedRequestsGetNoAnswer) {
    Server server;
    std::vector<DHCP_TYPE> messages = {
        request(client_a, {12, 1, 'x', 255}),                  // no message type
        request(client_a, {53, 1, 7, 255}),                    // a RELEASE
        request(client_a, {53, 1, 3, 50, 3, 10, 0, 4, 255}),  // a 3-byte address
        discover(client_a), discover(client_a), discover(client_a),
    };
    // Messages 3 to 5 are valid DISCOVERs with one field spoilt each: the magic cookie, the
    // operation (2 is a reply) and the hardware address, which becomes all zero.
    messages[3].dp_magic[0] = 0;
    messages[4].dp_op = 2;
    memset(messages[5].dp_chaddr, 0, 6);
    for(const auto& message : messages) EXPECT_EQ(decide(server, message).answer, 0);
    DHCP_TYPE short_one = discover(client_a);
    // One byte less than the fixed part before the options, so the message is too short whatever
    // it contains.
    EXPECT_EQ(dhserv_decide(&server.config, &short_one, offsetof(DHCP_TYPE, dp_options) - 1).answer, 0);
}

// Options in order: type, server, lease time, mask, domain, end; no router or DNS.
TEST(DhcpServer, OfferCarriesTheOptionsInOrder) {
    Server server;
    DHCP_TYPE message = discover(client_a);
    memset(message.dp_options + 4, 0xEE, 20);  // stale bytes must go
    DhservDecision decision = decide(server, message);
    const ip4_addr_t self = ip(10, 0, 4, 20), mask = ip(255, 255, 255, 0);
    dhserv_answer_build(&server.config, &decision, &self, &mask, &message);
    // The lease time of 86400 seconds is 0x00015180, sent high byte first as 0, 1, 0x51, 0x80.
    const Bytes expected = {53, 1, 2, 54, 4, 10, 0, 4, 20, 51, 4, 0, 1, 0x51, 0x80, 1, 4, 255, 255, 255, 0,
                            15, 3, 'u', 's', 'b', 255, 0};
    EXPECT_EQ(Bytes(message.dp_options, message.dp_options + expected.size()), expected);
    EXPECT_EQ(message.dp_op, 2);
    EXPECT_EQ(message.dp_xid, 0x12345678u);
    // The extra parentheses keep the commas of the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(Bytes(message.dp_yiaddr, message.dp_yiaddr + 4), (Bytes{10, 0, 4, 21}));
    server.config.router = ip(10, 0, 4, 1);
    server.config.dns = ip(10, 0, 4, 2);
    dhserv_answer_build(&server.config, &decision, &self, &mask, &message);
    // Type, server, lease time and mask take 3 + 6 + 6 + 6 = 21 bytes. Router, domain and DNS
    // follow with 6 + 5 + 6 = 17, which ends at 38.
    EXPECT_EQ(Bytes(message.dp_options + 21, message.dp_options + 38),
              (Bytes{3, 4, 10, 0, 4, 1, 15, 3, 'u', 's', 'b', 6, 4, 10, 0, 4, 2}));
}

// The socket path: a DISCOVER sent to port 67 of the interface's address gets a broadcast
// OFFER of 516 bytes out of the interface.
std::vector<Bytes> frames_out;

// Stands in for the driver's send function. A packet may be a chain of buffers, so it is copied
// into one block of its total length; the copy also outlives the pbuf, which remains the caller's.
err_t capture_output(struct netif*, struct pbuf* p) {
    Bytes frame(p->tot_len);
    pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    frames_out.push_back(frame);
    return ERR_OK;
}

err_t capture_netif_init(struct netif* netif) {
    netif->linkoutput = capture_output;
    // etharp_output puts the Ethernet header in front and passes the frame to linkoutput, so the
    // captured bytes are whole frames.
    netif->output = etharp_output;
    netif->mtu = 1500;
    netif->hwaddr_len = 6;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

TEST(DhcpServer, AnswersThroughItsSocket) {
    tavotest::run([] {
        network_on_system_start();
        // Static because the lambdas run on the core capture nothing, and because lwIP keeps a
        // pointer to the interface beyond this block.
        static struct netif netif;
        static Server server;
        static struct udp_pcb* client;
        nettest::run_on_core([] {
            ip4_addr_t address = ip(10, 0, 4, 20), mask = ip(255, 255, 255, 0), gateway = ip(0, 0, 0, 0);
            netif_add(&netif, &address, &mask, &gateway, nullptr, capture_netif_init, tcpip_input);
            netif_set_up(&netif);
            server.config.netif = &netif;
            ASSERT_EQ(dhserv_init(&server.config), ERR_OK);
            client = udp_new();
            // Port 68 is the DHCP client port, so the request arrives from where a real client
            // would send it.
            udp_bind(client, &address, 68);
            DHCP_TYPE message = discover(client_a);
            struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, sizeof(message), PBUF_RAM);
            pbuf_take(p, &message, sizeof(message));
            udp_sendto(client, p, &address, 67);
            // udp_sendto does not take over the buffer, so it is released here.
            pbuf_free(p);
        });
        // The datagram is delivered and answered asynchronously, so the server needs this time
        // before it is freed.
        tavo_delay_ms(20);
        nettest::run_on_core([] {
            udp_remove(client);
            dhserv_free();
        });
        std::vector<Bytes> ipv4;
        for(const Bytes& frame : frames_out) {
            // Bringing the interface up can emit ARP frames too. The EtherType sits after the
            // 2-byte pad and two 6-byte addresses, at 14, and 0x0800 is IPv4.
            if(frame.size() > 16 && frame[14] == 0x08 && frame[15] == 0x00) ipv4.push_back(frame);
        }
        ASSERT_EQ(ipv4.size(), 1u);
        const Bytes& frame = ipv4[0];
        ASSERT_EQ(frame.size(), 2u + 14 + 20 + 8 + sizeof(DHCP_TYPE));  // with the 2-byte pad
        EXPECT_EQ(Bytes(frame.begin() + 2, frame.begin() + 8), Bytes(6, 0xFF));
        // The destination address is at offset 16 of the IP header, which follows the pad and the
        // 14-byte Ethernet header.
        EXPECT_EQ(Bytes(frame.begin() + 2 + 14 + 16, frame.begin() + 2 + 14 + 20), Bytes(4, 0xFF));
        EXPECT_EQ(frame[2 + 14 + 20 + 3], 68);  // back to the client's port
        // The DHCP message starts at 2 + 14 + 20 + 8 = 44, after the pad and the Ethernet, IP and
        // UDP headers. Its first option is the message type, so the value is at dp_options[2].
        const auto* answer = reinterpret_cast<const DHCP_TYPE*>(frame.data() + 2 + 14 + 20 + 8);
        EXPECT_EQ(answer->dp_options[2], DHCP_OFFER);
        EXPECT_EQ(answer->dp_yiaddr[3], 21);
    });
}

}  // namespace
