/*
 * Exercises the lwIP port layer and the stack's IPv4 input hook, partly as bare primitives and
 * partly on a running stack. Tests of primitives call sys_init themselves; tests of connections
 * start the stack with network_on_system_start and make their raw API calls inside
 * nettest::run_on_core, because such calls crash on another thread. lwIP's callbacks leave what
 * they saw in namespace-scope variables for later steps to check. Between steps the test thread
 * sleeps, which gives the core time to carry packets over the loopback interface. A failed ASSERT
 * inside a run_on_core body leaves that body only, not the test.
 */
#include <atomic>
#include <set>
#include <vector>

#include "lwip/api.h"
#include "lwip/etharp.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/prot/ip4.h"
#include "lwip/prot/tcp.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "lwip_hooks.h"
#include "memmgr.h"
#include "netif/ethernet.h"
#include "network.h"
#include "network_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"

namespace {

TEST(LwipPort, SemaphoreWaitTimesOutAfterItsTimeout) {
    tavotest::run([] {
        sys_init();
        sys_sem_t sem;
        ASSERT_EQ(sys_sem_new(&sem, 0), ERR_OK);
        const u32_t start = sys_now();
        EXPECT_EQ(sys_arch_sem_wait(&sem, 5), SYS_ARCH_TIMEOUT);
        // Unsigned subtraction keeps the elapsed time right even if sys_now wraps between the two
        // readings.
        EXPECT_GE(sys_now() - start, 5u);
        sys_sem_signal(&sem);
        EXPECT_EQ(sys_arch_sem_wait(&sem, 5), 1u);
        sys_sem_signal(&sem);
        // A timeout of 0 means wait forever in lwIP, so the signal has to come first or this call
        // would never return.
        EXPECT_EQ(sys_arch_sem_wait(&sem, 0), 1u);
        sys_sem_free(&sem);
        EXPECT_FALSE(sys_sem_valid(&sem));
    });
}

TEST(LwipPort, MailboxEmptyFullAndTimeout) {
    tavotest::run([] {
        sys_init();
        sys_mbox_t mbox;
        ASSERT_EQ(sys_mbox_new(&mbox, 2), ERR_OK);
        int first = 1, second = 2;
        // Preset to a non-null pointer, so that the nullptr check below proves the empty fetch
        // wrote to it.
        void* out = &first;
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &out), SYS_MBOX_EMPTY);
        EXPECT_EQ(out, nullptr);
        const auto failed = lwip_stats.sys.mbox.err;
        EXPECT_EQ(sys_mbox_trypost(&mbox, &first), ERR_OK);
        // The blocking post would wait on a full mailbox. One of the two slots is still free here,
        // so it returns at once, and the next trypost is the one that gets refused.
        sys_mbox_post(&mbox, &second);
        EXPECT_EQ(sys_mbox_trypost(&mbox, &first), ERR_MEM);
        EXPECT_EQ(lwip_stats.sys.mbox.err, failed + 1);
        EXPECT_EQ(sys_arch_mbox_tryfetch(&mbox, &out), 0u);
        EXPECT_EQ(out, &first);
        // A null destination takes &second off the queue without handing it over. The mailbox is
        // empty after this, which the timed fetch below relies on.
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, nullptr, 0), 1u);  // dropped
        out = &first;
        EXPECT_EQ(sys_arch_mbox_fetch(&mbox, &out, 5), SYS_ARCH_TIMEOUT);
        EXPECT_EQ(out, nullptr);
        sys_mbox_free(&mbox);
        EXPECT_FALSE(sys_mbox_valid(&mbox));
    });
}

TEST(LwipPort, ProtectionNestsOnOneThread) {
    tavotest::run([] {
        sys_init();
        SYS_ARCH_DECL_PROTECT(outer);
        SYS_ARCH_DECL_PROTECT(inner);
        SYS_ARCH_PROTECT(outer);
        SYS_ARCH_PROTECT(inner);
        std::atomic<bool> got{false};
        // This thread blocks in SYS_ARCH_PROTECT while the test thread holds the protection. If
        // the inner unprotect already let go, it could set got before the EXPECT_FALSE; only the
        // outer one may release it.
        TavoThread* other = tavotest::spawn("other", TavoThreadPriorityHigh, [&] {
            SYS_ARCH_DECL_PROTECT(level);
            SYS_ARCH_PROTECT(level);
            got = true;
            SYS_ARCH_UNPROTECT(level);
        });
        SYS_ARCH_UNPROTECT(inner);
        EXPECT_FALSE(got);
        SYS_ARCH_UNPROTECT(outer);
        // Joining is possible only after the outer unprotect: before it, the other thread would
        // still be waiting for the protection and the join would never end.
        tavo_thread_join(other);
        tavo_thread_free(other);
        EXPECT_TRUE(got);
    });
}

