// The simulated core. Every context is a fiber on the one host thread that runs the core, so a
// context switch is a stack switch, not a host thread hand-off. One host mutex (`g.mtx`) guards
// only what host threads share with the core: the input inbox and the clock controls. Everything
// else is touched only by the core's thread, so it needs no lock.
#include "sim/cpu.h"
#include "sim/cpu_model.hpp"

#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

extern "C" void xPortSysTickHandler(void) __attribute__((weak));

#if !defined(__x86_64__)
#error "the core's stack switch is written for x86-64"
#endif

// Saves what a call must preserve (rbx, rbp, r12-r15, the SSE and x87 control words) on the
// current stack, stores the stack pointer in *save and resumes the stack saved at `to`. Unlike
// swapcontext it leaves the signal mask alone: no system call per switch.
extern "C" void sim_cpu_stack_switch(void **save, void *to);
asm(R"(
    .text
    .globl sim_cpu_stack_switch
    .hidden sim_cpu_stack_switch
    .type sim_cpu_stack_switch, @function
sim_cpu_stack_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size sim_cpu_stack_switch, .-sim_cpu_stack_switch
)");

struct sim_ctx {
    void *sp = nullptr;  // its saved registers, while it does not run
    void (*entry)(void *) = nullptr;
    void *arg = nullptr;
    // Above a guard page; none for main, which runs on its host thread's own stack.
    char *stack = nullptr;
    size_t stack_bytes = 0;
    int saved_errno = 0;  // errno is the host thread's, and every context shares that thread
    uintptr_t stack_hi = 0;
    uintptr_t stack_lo = UINTPTR_MAX;
    size_t stack_limit = 0;
    bool stack_overflowed = false;
#if defined(__SANITIZE_ADDRESS__)
    void *asan_fake_stack = nullptr;
    const void *asan_bottom = nullptr;
    size_t asan_size = 0;
#endif
};

namespace {

constexpr uint64_t kNever = UINT64_MAX;
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr auto kPeerWaitPoll = std::chrono::milliseconds(1);  // while a peer waits to be taken in
constexpr int32_t kThreadLevel = 256;  // execution level of thread mode
constexpr uint32_t kResetClockHz = 4000000;

struct Active {
    uint32_t exc;
    int32_t level;  // below 0 for NMI and HardFault
};

struct Irq {
    sim_handler_t handler = nullptr;
    bool enabled = false;
    bool active = false;
    uint8_t level = 0;
};

struct Input {
    uint64_t stamp;
    sim::Callback fn;
};

struct QuietEvent {
    uint64_t at;
    uint64_t order;
    sim::Callback fn;
    uint64_t activity;  // the core's activity when it was queued: quiet only while it stands
    uint32_t slot;
    bool before(uint64_t t, uint64_t o) const { return at != t ? at < t : order < o; }
};

// A queued event's place: its id is (order << kSlotBits) | slot; order 0 marks a free slot.
constexpr unsigned kSlotBits = 24;
constexpr uint64_t kSlotMask = (uint64_t(1) << kSlotBits) - 1;
struct EventSlot {
    uint64_t order = 0;
    uint64_t at = 0;
    bool quiet = false;
    sim::Callback fn;  // ordinary events; a quiet one keeps its own in the quiet queue
};

struct Queued {
    uint64_t at;
    uint64_t order;
    uint32_t slot;
    // The heap's top is the earliest.
    bool operator<(const Queued &o) const { return at != o.at ? at > o.at : order > o.order; }
};

struct Core {
    // ---- shared with host threads (under mtx or atomic) ----
    std::mutex mtx;
    std::condition_variable host_cv;  // inputs and clock controls wake a sleeping core
    bool claimed = false;             // a host thread runs the core
    std::vector<Input> inbox;
    std::atomic<bool> inbox_nonempty{false};
    std::atomic<uint64_t> now{0};
    std::atomic<uint64_t> limit{kNever};
    std::atomic<int> flows{0};
    std::atomic<bool (*)(void)> peer_probe{nullptr};
    std::atomic<int> mode{SIM_CLOCK_REALTIME};
    uint64_t control_epoch = 0;      // bumped by every control change (under mtx)

    // ---- core only ----
    sim_ctx main;                    // the code that first touched the core, on its thread's stack
    sim_ctx *current = nullptr;
    sim_ctx *from = nullptr;         // the context that handed the core to the current one
    sim_ctx *ended = nullptr;        // exited; its stack goes once another context runs
    bool primask = false;
    uint32_t basepri = 0;
    std::vector<Active> active;      // capacity reserved: a fault signal must not allocate
    Irq irq[SIM_IRQ_COUNT];
    // Device interrupts pending, one bit each: the search for the next exception runs at every
    // preemption point and skips the idle words at once.
    uint64_t pending_bits[(SIM_IRQ_COUNT + 63) / 64] = {};
    int in_event = 0;
    bool switch_requested = false;
    void (*switch_hook)(void) = nullptr;
    void (*halt_hook)(int) = nullptr;
    void (*thread_start_hook)(void) = nullptr;
    void (*stack_overflow_hook)(void) = nullptr;

    // SysTick
    sim_handler_t systick_handler = nullptr;
    uint32_t systick_level = 15;
    uint32_t st_load = 0;
    uint32_t st_ctrl = 0;
    bool st_countflag = false;
    uint64_t st_next_cyc = 0;
    uint64_t st_next_ns = kNever;
    uint64_t st_owed = 0;            // SysTick exceptions still to run (catch-up)
    void (*skip_hook)(uint32_t) = nullptr;

    // cycle counter: cycles(ns) = cyc_base + (ns - ns_base) * hz / 1e9
    uint32_t hz = kResetClockHz;
    uint64_t cyc_base = 0;
    uint64_t ns_base = 0;
    uint64_t cyc_offset = 0;         // CYCCNT writes
    bool dwt_counting = true;   // the DWT model (sim/mcu) stops it at its reset
    uint32_t dwt_held = 0;       // the count while it stands

    // clock following the host: the host's clock reaches simulated time host - offset
    bool following = false;
    int64_t host_offset = 0;

    uint32_t start_tick = 0;

