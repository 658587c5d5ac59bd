// Bounds on what lwIP may hold of the runtime heap, so that no flood of packets or connections
// can take the memory the rest of the system needs: a byte budget on every lwIP allocation; a
// cap on the connections in TIME_WAIT, which the device keeps for 2 MSL after every connection
// it closed first and which lwIP alone would only reclaim when an allocation fails; and, once an
// allocation was refused, the release of the closing connections nobody owns any more.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "lwip/opt.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "memmgr.h"

namespace {

// Keeps the payload at the heap's 8-byte alignment and holds the charged size for the free.
constexpr size_t mem_header = 8;
static_assert(mem_header >= sizeof(size_t) && mem_header % MEM_ALIGNMENT == 0);

std::atomic<size_t> mem_in_use{0};
std::atomic<size_t> mem_budget{0};
// Set by a refused allocation; the core thread then gives back what the device is done with.
std::atomic<bool> mem_pressed{false};

size_t mem_budget_bytes() {
    size_t budget = mem_budget.load(std::memory_order_relaxed);
    if(budget == 0) {
        budget = memmgr_get_total_heap() / LWIP_PORT_HEAP_SHARE_DIVISOR;
        mem_budget.store(budget, std::memory_order_relaxed);
    }
    return budget;
}

// Takes bytes from the budget, or nothing when they do not fit; threads race only on the counter.
bool mem_reserve(size_t bytes) {
    const size_t budget = mem_budget_bytes();
    size_t used = mem_in_use.load(std::memory_order_relaxed);
    do {
        if(bytes > budget - used) return false;
    } while(!mem_in_use.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

// Aborting a TIME_WAIT pcb only frees it: no segment is sent, and lwIP tells no owner. A socket
// that shut its sending side still holds its pcb in TIME_WAIT until it reads the peer's FIN and
// closes, so its owner hears of the abort as of any other; else its close would free it again.
void tcp_abort_time_wait(struct tcp_pcb* pcb) {
    const tcp_err_fn errf = pcb->errf;
    void* const arg = pcb->callback_arg;
    tcp_abort(pcb);
    if(errf != nullptr) errf(arg, ERR_ABRT);
}

// Aborts every TIME_WAIT pcb past the first keep ones; lwIP adds them at the head, so the
// newest stay.
void tcp_trim_time_wait(size_t keep) {
    struct tcp_pcb* pcb = tcp_tw_pcbs;
    for(size_t kept = 0; pcb != nullptr && kept < keep; kept++) pcb = pcb->next;
    while(pcb != nullptr) {
        struct tcp_pcb* next = pcb->next;
        tcp_abort_time_wait(pcb);
        pcb = next;
    }
}

// A connection still closing whose owner already let it go (the sequential API and iperf clear
// the argument and the error callback when they close).
bool tcp_is_orphan(const struct tcp_pcb* pcb) {
    const bool closing = pcb->state == FIN_WAIT_1 || pcb->state == FIN_WAIT_2 || pcb->state == CLOSING ||
                         pcb->state == LAST_ACK;
    return closing && pcb->callback_arg == nullptr && pcb->errf == nullptr;
}

// Resets the orphans: under pressure a peer that does not finish its close loses the last bytes
// rather than the system its heap.
void tcp_reap_orphans() {
    struct tcp_pcb* pcb = tcp_active_pcbs;
    while(pcb != nullptr) {
        struct tcp_pcb* next = pcb->next;
        if(tcp_is_orphan(pcb)) tcp_abort(pcb);
        pcb = next;
    }
}

}  // namespace

extern "C" {

void* lwip_port_mem_malloc(size_t size) {
    if(size == 0 || size > SIZE_MAX - mem_header) return nullptr;
    const size_t charged = size + mem_header;
    void* block = nullptr;
    if(mem_reserve(charged)) {
        block = memmgr_try_alloc(charged);
        if(block == nullptr) mem_in_use.fetch_sub(charged, std::memory_order_relaxed);
    }
    if(block == nullptr) {
        mem_pressed.store(true, std::memory_order_relaxed);
        return nullptr;
    }
    memcpy(block, &charged, sizeof(charged));
    return static_cast<uint8_t*>(block) + mem_header;
}

// The runtime's blocks come back zero-filled.
void* lwip_port_mem_calloc(size_t count, size_t size) {
    if(count == 0 || size == 0 || count > SIZE_MAX / size) return nullptr;
    return lwip_port_mem_malloc(count * size);
}

void lwip_port_mem_free(void* pointer) {
    if(pointer == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(pointer) - mem_header;
    size_t charged = 0;
    memcpy(&charged, block, sizeof(charged));
    mem_in_use.fetch_sub(charged, std::memory_order_relaxed);
    free(block);
}

void lwip_port_abort_time_wait(struct tcp_pcb* pcb) {
    tcp_abort_time_wait(pcb);
}

size_t lwip_port_mem_in_use(void) {
    return mem_in_use.load(std::memory_order_relaxed);
}

size_t lwip_port_mem_budget(void) {
    return mem_budget_bytes();
}

// Runs on the core thread between two messages and after each timer, where no pcb list is
// being walked; one message adds at most the TIME_WAIT pcbs of the packets it carries.
void lwip_port_housekeeping(void) {
    const bool pressed = mem_pressed.exchange(false, std::memory_order_relaxed);
    tcp_trim_time_wait(pressed ? 0 : LWIP_PORT_TCP_TIME_WAIT_MAX);
    if(pressed) tcp_reap_orphans();
}

}  // extern "C"