// The thread keeps its first semaphore, and gives it back when it ends without clean-up.
TEST(LwipPort, NetconnSemaphoreKeptOnceAndReleasedAtThreadEnd) {
    tavotest::run([] {
        sys_init();
        const auto used = lwip_stats.sys.sem.used;
        TavoThread* worker = tavotest::spawn("worker", TavoThreadPriorityNormal, [] {
            EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
            sys_arch_netconn_sem_alloc();
            sys_sem_t* first = sys_arch_netconn_sem_get();
            ASSERT_NE(first, nullptr);
            // The second call has to keep the existing semaphore. A replacement would lose the
            // first one and leave the used count one too high after the thread ends.
            sys_arch_netconn_sem_alloc();
            EXPECT_EQ(sys_arch_netconn_sem_get(), first);
        });
        tavo_thread_join(worker);
        tavo_thread_free(worker);
        EXPECT_EQ(lwip_stats.sys.sem.used, used);
        EXPECT_EQ(sys_arch_netconn_sem_get(), nullptr);
    });
}

// A thread made by the port whose function returns leaves nothing behind.
TEST(LwipPort, ReturningPortThreadIsReleased) {
    tavotest::run([] {
        sys_init();
        const size_t free_before = memmgr_get_free_heap();
        // Static because the thread function is a plain function pointer, so its lambda cannot
        // capture a local.
        static std::atomic<int> ran{0};
        sys_thread_new("short", [](void*) { ran++; }, nullptr, 2048, 0);
        // The counter goes up before the thread has ended and its memory is back, so the loop
        // waits for both, checking up to 100 times with 1 ms between.
        for(int i = 0; i < 100 && (ran == 0 || memmgr_get_free_heap() != free_before); i++) tavo_delay_ms(1);
        EXPECT_EQ(ran, 1);
        EXPECT_EQ(memmgr_get_free_heap(), free_before);
    });
}

TEST(LwipPortDeathTest, SecondInitCrashes) {
    // EXPECT_EXIT runs the body in a child process, so the crash does not end the test program.
    // The child must exit with status 3 and its error output must match the text.
    EXPECT_EXIT(tavotest::run([] {
                    sys_init();
                    sys_init();
                }),
                ::testing::ExitedWithCode(3), "tavo_check failed");
}

TEST(LwipPortDeathTest, CoreCallFromAnotherThreadCrashes) {
    EXPECT_EXIT(tavotest::run([] {
                    network_on_system_start();
                    udp_new();
                }),
                ::testing::ExitedWithCode(3), "Function called from wrong thread");
}

TEST(LwipPortDeathTest, CoreCallFromInterruptCrashes) {
    EXPECT_EXIT(tavotest::run([] {
                    sys_init();
                    // Calls the check directly from a simulated interrupt, so the stack itself
                    // need not be running.
                    tavotest::run_in_isr([] { sys_check_core_locking(); });
                }),
                ::testing::ExitedWithCode(3), "Function called from an ISR");
}

TEST(LwipPortDeathTest, FailedAssertionCrashesWithItsText) {
    EXPECT_EXIT(tavotest::run([] { LWIP_ASSERT("failed to create tcpip_thread mbox", 0); }),
                ::testing::ExitedWithCode(3), "failed to create tcpip_thread mbox");
}

// Reports success and sends nothing. The pbuf is not freed here because the caller of linkoutput
// keeps its reference.
err_t drop_output(struct netif*, struct pbuf*) {
    return ERR_OK;
}

err_t test_netif_init(struct netif* netif) {
    netif->linkoutput = drop_output;
    netif->output = etharp_output;
    netif->mtu = 1500;
    return ERR_OK;
}