    // events, ordered by (time, order of scheduling); quiet ones apart: the clock does not stop
    // for them. An id names its slot, so a cancel finds it without a search.
    std::vector<EventSlot> slots;
    std::vector<uint32_t> free_slots;
    std::vector<Queued> heap;        // ordinary events; entries of cancelled ones wait to be dropped
    size_t dead_entries = 0;
    std::vector<QuietEvent> quiet;   // by (time, order); a few at most
    std::vector<sim::Timer *> timers;  // every model timer armed once; a few at most
    std::vector<sim::Callback> when_held;  // waiting for the core to rest at a held clock
    // No event of either queue is due before this (a lower bound): a preemption point that
    // finds the clock short of it looks no further.
    uint64_t due_from = 0;
    uint64_t next_order = 1;
    uint64_t activity = 0;  // anything but a quiet event ran, or a register was accessed

    sim_cpu_counts_t counts{};
};

Core *core_new() {
    auto *c = new Core;
    c->active.reserve(64);
    return c;
}

Core &g = *core_new();  // never destroyed: threads may still wait on it at exit
thread_local bool tls_runs_core = false;

[[noreturn]] void fatal(const char *what) {
    fprintf(stderr, "sim/cpu: %s\n", what);
    fflush(stderr);
    abort();
}

// The caller must hold the core. The first thread to touch the core runs it from then on, and
// what it runs until the first switch is "main".
void check_core() {
    if (tls_runs_core) return;
    std::lock_guard lk(g.mtx);
    if (g.claimed) fatal("core used from a host thread that is not a core context");
    g.claimed = true;
    tls_runs_core = true;
    g.current = &g.main;
}

// Only thread mode counts: handlers run on the interrupted context's host stack here, on the
// main stack on the device.
inline void note_stack() {
    sim_ctx *ctx = g.current;
    if (!ctx || !ctx->stack_hi || !g.active.empty() || g.in_event) return;
    auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (sp < ctx->stack_lo) ctx->stack_lo = sp;
    if (!ctx->stack_limit || ctx->stack_overflowed || ctx->stack_hi - ctx->stack_lo <= ctx->stack_limit) return;
    ctx->stack_overflowed = true;
    if (g.stack_overflow_hook) g.stack_overflow_hook();
}

uint64_t host_ns() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

bool follows_host() { return g.mode.load() == SIM_CLOCK_REALTIME || g.flows.load() > 0; }

// ---------------------------------------------------------------- time and cycles

uint64_t cycles_at(uint64_t ns) {
    return g.cyc_base + uint64_t((unsigned __int128)(ns - g.ns_base) * g.hz / kNsPerSec);
}

uint64_t ns_of_cycle(uint64_t cyc) {
    unsigned __int128 d = (unsigned __int128)(cyc - g.cyc_base) * kNsPerSec;
    return g.ns_base + uint64_t((d + g.hz - 1) / g.hz);
}

// Only the core's thread writes the clock: a plain store that publishes it (release) is
// enough for readers on host threads, and costs no locked instruction at every bus access.
uint64_t core_now() { return g.now.load(std::memory_order_relaxed); }

void set_now(uint64_t t) {
    if (t > core_now()) g.now.store(t, std::memory_order_release);
}

// The simulated time the host's clock has reached while the clock follows it. A held clock keeps
// it at the limit: host time passes, simulated time does not.
uint64_t host_target() {
    const uint64_t host = host_ns();
    if (!g.following) {
        g.host_offset = int64_t(host - core_now());
        g.following = true;
    }
    const uint64_t lim = g.limit.load();
    uint64_t t = uint64_t(int64_t(host) - g.host_offset);
    if (t > lim) {
        t = lim;
        g.host_offset = int64_t(host - lim);
    }
    return t;
}

// Following the host, the clock moves only where the core waits (idle, a spin): up to the host's
// time, never past `next`, the first thing due. A busy core moves it by its own work (bus costs)
// as in virtual mode, so a host that stalls the core makes the world run slower rather than the
// core, and a clock that fell behind catches up one due event at a time, each one's interrupts
// running before the next: a line's characters arrive as the port model spaces them.
void follow_host(uint64_t next) {
    const uint64_t t = std::min(host_target(), next);
    set_now(t);
}

// Jump (virtual mode) to t, never past the limit.
void jump_to(uint64_t t) { set_now(std::min(t, g.limit.load())); }

// ---------------------------------------------------------------- SysTick

uint64_t st_period() { return uint64_t(g.st_load) + 1; }

bool st_interrupting() { return (g.st_ctrl & SIM_SYSTICK_ENABLE) && (g.st_ctrl & SIM_SYSTICK_TICKINT); }

// Time of the SysTick interrupt after `skippable` silent periods.
uint64_t st_wake_ns(uint32_t skippable) {
    if (!st_interrupting()) return kNever;
    if (!g.skip_hook || skippable == 0) return g.st_next_ns;
    if (skippable == SIM_IDLE_FOREVER) return kNever;
    return ns_of_cycle(g.st_next_cyc + uint64_t(skippable) * st_period());
}

// Counts the periods that elapsed; in idle up to *skippable of them pass silently.
void systick_due(uint32_t *skippable) {
    if (!(g.st_ctrl & SIM_SYSTICK_ENABLE) || g.st_next_ns > core_now()) return;
    uint64_t cyc = cycles_at(core_now());
    uint64_t k = 1 + (cyc - g.st_next_cyc) / st_period();
    g.st_next_cyc += k * st_period();
    g.st_next_ns = ns_of_cycle(g.st_next_cyc);
    g.st_countflag = true;
    if (!(g.st_ctrl & SIM_SYSTICK_TICKINT)) return;
    uint64_t silent = 0;
    if (skippable && g.skip_hook && k > 1) silent = std::min<uint64_t>(k - 1, *skippable);
    if (silent) {
        if (*skippable != SIM_IDLE_FOREVER) *skippable -= uint32_t(silent);
        g.skip_hook(uint32_t(silent));
    }
    g.st_owed += k - silent;
}

void systick_restart(uint32_t val) {
    uint64_t cyc = cycles_at(core_now());
    g.st_next_cyc = cyc + (val ? val : st_period());
    g.st_next_ns = ns_of_cycle(g.st_next_cyc);
}

// ---------------------------------------------------------------- inputs and events

uint32_t take_slot(uint64_t order, uint64_t at, bool quiet) {
    uint32_t slot;
    if (!g.free_slots.empty()) {
        slot = g.free_slots.back();
        g.free_slots.pop_back();
    } else {
        if (g.slots.size() > kSlotMask) fatal("too many queued events");
        slot = uint32_t(g.slots.size());
        g.slots.emplace_back();
    }
    EventSlot &s = g.slots[slot];
    s.order = order;
    s.at = at;
    s.quiet = quiet;
    return slot;
}

void free_slot(uint32_t slot) {
    g.slots[slot].order = 0;
    g.slots[slot].fn = nullptr;
    g.free_slots.push_back(slot);
}

sim::EventId event_id(uint64_t order, uint32_t slot) { return (order << kSlotBits) | slot; }

// Drops the entries of cancelled events once they outnumber the live ones, so that events
// cancelled far ahead of their time do not pile up.
void compact_heap() {
    if (g.dead_entries < 1024 || g.dead_entries * 2 < g.heap.size()) return;
    std::erase_if(g.heap, [](const Queued &q) { return g.slots[q.slot].order != q.order; });
    std::make_heap(g.heap.begin(), g.heap.end());
    g.dead_entries = 0;
}

sim::EventId queue_event(uint64_t at, sim::Callback fn) {
    g.due_from = std::min(g.due_from, at);
    const uint64_t order = g.next_order++;
    const uint32_t slot = take_slot(order, at, false);
    g.slots[slot].fn = std::move(fn);
    g.heap.push_back({at, order, slot});
    std::push_heap(g.heap.begin(), g.heap.end());
    return event_id(order, slot);
}

void drain_inbox() {
    if (!g.inbox_nonempty.load(std::memory_order_acquire)) return;
    std::vector<Input> in;
    {
        std::lock_guard lk(g.mtx);
        in.swap(g.inbox);
        g.inbox_nonempty.store(false);
    }
    for (auto &i : in) queue_event(i.stamp, std::move(i.fn));
}

// The earliest ordinary event still queued, or nullptr; entries of cancelled events on top go.
const Queued *first_event() {
    while (!g.heap.empty() && g.slots[g.heap.front().slot].order != g.heap.front().order) {
        std::pop_heap(g.heap.begin(), g.heap.end());
        g.heap.pop_back();
        --g.dead_entries;
    }
    return g.heap.empty() ? nullptr : &g.heap.front();
}

}  // namespace

