#include <cstring>

#include "lwip/ip_addr.h"
#include "lwip/mem.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "memmgr.h"
#include "network.h"
#include "network_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_kernel.h"

namespace {

constexpr u16_t closer_port = 8000;
constexpr size_t block_count = 256;

size_t time_wait_count() {
    size_t count = 0;
    nettest::run_on_core([&] {
        for(struct tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) count++;
    });
    return count;
}

// Allocates blocks of size bytes through lwIP until one is refused; returns how many it got.
size_t exhaust(void* (&blocks)[block_count], size_t size) {
    size_t taken = 0;
    while(taken < block_count && (blocks[taken] = mem_malloc(static_cast<mem_size_t>(size))) != nullptr) taken++;
    return taken;
}

void release(void* (&blocks)[block_count], size_t taken) {
    for(size_t i = 0; i < taken; i++) mem_free(blocks[i]);
}

TEST(LwipLimits, BudgetRefusesPastItsShareAndFreesGiveItBack) {
    tavotest::run([] {
        sys_init();
        const size_t budget = lwip_port_mem_budget();
        EXPECT_EQ(budget, memmgr_get_total_heap() / LWIP_PORT_HEAP_SHARE_DIVISOR);
        const size_t in_use = lwip_port_mem_in_use();
        const size_t heap_free = memmgr_get_free_heap();
        EXPECT_EQ(mem_malloc(static_cast<mem_size_t>(budget)), nullptr);
        const size_t size = budget / 100;
        static void* blocks[block_count];
        const size_t taken = exhaust(blocks, size);
        ASSERT_LT(taken, block_count);
        EXPECT_GE(taken, 98u);
        EXPECT_LE(lwip_port_mem_in_use(), budget);
        EXPECT_GT(lwip_port_mem_in_use() + size + 8, budget);
        // The heap gives lwIP only the budget; the rest stays for everyone else.
        EXPECT_LE(memmgr_get_free_heap(), heap_free - (budget - size - 8));
        EXPECT_GE(memmgr_get_free_heap(), heap_free - budget - taken * 16);
        void* zeroed = mem_calloc(1, static_cast<mem_size_t>(size));
        EXPECT_EQ(zeroed, nullptr);
        release(blocks, taken);
        EXPECT_EQ(lwip_port_mem_in_use(), in_use);
        EXPECT_EQ(memmgr_get_free_heap(), heap_free);
        zeroed = mem_calloc(16, 4);
        ASSERT_NE(zeroed, nullptr);
        for(size_t i = 0; i < 64; i++) EXPECT_EQ(static_cast<uint8_t*>(zeroed)[i], 0);
        mem_free(zeroed);
        EXPECT_EQ(lwip_port_mem_in_use(), in_use);
    });
}

err_t close_at_once(void*, struct tcp_pcb* pcb, err_t err) {
    if(err != ERR_OK || pcb == nullptr) return ERR_VAL;
    return tcp_close(pcb);
}

err_t connected(void*, struct tcp_pcb*, err_t) {
    return ERR_OK;
}

err_t ignore_data_and_fin(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    if(p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

int owner_marker;

// Every second accepted connection keeps an owner when it is closed.
err_t close_half_owned(void*, struct tcp_pcb* pcb, err_t err) {
    static int accepted = 0;
    if(err != ERR_OK || pcb == nullptr) return ERR_VAL;
    if(accepted++ % 2 == 0) tcp_arg(pcb, &owner_marker);
    return tcp_close(pcb);
}

size_t fin_wait_2_count(bool owned) {
    size_t count = 0;
    nettest::run_on_core([&] {
        for(struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
            if(pcb->state == FIN_WAIT_2 && (pcb->callback_arg == &owner_marker) == owned) count++;
        }
    });
    return count;
}

// Connections the device closes first end in its TIME_WAIT; their peers (lwIP's default receive
// callback) close when they see the FIN.
void open_and_get_closed(size_t count, bool peer_closes = true) {
    nettest::run_on_core([count, peer_closes] {
        ip_addr_t loopback;
        ip_addr_set_loopback(0, &loopback);
        for(size_t i = 0; i < count; i++) {
            struct tcp_pcb* client = tcp_new();
            ASSERT_NE(client, nullptr);
            if(!peer_closes) tcp_recv(client, ignore_data_and_fin);
            ASSERT_EQ(tcp_connect(client, &loopback, closer_port, connected), ERR_OK);
        }
    });
    tavo_delay_ms(50);
}

// Starts the stack with a listener on closer_port that handles each connection with accept.
void start_with_closer(tcp_accept_fn accept) {
    network_on_system_start();
    nettest::run_on_core([accept] {
        struct tcp_pcb* listener = tcp_new();
        ASSERT_EQ(tcp_bind(listener, IP_ADDR_ANY, closer_port), ERR_OK);
        listener = tcp_listen(listener);
        ASSERT_NE(listener, nullptr);
        tcp_accept(listener, accept);
    });
}

// Has one allocation refused, gives everything back and lets the core take one step.
void press_and_step() {
    static void* blocks[block_count];
    release(blocks, exhaust(blocks, lwip_port_mem_budget() / 100));
    nettest::run_on_core([] {});
}

TEST(LwipLimits, TimeWaitStaysAtItsCapAndGoesUnderPressure) {
    tavotest::run([] {
        start_with_closer(close_at_once);
        const size_t in_use = lwip_port_mem_in_use();
        // In small batches: the loopback interface queues only a few packets.
        for(int round = 0; round < 3 * LWIP_PORT_TCP_TIME_WAIT_MAX / 8; round++) {
            open_and_get_closed(8);
            EXPECT_LE(time_wait_count(), static_cast<size_t>(LWIP_PORT_TCP_TIME_WAIT_MAX));
        }
        EXPECT_EQ(time_wait_count(), static_cast<size_t>(LWIP_PORT_TCP_TIME_WAIT_MAX));
        nettest::run_on_core([] { EXPECT_EQ(tcp_active_pcbs, nullptr) << "every connection is through"; });
        EXPECT_LT(lwip_port_mem_in_use(), in_use + LWIP_PORT_TCP_TIME_WAIT_MAX * (sizeof(struct tcp_pcb) + 16) + 4096);
        // A refused allocation makes the core drop every TIME_WAIT pcb at its next step.
        press_and_step();
        EXPECT_EQ(time_wait_count(), 0u);
        // New connections still go through and are closed as before.
        open_and_get_closed(4);
        EXPECT_EQ(time_wait_count(), 4u);
    });
}

// Peers that never close leave the device's closed connections in FIN_WAIT_2; under pressure
// those nobody owns any more are reset, the others stay.
TEST(LwipLimits, OrphansAreResetUnderPressure) {
    tavotest::run([] {
        start_with_closer(close_half_owned);
        for(int round = 0; round < 4; round++) open_and_get_closed(4, false);
        EXPECT_EQ(fin_wait_2_count(false), 8u);
        EXPECT_EQ(fin_wait_2_count(true), 8u);
        nettest::run_on_core([] {});
        EXPECT_EQ(fin_wait_2_count(false), 8u) << "no pressure, no reaping";
        press_and_step();
        EXPECT_EQ(fin_wait_2_count(false), 0u);
        EXPECT_EQ(fin_wait_2_count(true), 8u);
    });
}

err_t keep_fin(void*, struct tcp_pcb* pcb, struct pbuf* p, err_t) {
    if(p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

err_t owned_error = ERR_OK;

// As a socket does: shuts its sending side and keeps the pcb until it reads the peer's FIN.
err_t shut_sending_side_owned(void*, struct tcp_pcb* pcb, err_t err) {
    if(err != ERR_OK || pcb == nullptr) return ERR_VAL;
    tcp_arg(pcb, &owner_marker);
    tcp_recv(pcb, keep_fin);
    tcp_err(pcb, [](void*, err_t error) { owned_error = error; });
    return tcp_shutdown(pcb, 0, 1);
}

// A connection in TIME_WAIT that its owner still holds is dropped under pressure like the
// others, and the owner is told, so that it never closes the freed pcb.
TEST(LwipLimits, OwnerHearsOfItsTimeWaitDroppedUnderPressure) {
    tavotest::run([] {
        start_with_closer(shut_sending_side_owned);
        open_and_get_closed(1);
        nettest::run_on_core([] {
            ASSERT_NE(tcp_tw_pcbs, nullptr);
            EXPECT_EQ(tcp_tw_pcbs->callback_arg, &owner_marker);
        });
        press_and_step();
        EXPECT_EQ(time_wait_count(), 0u);
        EXPECT_EQ(owned_error, ERR_ABRT);
    });
}

}  // namespace