// An IPv4 header from 10.0.4.21 to the given last byte of 10.0.4.x.
struct pbuf* ip_packet_to(uint8_t last) {
    // Only the version, header length and addresses are filled in; total length, TTL and checksum
    // stay zero. That is enough for a direct call of the hook, but not for ip4_input. The caller
    // owns the pbuf.
    struct pbuf* p = pbuf_alloc(PBUF_RAW, IP_HLEN, PBUF_RAM);
    auto* header = static_cast<struct ip_hdr*>(p->payload);
    memset(header, 0, IP_HLEN);
    // The header length field counts 32-bit words: 20 bytes / 4 = 5.
    IPH_VHL_SET(header, 4, IP_HLEN / 4);
    IP4_ADDR(&header->src, 10, 0, 4, 21);
    IP4_ADDR(&header->dest, 10, 0, 4, last);
    return p;
}

TEST(LwipHooks, GuardedAddressOnlyThroughItsInterface) {
    tavotest::run([] {
        network_on_system_start();
        nettest::run_on_core([] {
            // Static because netif_add links the interfaces into lwIP's own list, which still
            // points at them after this body returns.
            static struct netif usb, other;
            ip4_addr_t address, mask, gateway;
            IP4_ADDR(&address, 10, 0, 4, 20);
            IP4_ADDR(&mask, 255, 255, 255, 0);
            ip4_addr_set_zero(&gateway);
            netif_add(&usb, &address, &mask, &gateway, nullptr, test_netif_init, tcpip_input);
            IP4_ADDR(&address, 192, 168, 1, 2);
            netif_add(&other, &address, &mask, &gateway, nullptr, test_netif_init, tcpip_input);
            // The hook returns 0 when the packet stays with the caller and 1 when it has consumed
            // it. So one pbuf serves the first three calls, and a new one is needed after the call
            // that returns 1.
            struct pbuf* p = ip_packet_to(20);
            EXPECT_EQ(lwip_hook_ip4_input(p, &other), 0) << "no guard set";
            lwip_hook_set_guarded_netif(&usb);
            EXPECT_EQ(lwip_hook_ip4_input(p, &usb), 0);
            EXPECT_EQ(lwip_hook_ip4_input(p, &other), 1);  // freed by the hook
            p = ip_packet_to(99);
            EXPECT_EQ(lwip_hook_ip4_input(p, &other), 0);
            pbuf_free(p);
            lwip_hook_set_guarded_netif(nullptr);
        });
    });
}

// A listener on `port` of every address that hands its connections to `accept`; false when
// lwIP has none to give.
bool listen_on(u16_t port, tcp_accept_fn accept) {
    struct tcp_pcb* listener = tcp_new();
    if(listener == nullptr || tcp_bind(listener, IP_ADDR_ANY, port) != ERR_OK) return false;
    // tcp_listen frees the pcb it is given and returns a smaller one for listening, so the old
    // pointer must not be used after it succeeds.
    listener = tcp_listen(listener);
    if(listener == nullptr) return false;
    tcp_accept(listener, accept);
    return true;
}

constexpr u16_t last_ack_port = 8100;
// Set by the accept callback and read in later calls on the core thread. The two atomics below are
// also read from the test thread.
struct tcp_pcb* last_ack_server = nullptr;
std::atomic<bool> last_ack_fin_seen{false};
std::atomic<err_t> last_ack_error{ERR_OK};
int last_ack_owner;

err_t last_ack_keep_fin(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    // A null pbuf stands for the peer's FIN. Returning without closing leaves the pcb in
    // CLOSE_WAIT, where the test picks it up.
    if(p == nullptr) {
        last_ack_fin_seen = true;
        return ERR_OK;
    }
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
}

err_t last_ack_accept(void*, struct tcp_pcb* pcb, err_t err) {
    if(err != ERR_OK || pcb == nullptr) return ERR_VAL;
    last_ack_server = pcb;
    tcp_arg(pcb, &last_ack_owner);
    tcp_recv(pcb, last_ack_keep_fin);
    tcp_err(pcb, [](void*, err_t error) { last_ack_error = error; });
    return ERR_OK;
}