namespace sim {
struct TimerAccess {
    static bool armed(const Timer &t) { return t.armed_; }
    static uint64_t at(const Timer &t) { return t.at_; }
    static uint64_t order(const Timer &t) { return t.order_; }
    static void run(Timer &t) {
        t.armed_ = false;
        t.fn_(t.ctx_);
    }
    static void arm(Timer &t, uint64_t at, uint64_t order) {
        t.at_ = at;
        t.order_ = order;
        t.armed_ = true;
        if (!t.enrolled_) {
            t.enrolled_ = true;
            g.timers.push_back(&t);
        }
    }
};
}  // namespace sim

namespace {

using sim::TimerAccess;

// The armed model timer first in (time, order), or nullptr.
sim::Timer *first_timer() {
    sim::Timer *first = nullptr;
    for (sim::Timer *t : g.timers) {
        if (!TimerAccess::armed(*t)) continue;
        if (!first || TimerAccess::at(*t) < TimerAccess::at(*first) ||
            (TimerAccess::at(*t) == TimerAccess::at(*first) && TimerAccess::order(*t) < TimerAccess::order(*first))) {
            first = t;
        }
    }
    return first;
}

// The next event the clock stops for: an ordinary one or a model timer, or a quiet one queued
// before the core's activity last changed.
uint64_t next_event_ns() {
    const Queued *first = first_event();
    uint64_t next = first ? first->at : kNever;
    if (const sim::Timer *timer = first_timer()) next = std::min(next, TimerAccess::at(*timer));
    for (const QuietEvent &event : g.quiet) {
        if (event.at >= next) break;
        if (event.activity != g.activity) return event.at;
    }
    return next;
}

// A model timer runs as an event: it counts as one and as the core's activity.
void run_timer(sim::Timer &timer) {
    ++g.in_event;
    ++g.counts.events;
    ++g.activity;
    TimerAccess::run(timer);
    --g.in_event;
}

// The first due event of either queue, in (time, order) order.
bool run_due_event() {
    const uint64_t now = core_now();
    if (now < g.due_from) return false;
    const Queued *first = first_event();
    sim::Timer *timer = first_timer();
    const bool ordinary = first && first->at <= now;
    const bool quiet = !g.quiet.empty() && g.quiet.front().at <= now;
    const bool timed = timer && TimerAccess::at(*timer) <= now;
    if (!ordinary && !quiet && !timed) {
        g.due_from = std::min({first ? first->at : kNever, g.quiet.empty() ? kNever : g.quiet.front().at,
                               timer ? TimerAccess::at(*timer) : kNever});
        return false;
    }
    if (timed && (!ordinary || TimerAccess::at(*timer) < first->at ||
                  (TimerAccess::at(*timer) == first->at && TimerAccess::order(*timer) < first->order)) &&
        (!quiet || !g.quiet.front().before(TimerAccess::at(*timer), TimerAccess::order(*timer)))) {
        run_timer(*timer);
        return true;
    }
    const bool take_quiet = quiet && (!ordinary || g.quiet.front().before(first->at, first->order));
    sim::Callback fn;
    if (take_quiet) {
        fn = std::move(g.quiet.front().fn);
        free_slot(g.quiet.front().slot);
        g.quiet.erase(g.quiet.begin());
    } else {
        const uint32_t slot = first->slot;
        std::pop_heap(g.heap.begin(), g.heap.end());
        g.heap.pop_back();
        fn = std::move(g.slots[slot].fn);
        free_slot(slot);
    }
    ++g.in_event;
    if (take_quiet) {
        ++g.counts.quiet_events;
    } else {
        ++g.counts.events;
        ++g.activity;
    }
    fn();
    --g.in_event;
    return true;
}

// ---------------------------------------------------------------- exceptions

int32_t exec_level() { return g.active.empty() ? kThreadLevel : g.active.back().level; }

bool level_allowed(uint32_t level, bool ignore_primask) {
    if (int32_t(level) >= exec_level()) return false;
    if (g.primask && !ignore_primask) return false;
    return g.basepri == 0 || level < g.basepri;
}

bool is_pending(unsigned irq) { return (g.pending_bits[irq / 64] >> (irq % 64)) & 1; }

void mark_pending(unsigned irq, bool pending) {
    const uint64_t bit = uint64_t(1) << (irq % 64);
    if (pending) {
        g.pending_bits[irq / 64] |= bit;
    } else {
        g.pending_bits[irq / 64] &= ~bit;
    }
}

// The most urgent deliverable exception, or 0.
uint32_t best_exception(bool ignore_primask) {
    uint32_t best = 0, best_level = uint32_t(kThreadLevel);
    if (g.st_owed && level_allowed(g.systick_level, ignore_primask)) {
        best = SIM_EXC_SYSTICK;
        best_level = g.systick_level;
    }
    for (unsigned word = 0; word < std::size(g.pending_bits); ++word) {
        for (uint64_t bits = g.pending_bits[word]; bits; bits &= bits - 1) {
            const unsigned n = word * 64 + unsigned(__builtin_ctzll(bits));
            const Irq &q = g.irq[n];
            if (q.enabled && !q.active && q.level < best_level && level_allowed(q.level, ignore_primask)) {
                best = SIM_EXC_IRQ0 + n;
                best_level = q.level;
            }
        }
    }
    return best;
}

void default_systick() {
    if (xPortSysTickHandler) xPortSysTickHandler();
}

void take_exception(uint32_t exc) {
    sim_handler_t handler;
    uint32_t level;
    if (exc == SIM_EXC_SYSTICK) {
        --g.st_owed;
        handler = g.systick_handler ? g.systick_handler : default_systick;
        level = g.systick_level;
    } else {
        Irq &q = g.irq[exc - SIM_EXC_IRQ0];
        mark_pending(exc - SIM_EXC_IRQ0, false);
        q.active = true;
        handler = q.handler;
        level = q.level;
    }
    g.active.push_back({exc, int32_t(level)});
    ++g.counts.exceptions;
    ++g.activity;
    if (handler) handler();
    g.active.pop_back();
    if (exc != SIM_EXC_SYSTICK) g.irq[exc - SIM_EXC_IRQ0].active = false;
}

// Nothing can run at this preemption point: no input waits, no event or SysTick period is due
// yet, no exception is owed or pending and no switch is asked for. The check every bus access
// makes; the full look runs only when one of these may have something.
bool nothing_to_service() {
    if (g.inbox_nonempty.load(std::memory_order_acquire) || g.switch_requested || g.st_owed) return false;
    const uint64_t now = core_now();
    if (now >= g.due_from) return false;
    if ((g.st_ctrl & SIM_SYSTICK_ENABLE) && g.st_next_ns <= now) return false;
    for (uint64_t bits : g.pending_bits) {
        if (bits) return false;
    }
    return true;
}

// Runs everything that is due now; true when anything ran.
__attribute__((noinline)) bool service_due(uint32_t *skippable) {
    bool did = false;
    for (;;) {
        drain_inbox();
        if (!follows_host()) g.following = false;
        systick_due(skippable);
        if (run_due_event()) {
            did = true;
            continue;
        }
        if (uint32_t exc = best_exception(false)) {
            take_exception(exc);
            did = true;
            if (skippable) *skippable = 0;  // the kernel's next time-out may have changed
            continue;
        }
        if (g.switch_requested && g.active.empty() && !g.primask && g.basepri == 0 && g.switch_hook) {
            g.switch_requested = false;
            g.switch_hook();
            did = true;
            if (skippable) *skippable = 0;
            continue;
        }
        return did;
    }
}

// Runs everything that is due now; true when anything ran. A preemption point at every bus
// access: what finds nothing to run costs a few loads. `skippable` is given by the idle loop
// alone.
inline bool service(uint32_t *skippable) {
    if (g.in_event) return false;
    note_stack();
    if (nothing_to_service()) {
        if (!follows_host()) g.following = false;
        return false;
    }
    return service_due(skippable);
}

// Whether a peer the host holds for the device waits to be passed on, asked before the clock
// leaps `to`: before any leap of SIM_PEER_PROBE_NS or more, else once per that much time leapt,
// so that a still screen's many short leaps cost few system calls.
bool peer_waits_before(uint64_t to) {
    static uint64_t asked_at = 0;
    static bool waited = false;  // asked again at once, until the peer is taken in
    bool (*probe)(void) = g.peer_probe.load(std::memory_order_acquire);
    if (probe == nullptr) return false;
    const uint64_t now = core_now();
    const bool short_leap = to != kNever && to <= now + SIM_PEER_PROBE_NS;
    if (!waited && short_leap && now - asked_at < SIM_PEER_PROBE_NS) return false;
    asked_at = now;
    waited = probe();
    return waited;
}

// Work waits for the core to rest at a held clock, and the core is there: everything due has
// run (no input waits either) and it is about to wait for the clock.
bool held_work_due() { return !g.when_held.empty() && sim_clock_is_held() && !g.inbox_nonempty.load(); }

void run_when_held() {
    std::vector<sim::Callback> due;
    due.swap(g.when_held);
    for (sim::Callback &fn : due) fn();
}

// The core has nothing to do before `next` (simulated time): let time pass until then, or until
// a host thread posts an input or changes the clock.
void sleep_until(uint64_t next) {
    if (held_work_due()) run_when_held();
    std::unique_lock lk(g.mtx);
    if (g.inbox_nonempty.load()) return;
    uint64_t epoch = g.control_epoch;
    auto woken = [&] { return g.inbox_nonempty.load() || g.control_epoch != epoch; };
    if (!follows_host() && peer_waits_before(std::min(next, g.limit.load()))) {
        // The thread that takes it in opens a flow: wait for that in host time, time standing.
        g.host_cv.wait_for(lk, kPeerWaitPoll, woken);
        return;
    }
    if (!follows_host()) {
        lk.unlock();
        uint64_t lim = g.limit.load();
        if (next != kNever && next <= lim) {
            jump_to(next);
            return;
        }
        if (lim != kNever && lim > core_now()) {
            jump_to(lim);
            return;
        }
        lk.lock();
        g.host_cv.wait(lk, woken);
        return;
    }
    const uint64_t target = host_target();
    if (target >= next) {
        set_now(next);  // behind the host: the next due thing at once
        return;
    }
    set_now(target);
    const uint64_t stop = std::min(next, g.limit.load());
    if (stop == kNever || stop <= target) {
        if (held_work_due()) return;  // the clock got to its limit just now: that work first
        g.host_cv.wait(lk, woken);
    } else {
        g.host_cv.wait_for(lk, std::chrono::nanoseconds(stop - target), woken);
    }
    lk.unlock();
    follow_host(next);
}

void notify_control() {
    {
        std::lock_guard lk(g.mtx);
        ++g.control_epoch;
    }
    g.host_cv.notify_all();
}

// A new stack as sim_cpu_stack_switch would have left it: control words at their reset values,
// registers zero, "returning" into entry as if called (a null return address above ends
// backtraces there).
void *prepare_stack(char *top, void (*entry)()) {
    auto *slot = reinterpret_cast<uint64_t *>(top);
    *--slot = 0;
    *--slot = reinterpret_cast<uint64_t>(entry);
    for (int reg = 0; reg < 6; ++reg) *--slot = 0;
    *--slot = uint64_t(0x037f) << 32 | 0x1f80;  // x87 control word, MXCSR
    return slot;
}

size_t page_bytes() {
    static const size_t bytes = size_t(sysconf(_SC_PAGESIZE));
    return bytes;
}

void free_ctx(sim_ctx *ctx) {
#if defined(__SANITIZE_ADDRESS__)
    // Frames left on it keep their poison in the shadow; the pages may come back as anything.
    __asan_unpoison_memory_region(ctx->stack, ctx->stack_bytes);
#endif
    munmap(ctx->stack - page_bytes(), ctx->stack_bytes + page_bytes());
    delete ctx;
}

// Tells ASan the stack changes to next's; an ending context leaves no fake stack to return to.
void leave_for(sim_ctx *self, sim_ctx *next, bool ending) {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(ending ? nullptr : &self->asan_fake_stack, next->asan_bottom, next->asan_size);
#else
    (void)self, (void)next, (void)ending;
#endif
}

// Runs first on every context that gets the core, on its own stack.
void arrived(sim_ctx *self, sim_ctx *from) {
#if defined(__SANITIZE_ADDRESS__)
    // How main's stack is known: by leaving it.
    __sanitizer_finish_switch_fiber(self->asan_fake_stack, &from->asan_bottom, &from->asan_size);
#else
    (void)from;
#endif
    errno = self->saved_errno;
    if (g.ended) {
        free_ctx(g.ended);
        g.ended = nullptr;
    }
}

void ctx_start() {
    sim_ctx *ctx = g.current;
    arrived(ctx, g.from);
    ctx->stack_hi = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (g.thread_start_hook) g.thread_start_hook();
    ctx->entry(ctx->arg);
    fatal("context entry returned");
}

// Makes next the current context and moves onto its stack, saving self's registers there.
void move_to(sim_ctx *self, sim_ctx *next, bool ending) {
    g.current = next;
    g.from = self;
    leave_for(self, next, ending);
    sim_cpu_stack_switch(&self->sp, next->sp);
}

// Returns once self holds the core again.
void switch_to(sim_ctx *self, sim_ctx *next) {
    self->saved_errno = errno;
    move_to(self, next, false);
    arrived(self, g.from);
}

}  // namespace