// A socket whose peer closed first shuts its sending side, then reads the peer's FIN (the
// sequential API shuts the receive side then) and still holds the pcb: when the peer's last
// acknowledgement frees it, the owner is told, so that its close does not free it again.
TEST(LwipHooks, OwnerHearsOfItsConnectionFreedInLastAck) {
    tavotest::run([] {
        network_on_system_start();
        nettest::run_on_core([] {
            ASSERT_TRUE(listen_on(last_ack_port, last_ack_accept));
            ip_addr_t loopback;
            ip_addr_set_loopback(0, &loopback);
            struct tcp_pcb* client = tcp_new();
            // The client closes as soon as it is connected, which makes the server side the one
            // that receives a FIN first.
            ASSERT_EQ(tcp_connect(client, &loopback, last_ack_port,
                          [](void*, struct tcp_pcb* pcb, err_t) { return tcp_close(pcb); }),
                ERR_OK);
        });
        tavo_delay_ms(50);
        // The flag is set only by a callback that last_ack_accept installs, so once it is true
        // last_ack_server is known to be set and the next step may dereference it.
        ASSERT_TRUE(last_ack_fin_seen.load());
        nettest::run_on_core([] {
            ASSERT_EQ(last_ack_server->state, CLOSE_WAIT);
            // The arguments are receive side, then sending side. Shutting the sending side in
            // CLOSE_WAIT sends our FIN and moves to LAST_ACK. The peer's last acknowledgement
            // cannot be processed while this body occupies the core thread, so the pcb still
            // exists for the remaining calls.
            ASSERT_EQ(tcp_shutdown(last_ack_server, 0, 1), ERR_OK);
            ASSERT_EQ(last_ack_server->state, LAST_ACK);
            ASSERT_EQ(tcp_shutdown(last_ack_server, 1, 0), ERR_OK);
        });
        tavo_delay_ms(50);
        // The pcb is gone by now, so only the recorded error is read, not last_ack_server.
        EXPECT_EQ(last_ack_error.load(), ERR_CLSD);
    });
}

constexpr u16_t closed_windows_port = 8101;
struct tcp_pcb* closed_windows_server = nullptr;

// Takes what arrives and never reads it: the window it offers closes.
err_t keep_unread(void*, struct tcp_pcb*, struct pbuf* p, err_t) {
    // Freeing the pbuf without calling tcp_recved is what closes the window: the bytes are never
    // credited back to the sender.
    if(p != nullptr) pbuf_free(p);
    return ERR_OK;
}

// Keeps as much queued as the send buffer takes, so that a window probe always has a byte.
void keep_sending(struct tcp_pcb* pcb) {
    // Static because tcp_write is called without the copy flag: lwIP refers to these bytes until
    // they are acknowledged, long after this function returns.
    static const char data[TCP_MSS] = {};
    while(tcp_sndbuf(pcb) > 0 && tcp_sndqueuelen(pcb) < TCP_SND_QUEUELEN - 1) {
        const u16_t n = LWIP_MIN(tcp_sndbuf(pcb), static_cast<u16_t>(sizeof(data)));
        if(tcp_write(pcb, data, n, 0) != ERR_OK) break;
    }
    // tcp_write only queues; this sends whatever the peer's window allows.
    tcp_output(pcb);
}

void read_nothing_send_all(struct tcp_pcb* pcb) {
    tcp_recv(pcb, keep_unread);
    tcp_sent(pcb, [](void*, struct tcp_pcb* pcb, u16_t) -> err_t {
        keep_sending(pcb);
        return ERR_OK;
    });
    // The sent callback runs only after an acknowledgement, so the first data has to be queued
    // here to start the cycle.
    keep_sending(pcb);
}

// Two ends that never read and always have more to send: both windows close, and each probes the
// other's. What passes between them then is the probes and their answers, not an endless
// exchange of acknowledgements.
TEST(LwipHooks, ClosedWindowsBothWaysExchangeOnlyProbes) {
    tavotest::run([] {
        network_on_system_start();
        struct tcp_pcb* client = nullptr;
        nettest::run_on_core([&] {
            ASSERT_TRUE(listen_on(closed_windows_port, [](void*, struct tcp_pcb* pcb, err_t err) -> err_t {
                if(err != ERR_OK || pcb == nullptr) return ERR_VAL;
                closed_windows_server = pcb;
                read_nothing_send_all(pcb);
                return ERR_OK;
            }));
            ip_addr_t loopback;
            ip_addr_set_loopback(0, &loopback);
            client = tcp_new();
            ASSERT_EQ(tcp_connect(client, &loopback, closed_windows_port,
                          [](void*, struct tcp_pcb* pcb, err_t) -> err_t {
                              read_nothing_send_all(pcb);
                              return ERR_OK;
                          }),
                ERR_OK);
        });
        tavo_delay_ms(2000);
        uint32_t sent_before = 0;
        nettest::run_on_core([&] {
            ASSERT_NE(closed_windows_server, nullptr);
            // snd_wnd is the window the other end offers, so zero on both pcbs means that neither
            // side may send ordinary data.
            EXPECT_EQ(client->snd_wnd, 0u);
            EXPECT_EQ(closed_windows_server->snd_wnd, 0u);
            sent_before = lwip_stats.tcp.xmit;
        });
        tavo_delay_ms(5000);
        nettest::run_on_core([&] {
            // Both ends live in this one stack, so the counter covers the segments of both. Fewer
            // than 40 in 5 seconds is under 8 a second.
            EXPECT_LT(lwip_stats.tcp.xmit - sent_before, 40u);
            tcp_abort(client);
            // Still valid after the first abort: the reset sent to this end waits in the loopback
            // queue until the core thread is free again.
            tcp_abort(closed_windows_server);
        });
    });
}

constexpr u16_t time_wait_port = 8102, time_wait_peer_port = 8103;

// A SYN from the loopback peer's port to ours, as it arrives at the IP layer.
struct pbuf* syn_packet(u32_t seqno) {
    constexpr u16_t length = IP_HLEN + TCP_HLEN;
    struct pbuf* p = pbuf_alloc(PBUF_RAW, length, PBUF_RAM);
    memset(p->payload, 0, length);
    auto* ip = static_cast<struct ip_hdr*>(p->payload);
    IPH_VHL_SET(ip, 4, IP_HLEN / 4);
    IPH_LEN_SET(ip, lwip_htons(length));
    IPH_TTL_SET(ip, 64);
    IPH_PROTO_SET(ip, IP_PROTO_TCP);
    IP4_ADDR(&ip->src, 127, 0, 0, 1);
    IP4_ADDR(&ip->dest, 127, 0, 0, 1);
    // Computed after the other header fields are set, since it covers them all; its own field is
    // still zero from the memset.
    IPH_CHKSUM_SET(ip, inet_chksum(ip, IP_HLEN));
    auto* tcp = reinterpret_cast<struct tcp_hdr*>(static_cast<u8_t*>(p->payload) + IP_HLEN);
    tcp->src = lwip_htons(time_wait_peer_port);
    tcp->dest = lwip_htons(time_wait_port);
    tcp->seqno = lwip_htonl(seqno);
    TCPH_HDRLEN_FLAGS_SET(tcp, TCP_HLEN / 4, TCP_SYN);
    tcp->wnd = lwip_htons(TCP_WND);
    ip4_addr_t source, destination;
    ip4_addr_copy(source, ip->src);
    ip4_addr_copy(destination, ip->dest);
    // Moves the payload to the TCP header so that the checksum covers the segment and the pseudo
    // header, not the IP header. pbuf_add_header then restores the start that the hook and
    // ip4_input expect.
    pbuf_remove_header(p, IP_HLEN);
    tcp->chksum = inet_chksum_pseudo(p, IP_PROTO_TCP, TCP_HLEN, &source, &destination);
    pbuf_add_header(p, IP_HLEN);
    return p;
}

struct tcp_pcb* find_pcb(struct tcp_pcb* list, enum tcp_state state) {
    for(struct tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
        // The ports are matched from the listener's side, 8102 local and 8103 remote. The client's
        // pcb has them the other way round and is not found.
        if(pcb->local_port == time_wait_port && pcb->remote_port == time_wait_peer_port && pcb->state == state) {
            return pcb;
        }
    }
    return nullptr;
}