// ================================================================ core state

extern "C" bool sim_cpu_in_interrupt(void) {
    check_core();
    return !g.active.empty() || g.in_event > 0;
}

extern "C" bool sim_cpu_in_event(void) {
    check_core();
    return g.in_event > 0;
}

extern "C" uint32_t sim_cpu_ipsr(void) {
    check_core();
    return g.active.empty() ? 0 : g.active.back().exc;
}

extern "C" bool sim_cpu_primask(void) {
    check_core();
    return g.primask;
}

extern "C" void sim_cpu_set_primask(bool masked) {
    check_core();
    bool was = g.primask;
    g.primask = masked;
    if (was && !masked) service(nullptr);
}

extern "C" uint32_t sim_cpu_basepri(void) {
    check_core();
    return g.basepri;
}

extern "C" void sim_cpu_set_basepri(uint32_t level) {
    check_core();
    if (level >= SIM_PRIO_LEVELS) level = 0;
    bool lowered = level == 0 ? g.basepri != 0 : (g.basepri == 0 ? false : level > g.basepri);
    g.basepri = level;
    if (lowered) service(nullptr);
}

extern "C" uint32_t sim_cpu_raise_basepri(uint32_t level) {
    check_core();
    uint32_t old = g.basepri;
    if (level && (g.basepri == 0 || level < g.basepri)) g.basepri = level;
    return old;
}

extern "C" void sim_cpu_preempt(void) {
    check_core();
    service(nullptr);
}

extern "C" void sim_cpu_wfi(void) {
    check_core();
    for (;;) {
        if (service(nullptr)) return;
        if (best_exception(true)) return;  // pending but masked by PRIMASK: WFI still wakes
        uint64_t next = std::min(next_event_ns(), st_wake_ns(0));
        sleep_until(next);
    }
}

extern "C" void sim_cpu_system_exception(uint32_t exc, sim_handler_t handler) {
    check_core();
    if (exc < SIM_EXC_NMI || exc > SIM_EXC_USAGEFAULT || !handler) fatal("bad system exception or no handler");
    // Fixed levels of NMI and HardFault; the configurable faults at their reset level 0.
    int32_t level = exc == SIM_EXC_NMI ? -2 : exc == SIM_EXC_HARDFAULT ? -1 : 0;
    ++g.activity;
    g.active.push_back({exc, level});
    handler();
    g.active.pop_back();
}

extern "C" void sim_cpu_halt(int status) {
    if (g.halt_hook) g.halt_hook(status);
    fflush(stdout);
    _exit(status);
}

extern "C" void sim_cpu_set_halt_hook(void (*hook)(int status)) { g.halt_hook = hook; }

// ================================================================ NVIC

static void check_irq(unsigned irq) {
    check_core();
    if (irq >= SIM_IRQ_COUNT) fatal("interrupt number out of range");
}

static Irq &irq_ref(unsigned irq) {
    check_irq(irq);
    return g.irq[irq];
}

extern "C" void sim_nvic_set_handler(unsigned irq, sim_handler_t handler) { irq_ref(irq).handler = handler; }
extern "C" sim_handler_t sim_nvic_handler(unsigned irq) { return irq_ref(irq).handler; }
extern "C" void sim_nvic_enable(unsigned irq) { irq_ref(irq).enabled = true; }
extern "C" void sim_nvic_disable(unsigned irq) { irq_ref(irq).enabled = false; }
extern "C" bool sim_nvic_is_enabled(unsigned irq) { return irq_ref(irq).enabled; }
extern "C" bool sim_nvic_is_pending(unsigned irq) {
    check_irq(irq);
    return is_pending(irq);
}
extern "C" bool sim_nvic_is_active(unsigned irq) { return irq_ref(irq).active; }
extern "C" uint32_t sim_nvic_priority(unsigned irq) { return irq_ref(irq).level; }