// We close first, so our end of the connection waits in TIME_WAIT. A SYN from the same peer port
// whose sequence is past all that connection received opens a new connection at once; one that
// is not gets lwIP's answer from TIME_WAIT, which stays.
TEST(LwipHooks, ANewConnectionFromAPortInTimeWaitIsTakenAtOnce) {
    tavotest::run([] {
        network_on_system_start();
        nettest::run_on_core([] {
            ASSERT_TRUE(listen_on(time_wait_port, [](void*, struct tcp_pcb* pcb, err_t err) -> err_t {
                if(err != ERR_OK || pcb == nullptr) return ERR_VAL;
                return tcp_close(pcb);
            }));
            ip_addr_t loopback;
            ip_addr_set_loopback(0, &loopback);
            struct tcp_pcb* client = tcp_new();
            // A fixed client port lets syn_packet later repeat exactly this pair of ports.
            ASSERT_EQ(tcp_bind(client, IP_ADDR_ANY, time_wait_peer_port), ERR_OK);
            tcp_recv(client, [](void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) -> err_t {
                if(p != nullptr) {
                    tcp_recved(pcb, p->tot_len);
                    pbuf_free(p);
                    return ERR_OK;
                }
                // Closing on the FIN sends the client's own FIN, which takes the server side on to
                // TIME_WAIT.
                return tcp_close(pcb);
            });
            ASSERT_EQ(tcp_connect(client, &loopback, time_wait_port, nullptr), ERR_OK);
        });
        tavo_delay_ms(50);
        nettest::run_on_core([] {
            struct tcp_pcb* waiting = find_pcb(tcp_tw_pcbs, TIME_WAIT);
            ASSERT_NE(waiting, nullptr);
            struct netif* loop = netif_find("lo0");
            ASSERT_NE(loop, nullptr);
            // With rcv_nxt at 5000, these SYNs carry 5000 and 4000. Neither is past what was
            // received, so the waiting pcb must stay.
            for(u32_t behind : {0u, 1000u}) {
                struct pbuf* p = syn_packet(waiting->rcv_nxt - behind);
                ASSERT_EQ(lwip_hook_ip4_input(p, loop), 0);
                EXPECT_EQ(find_pcb(tcp_tw_pcbs, TIME_WAIT), waiting) << "a SYN " << behind << " bytes behind";
                pbuf_free(p);
            }
            // Continuing the example, 6000 is past 5000, so the hook removes the waiting pcb. The
            // sequence is read before that call; waiting must not be dereferenced after it.
            struct pbuf* p = syn_packet(waiting->rcv_nxt + 1000);
            ASSERT_EQ(lwip_hook_ip4_input(p, loop), 0);
            EXPECT_EQ(find_pcb(tcp_tw_pcbs, TIME_WAIT), nullptr);
            // The hook only cleared the way and returned 0; ip4_input delivers the SYN to the
            // listener, which creates the SYN_RCVD pcb. It also takes over the pbuf, so there is
            // no pbuf_free here.
            ip4_input(p, loop);
            EXPECT_NE(find_pcb(tcp_active_pcbs, SYN_RCVD), nullptr);
        });
    });
}

// Initial sequence numbers of connections opened in one go on the core thread: neither equal
// nor evenly spaced, as a count of timer ticks would make them.
TEST(LwipPort, InitialSequenceNumbersAreNotAFunctionOfTheTick) {
    tavotest::run([] {
        network_on_system_start();
        std::vector<uint32_t> isns;
        nettest::run_on_core([&] {
            ip_addr_t loopback;
            IP_ADDR4(&loopback, 127, 0, 0, 1);
            for(int i = 0; i < 16; i++) {
                struct tcp_pcb* pcb = tcp_new();
                ASSERT_NE(pcb, nullptr);
                ASSERT_EQ(tcp_connect(pcb, &loopback, 9, nullptr), ERR_OK);
                // tcp_connect sets lastack to one below the initial sequence number, so adding 1
                // gives that number back.
                isns.push_back(pcb->lastack + 1);
                tcp_abort(pcb);
            }
        });
        ASSERT_EQ(isns.size(), 16u);
        std::set<uint32_t> distinct(isns.begin(), isns.end()), steps;
        // Differences are taken modulo 2^32. Numbers such as 100, 164, 228 would all differ yet
        // leave the single step 64, which fails the check on steps.
        for(size_t i = 1; i < isns.size(); i++) steps.insert(isns[i] - isns[i - 1]);
        EXPECT_EQ(distinct.size(), isns.size());
        EXPECT_GT(steps.size(), 1u);
        // The set is sorted, so this is the largest number. 1 << 24 is 16777216, which a
        // millisecond count reaches only after about 4.7 hours.
        EXPECT_GT(*distinct.rbegin(), 1u << 24);  // far from a count since boot
    });
}

}  // namespace