extern "C" void sim_nvic_set_pending(unsigned irq) {
    check_irq(irq);
    ++g.counts.raised;
    mark_pending(irq, true);
}

extern "C" void sim_nvic_clear_pending(unsigned irq) {
    check_irq(irq);
    mark_pending(irq, false);
}

extern "C" void sim_nvic_set_priority(unsigned irq, uint32_t level) {
    irq_ref(irq).level = uint8_t(std::min<uint32_t>(level, SIM_PRIO_LEVELS - 1));
}

// ================================================================ SysTick

extern "C" void sim_systick_set_handler(sim_handler_t handler) {
    check_core();
    g.systick_handler = handler;
}

extern "C" sim_handler_t sim_systick_handler(void) {
    check_core();
    return g.systick_handler;
}

extern "C" void sim_systick_set_priority(uint32_t level) {
    check_core();
    g.systick_level = std::min<uint32_t>(level, SIM_PRIO_LEVELS - 1);
}

extern "C" uint32_t sim_systick_priority(void) {
    check_core();
    return g.systick_level;
}

extern "C" uint32_t sim_systick_load(void) {
    check_core();
    return g.st_load;
}

extern "C" void sim_systick_set_load(uint32_t load) {
    check_core();
    g.st_load = load & 0xffffff;
}

extern "C" uint32_t sim_systick_val(void) {
    sim_cpu_bus_access();
    if (!(g.st_ctrl & SIM_SYSTICK_ENABLE)) return 0;
    uint64_t left = g.st_next_cyc - cycles_at(core_now());
    return uint32_t(std::min<uint64_t>(left, g.st_load));
}

extern "C" void sim_systick_clear_val(void) {
    sim_cpu_bus_access();
    if (g.st_ctrl & SIM_SYSTICK_ENABLE) systick_restart(0);
    g.st_countflag = false;
}

extern "C" uint32_t sim_systick_ctrl(void) {
    sim_cpu_bus_access();
    uint32_t v = g.st_ctrl | (g.st_countflag ? SIM_SYSTICK_COUNTFLAG : 0);
    g.st_countflag = false;
    return v;
}

extern "C" void sim_systick_set_ctrl(uint32_t ctrl) {
    sim_cpu_bus_access();
    bool was_on = g.st_ctrl & SIM_SYSTICK_ENABLE;
    g.st_ctrl = ctrl & (SIM_SYSTICK_ENABLE | SIM_SYSTICK_TICKINT | SIM_SYSTICK_CLKSOURCE);
    if ((g.st_ctrl & SIM_SYSTICK_ENABLE) && !was_on) systick_restart(0);
    if (!(g.st_ctrl & SIM_SYSTICK_ENABLE)) g.st_next_ns = kNever;
}

extern "C" void sim_systick_set_skip_hook(void (*hook)(uint32_t ticks)) {
    check_core();
    g.skip_hook = hook;
}

// ================================================================ clocks

extern "C" uint32_t sim_cpu_core_clock_hz(void) {
    check_core();
    return g.hz;
}

extern "C" void sim_cpu_set_core_clock_hz(uint32_t hz) {
    check_core();
    if (hz == 0) fatal("core clock of 0 Hz");
    uint64_t now = core_now();
    g.cyc_base = cycles_at(now);
    g.ns_base = now;
    g.hz = hz;
    if (g.st_ctrl & SIM_SYSTICK_ENABLE) g.st_next_ns = ns_of_cycle(g.st_next_cyc);
}

extern "C" uint32_t sim_dwt_cyccnt_peek(void) {
    check_core();
    if (!g.dwt_counting) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) fprintf(stderr, "sim/cpu: cycle counter read while it stands (DEMCR TRCENA, DWT CYCCNTENA)\n");
        return g.dwt_held;
    }
    return uint32_t(cycles_at(core_now()) - g.cyc_offset);
}

extern "C" void sim_dwt_set_counting(bool counting) {
    check_core();
    if (counting == g.dwt_counting) return;
    if (counting) {
        g.cyc_offset = cycles_at(core_now()) - g.dwt_held;
    } else {
        g.dwt_held = sim_dwt_cyccnt_peek();
    }
    g.dwt_counting = counting;
}

extern "C" uint32_t sim_dwt_cyccnt(void) {
    sim_cpu_bus_access();
    sim_cpu_spin_until(0);
    return sim_dwt_cyccnt_peek();
}

extern "C" void sim_dwt_set_cyccnt(uint32_t value) {
    sim_cpu_bus_access();
    g.cyc_offset = cycles_at(core_now()) - value;
    g.dwt_held = value;
}

// ================================================================ simulated clock

extern "C" void sim_clock_set_mode(sim_clock_mode_t mode) {
    g.mode.store(mode);
    notify_control();
}

extern "C" sim_clock_mode_t sim_clock_mode(void) { return sim_clock_mode_t(g.mode.load()); }
extern "C" uint64_t sim_clock_now_ns(void) { return g.now.load(std::memory_order_acquire); }

extern "C" void sim_clock_set_now_ns(uint64_t ns) {
    check_core();
    uint64_t now = core_now();
    if (ns < now) fatal("the clock cannot go back");
    g.cyc_base = cycles_at(now);
    g.ns_base = ns;
    g.now.store(ns, std::memory_order_release);
    g.following = false;
}

extern "C" void sim_clock_run(void) {
    g.limit.store(kNever);
    notify_control();
}

extern "C" void sim_clock_hold(void) {
    g.limit.store(g.now.load(std::memory_order_acquire));
    notify_control();
}

extern "C" bool sim_clock_advance_ms(uint32_t ms) {
    uint64_t lim = g.limit.load();
    if (lim == kNever) return false;
    g.limit.store(std::max(lim, g.now.load()) + uint64_t(ms) * 1000000u);
    notify_control();
    return true;
}

extern "C" bool sim_clock_is_held(void) { return g.limit.load() != kNever && g.now.load() >= g.limit.load(); }

extern "C" void sim_clock_set_start_tick(uint32_t tick) { g.start_tick = tick; }
extern "C" uint32_t sim_clock_start_tick(void) { return g.start_tick; }

extern "C" void sim_clock_flow_open(void) {
    g.flows.fetch_add(1);
    notify_control();
}

extern "C" void sim_clock_flow_close(void) {
    if (g.flows.fetch_sub(1) <= 0) fatal("outside flow closed more often than opened");
    notify_control();
}

extern "C" int sim_clock_flows(void) { return g.flows.load(); }

extern "C" void sim_clock_set_peer_probe(bool (*peer_waits)(void)) { g.peer_probe.store(peer_waits); }

// A held clock freezes the device: a core that keeps reading registers (a flag poll counting
// its turns) waits until the clock may move again, since no poll can end while no time passes.
namespace {
void stall_while_held() {
    if (g.in_event || !sim_clock_is_held()) return;
    const uint64_t held_at = core_now();
    while (core_now() == held_at && sim_clock_is_held()) {
        sleep_until(kNever);
        service(nullptr);
    }
}
}  // namespace

extern "C" void sim_cpu_bus_access(void) {
    check_core();
    ++g.activity;
    service(nullptr);
    stall_while_held();
    jump_to(core_now() + SIM_BUS_COST_NS);
}

// Inside an event each access only counts: no preemption point runs anything, and a held clock
// does not stall an event.
extern "C" sim_bus_burst_t sim_cpu_bus_burst(uint32_t count) {
    check_core();
    if (!g.in_event) fatal("a bus burst outside a model event");
    sim_bus_burst_t burst{core_now(), core_now(), 0};
    g.activity += count;
    if (count == 0) return burst;
    burst.step_ns = SIM_BUS_COST_NS;
    jump_to(burst.start_ns + uint64_t(count) * SIM_BUS_COST_NS);
    burst.end_ns = core_now();
    return burst;
}

namespace {

// A spin whose next due thing is a model timer (a peripheral's frame ending, which the spin waits
// for) goes on to it and runs it, as the whole look for what is due would, without that look:
// nothing else is due before it, no exception is owed and the clock may move there. False when
// any of that is not so (the spin takes the full path).
bool spin_to_first_timer(uint64_t deadline_ns) {
    if (follows_host() || !nothing_to_service()) return false;
    sim::Timer *timer = first_timer();
    if (!timer) return false;
    const uint64_t at = TimerAccess::at(*timer);
    if (at <= core_now() || at > g.limit.load() || (deadline_ns && deadline_ns < at)) return false;
    const Queued *first = first_event();
    const uint64_t others = std::min(first ? first->at : kNever, g.quiet.empty() ? kNever : g.quiet.front().at);
    if (others <= at) return false;
    if ((g.st_ctrl & SIM_SYSTICK_ENABLE) && g.st_next_ns <= at) return false;
    if (peer_waits_before(at)) {
        sleep_until(at);
    } else {
        jump_to(at);
        // What the timer's work queues or arms brings the next due moment forward from there.
        g.due_from = others;
        run_timer(*timer);
        if (const sim::Timer *next = first_timer()) g.due_from = std::min(g.due_from, TimerAccess::at(*next));
    }
    service(nullptr);
    return true;
}

}  // namespace

extern "C" void sim_cpu_spin_until(uint64_t deadline_ns) {
    check_core();
    service(nullptr);
    if (g.in_event) return;
    if (spin_to_first_timer(deadline_ns)) return;
    uint64_t next = std::min(next_event_ns(), st_wake_ns(0));
    if (deadline_ns) next = std::min(next, deadline_ns);
    if (follows_host()) {
        // A spin waits as the idle core does; with nothing due it takes the host's time (a held
        // clock's spin waits until the clock may move).
        if (next == kNever && !sim_clock_is_held()) {
            follow_host(kNever);
        } else {
            sleep_until(next);
        }
    } else if (const uint64_t to = std::min(next, g.limit.load()); to != kNever && to > core_now()) {
        // On to what is due next, or to a held clock's limit when nothing is due before it.
        if (peer_waits_before(to)) {
            sleep_until(to);  // waits in host time, as the idle core does, until it is taken in
        } else {
            jump_to(to);
        }
    } else if (sim_clock_is_held()) {
        sleep_until(next);  // a held clock stalls the spinning core until it may move again
    }
    service(nullptr);
}

extern "C" void sim_cpu_idle_wait(uint32_t skippable_ticks) {
    check_core();
    for (;;) {
        if (service(&skippable_ticks)) return;
        sleep_until(std::min(next_event_ns(), st_wake_ns(skippable_ticks)));
    }
}

// ================================================================ events

extern "C" sim_event_id_t sim_event_schedule(uint64_t at_ns, sim_event_fn_t fn, void *ctx) {
    return sim::schedule_at(at_ns, [fn, ctx] { fn(ctx); });
}

extern "C" bool sim_event_cancel(sim_event_id_t id) {
    check_core();
    const uint64_t slot = id & kSlotMask;
    if (slot >= g.slots.size()) return false;
    EventSlot &s = g.slots[slot];
    if (s.order == 0 || event_id(s.order, uint32_t(slot)) != id) return false;
    const bool quiet = s.quiet;
    // The callback goes last: what it holds may queue or cancel events as it goes.
    sim::Callback dropped = std::move(s.fn);
    if (quiet) {
        auto it = std::find_if(g.quiet.begin(), g.quiet.end(),
                               [&s](const QuietEvent &e) { return e.at == s.at && e.order == s.order; });
        dropped = std::move(it->fn);
        g.quiet.erase(it);
    }
    free_slot(uint32_t(slot));
    if (!quiet) {
        ++g.dead_entries;
        compact_heap();
    }
    return true;
}

extern "C" uint64_t sim_event_next_ns(void) {
    check_core();
    return next_event_ns();
}

extern "C" sim_cpu_counts_t sim_cpu_counts(void) {
    check_core();
    return g.counts;
}

namespace {
uint64_t thread_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * kNsPerSec + uint64_t(t.tv_nsec);
}
uint64_t drawing_since = 0;
}  // namespace

extern "C" void sim_cpu_drawing(bool drawing) {
    check_core();
    if (drawing) {
        drawing_since = thread_cpu_ns();
    } else if (drawing_since) {
        g.counts.drawing_ns += thread_cpu_ns() - std::exchange(drawing_since, 0);
    }
}

extern "C" uint64_t sim_cpu_activity(void) {
    check_core();
    return g.activity;
}

extern "C" void sim_input_post(sim_event_fn_t fn, void *ctx) {
    sim::post_input([fn, ctx] { fn(ctx); });
}

sim::EventId sim::schedule_at(uint64_t at_ns, Callback cb) {
    check_core();
    at_ns = std::max(at_ns, core_now());
    ++g.counts.scheduled;
    return queue_event(at_ns, std::move(cb));
}

void sim::when_held(Callback cb) {
    check_core();
    if (g.limit.load() == kNever) return cb();  // nothing holds the clock: at once
    g.when_held.push_back(std::move(cb));
}

sim::EventId sim::schedule_quiet_at(uint64_t at_ns, Callback cb) {
    check_core();
    at_ns = std::max(at_ns, core_now());
    ++g.counts.scheduled;
    const uint64_t order = g.next_order++;
    const uint32_t slot = take_slot(order, at_ns, true);
    auto it = std::find_if(g.quiet.begin(), g.quiet.end(),
                           [&](const QuietEvent &e) { return !e.before(at_ns, order); });
    g.quiet.insert(it, QuietEvent{at_ns, order, std::move(cb), g.activity, slot});
    g.due_from = std::min(g.due_from, at_ns);
    return event_id(order, slot);
}

void sim::Timer::arm(uint64_t at_ns) {
    check_core();
    at_ns = std::max(at_ns, core_now());
    ++g.counts.scheduled;
    g.due_from = std::min(g.due_from, at_ns);
    TimerAccess::arm(*this, at_ns, g.next_order++);
}

void sim::post_input(Callback cb) {
    {
        std::lock_guard lk(g.mtx);
        g.inbox.push_back({g.now.load(), std::move(cb)});
        g.inbox_nonempty.store(true, std::memory_order_release);
    }
    g.host_cv.notify_all();
}

// ================================================================ contexts

extern "C" sim_ctx_t *sim_ctx_create(void (*entry)(void *), void *arg, size_t host_stack_bytes) {
    check_core();
    const size_t page = page_bytes();
    host_stack_bytes = (std::max<size_t>(host_stack_bytes, 256 * 1024) + page - 1) / page * page;
    void *map = mmap(nullptr, host_stack_bytes + page, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) return nullptr;
    // The guard page: an overflow faults instead of running into whatever lies below.
    if (mprotect(map, page, PROT_NONE) != 0) {
        munmap(map, host_stack_bytes + page);
        return nullptr;
    }
    auto *ctx = new sim_ctx;
    ctx->entry = entry;
    ctx->arg = arg;
    ctx->stack = static_cast<char *>(map) + page;
    ctx->stack_bytes = host_stack_bytes;
#if defined(__SANITIZE_ADDRESS__)
    __asan_unpoison_memory_region(ctx->stack, ctx->stack_bytes);
    ctx->asan_bottom = ctx->stack;
    ctx->asan_size = ctx->stack_bytes;
#endif
    ctx->sp = prepare_stack(ctx->stack + ctx->stack_bytes, ctx_start);
    return ctx;
}

extern "C" sim_ctx_t *sim_ctx_current(void) {
    check_core();
    return g.current;
}

extern "C" void sim_ctx_switch(sim_ctx_t *next) {
    check_core();
    sim_ctx *self = g.current;
    if (next == self) return;
    note_stack();
    ++g.counts.switches;
    ++g.activity;
    switch_to(self, next);
}

extern "C" void sim_ctx_exit(sim_ctx_t *next) {
    check_core();
    sim_ctx *self = g.current;
    ++g.counts.switches;
    ++g.activity;
    if (!self->stack) fatal("the main context cannot exit");
    if (next == self) fatal("an ending context cannot run on");
    // Its stack is still in use here: the next context frees it.
    g.ended = self;
    move_to(self, next, true);
    fatal("an ended context was resumed");
}

extern "C" void sim_ctx_destroy(sim_ctx_t *ctx) {
    check_core();
    if (ctx == g.current) fatal("a context cannot destroy itself");
    if (!ctx->stack) fatal("the main context cannot be destroyed");
    free_ctx(ctx);
}

extern "C" uintptr_t sim_ctx_stack_bottom(const sim_ctx_t *ctx) {
    return reinterpret_cast<uintptr_t>(ctx->stack);
}

extern "C" size_t sim_ctx_stack_used(const sim_ctx_t *ctx) {
    if (!ctx->stack_hi || ctx->stack_lo == UINTPTR_MAX || ctx->stack_lo > ctx->stack_hi) return 0;
    return ctx->stack_hi - ctx->stack_lo;
}

extern "C" void sim_ctx_set_stack_limit(sim_ctx_t *ctx, size_t bytes) {
    check_core();
    ctx->stack_limit = bytes;
}

extern "C" void sim_cpu_set_stack_overflow_hook(void (*hook)(void)) {
    check_core();
    g.stack_overflow_hook = hook;
}

extern "C" void sim_ctx_set_thread_start_hook(void (*hook)(void)) {
    check_core();
    g.thread_start_hook = hook;
}

extern "C" void sim_cpu_set_switch_hook(void (*hook)(void)) {
    check_core();
    g.switch_hook = hook;
}

extern "C" void sim_cpu_request_switch(void) {
    check_core();
    g.switch_requested = true;
}

// ---------------------------------------------------------------- register gates

namespace sim {
namespace {

struct RegRegistry {
    std::mutex lock;
    std::set<RegBase*> regs;
};

RegRegistry& reg_registry() {
    static RegRegistry* r = new RegRegistry;  // registers of static objects outlive static destructors
    return *r;
}

template <typename F>
void for_registers(void* begin, size_t size, F f) {
    RegRegistry& r = reg_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto* first = static_cast<RegBase*>(begin);
    auto* end = reinterpret_cast<RegBase*>(static_cast<char*>(begin) + size);
    for (auto it = r.regs.lower_bound(first); it != r.regs.end() && *it < end; ++it) f(*it);
}

}  // namespace

RegBase::RegBase() {
    RegRegistry& r = reg_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.regs.insert(this);
}

RegBase::RegBase(const RegBase&) : RegBase() {}

RegBase::~RegBase() {
    RegRegistry& r = reg_registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.regs.erase(this);
}

void gate_registers(void* begin, size_t size, RegGate* gate) {
    for_registers(begin, size, [gate](RegBase* reg) {
        reg->gate_ = gate;
        reg->keep_as_reset();
    });
}

void reset_registers(void* begin, size_t size) {
    for_registers(begin, size, [](RegBase* reg) { reg->restore_reset(); });
}

}  // namespace sim
