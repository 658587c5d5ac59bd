/* The simulated core: one execution baton shared by kernel tasks, interrupt handlers and model
 * events, an interrupt controller, SysTick, the DWT cycle counter, the simulated clock and the
 * event queue models schedule their work on. C-callable; see sim/cpu/README.md.
 *
 * Unless a function says "any thread", call it only from code that holds the core (a task, a
 * handler, a model event, or main before the scheduler starts). */
#ifndef SIM_CPU_H
#define SIM_CPU_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SIM_EXC_NMI = 2,             /* system exceptions that sim_cpu_system_exception enters */
    SIM_EXC_HARDFAULT = 3,
    SIM_EXC_MEMMANAGE = 4,
    SIM_EXC_BUSFAULT = 5,
    SIM_EXC_USAGEFAULT = 6,
    SIM_EXC_SYSTICK = 15,        /* exception number of SysTick */
    SIM_EXC_IRQ0 = 16,           /* exception number of device interrupt 0 */
    SIM_IRQ_COUNT = 160,         /* device interrupts 0..159 */
    SIM_PRIO_LEVELS = 16,        /* levels 0 (most urgent) .. 15 */
    SIM_KERNEL_MASK_LEVEL = 5,   /* kernel critical sections mask levels 5..15 */
    SIM_BUS_COST_NS = 50,        /* virtual-mode cost of one model register access */
    SIM_IDLE_FOREVER = 0xFFFFFFFF, /* sim_cpu_idle_wait: no kernel deadline, wait for an event or input */
};

typedef void (*sim_handler_t)(void);
typedef void (*sim_event_fn_t)(void *ctx);
typedef uint64_t sim_event_id_t; /* 0 is never a valid id */

/* ---- core state ---- */
bool sim_cpu_in_interrupt(void);            /* true in a handler or a model event */
bool sim_cpu_in_event(void);                /* true in a model event: nothing else runs until it returns */
uint32_t sim_cpu_ipsr(void);                /* 0 thread mode, 2..6 system exception, 15 SysTick, 16+n device interrupt n */
bool sim_cpu_primask(void);                 /* true when all interrupts are masked */
void sim_cpu_set_primask(bool masked);      /* clearing it is a preemption point */
uint32_t sim_cpu_basepri(void);             /* 0 = no mask, else levels >= value are masked */
void sim_cpu_set_basepri(uint32_t level);   /* lowering it is a preemption point */
uint32_t sim_cpu_raise_basepri(uint32_t level); /* mask at least `level`; returns the old value */
void sim_cpu_preempt(void);                 /* preemption point: inputs, due events, handlers, switch */
void sim_cpu_wfi(void);                     /* wait for interrupt: sleeps until one is pending, runs it */
/* Enters system exception exc (SIM_EXC_NMI..SIM_EXC_USAGEFAULT) at once, whatever the masks, and
 * runs handler in handler mode: sim_cpu_ipsr() reports exc until it returns. Nothing preempts it
 * (NMI level -2, HardFault -1, the others 0). For the core's own events: a fault signal on the
 * thread holding the core, or a model raising the NMI. */
void sim_cpu_system_exception(uint32_t exc, sim_handler_t handler);
void sim_cpu_halt(int status) __attribute__((noreturn)); /* ends the device: calls the halt hook */
void sim_cpu_set_halt_hook(void (*hook)(int status)); /* default: flush stdout, _exit(status) */

/* ---- interrupt controller (device interrupts 0..SIM_IRQ_COUNT-1) ---- */
void sim_nvic_set_handler(unsigned irq, sim_handler_t handler); /* vector of irq */
sim_handler_t sim_nvic_handler(unsigned irq);
void sim_nvic_enable(unsigned irq);
void sim_nvic_disable(unsigned irq);
bool sim_nvic_is_enabled(unsigned irq);
void sim_nvic_set_pending(unsigned irq);    /* the handler runs at the next point its level allows */
void sim_nvic_clear_pending(unsigned irq);
bool sim_nvic_is_pending(unsigned irq);
void sim_nvic_set_priority(unsigned irq, uint32_t level); /* 0..15, default 0 */
uint32_t sim_nvic_priority(unsigned irq);
bool sim_nvic_is_active(unsigned irq);      /* its handler is running (possibly preempted) */

/* ---- SysTick (exception 15, level 15 by default) ---- */
enum {
    SIM_SYSTICK_ENABLE = 1u << 0,
    SIM_SYSTICK_TICKINT = 1u << 1,
    SIM_SYSTICK_CLKSOURCE = 1u << 2, /* processor clock; the only source modelled */
    SIM_SYSTICK_COUNTFLAG = 1u << 16,
};
void sim_systick_set_handler(sim_handler_t handler); /* NULL restores the default vector */
sim_handler_t sim_systick_handler(void);    /* NULL while the default vector (xPortSysTickHandler) is in place */
void sim_systick_set_priority(uint32_t level);
uint32_t sim_systick_priority(void);         /* its level 0..15 */
uint32_t sim_systick_load(void);
void sim_systick_set_load(uint32_t load);   /* 24-bit reload value */
uint32_t sim_systick_val(void);
void sim_systick_clear_val(void);           /* any write of VAL clears it */
uint32_t sim_systick_ctrl(void);            /* reading clears COUNTFLAG */
void sim_systick_set_ctrl(uint32_t ctrl);
/* The kernel's tick step for tickless idle: called with the number of SysTick periods the idle
 * core skipped without running the vector. */
void sim_systick_set_skip_hook(void (*hook)(uint32_t ticks));

/* ---- clocks ---- */
uint32_t sim_cpu_core_clock_hz(void);       /* 4 MHz after reset */
void sim_cpu_set_core_clock_hz(uint32_t hz); /* SysTick and the cycle counter follow at once */
uint32_t sim_dwt_cyccnt(void);              /* DWT CYCCNT read: preemption point, in virtual mode jumps to the next event */
uint32_t sim_dwt_cyccnt_peek(void);         /* the same value without side effects */
void sim_dwt_set_cyccnt(uint32_t value);
void sim_dwt_set_counting(bool counting);  /* stands while false; the DWT model keeps it to its enables */

/* ---- simulated clock ---- */
typedef enum { SIM_CLOCK_REALTIME = 0, SIM_CLOCK_VIRTUAL = 1 } sim_clock_mode_t;
void sim_clock_set_mode(sim_clock_mode_t mode); /* before the scheduler starts */
sim_clock_mode_t sim_clock_mode(void);      /* any thread */
uint64_t sim_clock_now_ns(void);            /* any thread */
void sim_clock_set_now_ns(uint64_t ns);     /* before anything runs: continue a clock passed on across a reset */
void sim_clock_run(void);                   /* any thread: time flows freely */
void sim_clock_hold(void);                  /* any thread: time stops at its current value */
bool sim_clock_advance_ms(uint32_t ms);     /* any thread: let a held clock move ms further; false while it runs freely */
bool sim_clock_is_held(void);               /* any thread: held and reached its limit */
void sim_clock_set_start_tick(uint32_t tick); /* kernel tick count at scheduler start (wrap tests) */
uint32_t sim_clock_start_tick(void);
void sim_clock_flow_open(void);             /* any thread: an outside flow is open; time follows the host */
void sim_clock_flow_close(void);            /* any thread */
int sim_clock_flows(void);                  /* any thread: how many outside flows are open */
/* Before simulated time leaps ahead of the host it asks this (core thread) whether an outside peer
 * waits to be taken in (a connection the host completed that no thread has passed on yet): it
 * then waits in host time instead. Asked at least every SIM_PEER_PROBE_NS of simulated time and
 * before every longer leap; NULL: none. */
#define SIM_PEER_PROBE_NS 100000000ull
void sim_clock_set_peer_probe(bool (*peer_waits)(void));
void sim_cpu_bus_access(void);              /* model register access: preemption point + bus cost */
/* `count` register accesses a model makes inside one model event (a DMA block, a burst a port
 * takes in one step), where nothing runs between them: their bus time in one step, as that many
 * sim_cpu_bus_access calls would count it. Access i (1..count) ended at
 * min(start_ns + i * step_ns, end_ns). */
typedef struct {
    uint64_t start_ns;
    uint64_t end_ns;
    uint64_t step_ns;
} sim_bus_burst_t;
sim_bus_burst_t sim_cpu_bus_burst(uint32_t count);
/* A spin loop is waiting: jump the clock (virtual mode) to deadline_ns or the next event, whichever
 * is first (deadline 0 = the next event), then run what became due. Real-time mode: a preemption point. */
void sim_cpu_spin_until(uint64_t deadline_ns);
/* The kernel's idle: sleep until something happens; up to skippable_ticks SysTick periods may pass
 * without running the vector (reported through the skip hook). SIM_IDLE_FOREVER: the kernel has
 * no deadline, so SysTick alone never wakes the core (virtual time then waits for an event or an
 * outside input instead of jumping). */
void sim_cpu_idle_wait(uint32_t skippable_ticks);

/* ---- event queue ---- */
sim_event_id_t sim_event_schedule(uint64_t at_ns, sim_event_fn_t fn, void *ctx); /* runs on the core at at_ns */
bool sim_event_cancel(sim_event_id_t id);   /* false when it already ran or was cancelled */
uint64_t sim_event_next_ns(void);           /* time of the next queued event, UINT64_MAX if none */
/* Any thread: queue fn(ctx) to run on the core, stamped with the current simulated time. */
void sim_input_post(sim_event_fn_t fn, void *ctx);

/* ---- what the core did since the process started (benchmarks) ---- */
typedef struct {
    uint64_t events;       /* model events run (quiet ones apart) */
    uint64_t quiet_events; /* quiet model events run (sim::schedule_quiet_at) */
    uint64_t scheduled;    /* events queued */
    uint64_t exceptions;   /* interrupt and SysTick handlers entered */
    uint64_t raised;       /* interrupts made pending (also ones already pending) */
    uint64_t switches;     /* context switches */
    uint64_t drawing_ns;   /* host CPU time of the firmware's drawing (sim_cpu_drawing) */
} sim_cpu_counts_t;
sim_cpu_counts_t sim_cpu_counts(void);
/* Marks where the firmware draws pixels (true before, false after), so that benchmarks can set
 * its host time beside the whole simulator's. */
void sim_cpu_drawing(bool drawing);
/* Changes whenever anything but a quiet event runs on the core (an event, a handler, a context
 * switch) or a model register is accessed: while it stands, only memory can have changed. */
uint64_t sim_cpu_activity(void);

/* ---- execution contexts (used by the kernel) ---- */
typedef struct sim_ctx sim_ctx_t;
/* A new context with a host stack of its own (at least host_stack_bytes, a guard page below it),
 * run on the core's host thread; it runs entry(arg) once first switched to. */
sim_ctx_t *sim_ctx_create(void (*entry)(void *), void *arg, size_t host_stack_bytes);
sim_ctx_t *sim_ctx_current(void);           /* the context holding the core (main before any switch) */
void sim_ctx_switch(sim_ctx_t *next);       /* hand the core to next; returns when handed back */
void sim_ctx_exit(sim_ctx_t *next) __attribute__((noreturn)); /* end the current context, run next */
void sim_ctx_destroy(sim_ctx_t *ctx);       /* end a context that is not running; its stack goes */
size_t sim_ctx_stack_used(const sim_ctx_t *ctx); /* deepest host stack use seen at preemption points */
/* The lowest address of ctx's host stack, its guard page just below; 0 for main, which runs on
 * its host thread's own stack. */
uintptr_t sim_ctx_stack_bottom(const sim_ctx_t *ctx);
/* The declared stack of ctx: once its host stack use seen at a preemption point in thread mode
 * passes `bytes` (0: no limit), the stack-overflow hook runs there, on that context, once. */
void sim_ctx_set_stack_limit(sim_ctx_t *ctx, size_t bytes);
void sim_cpu_set_stack_overflow_hook(void (*hook)(void));
/* Runs on each context when it first holds the core, before its entry (set-up for the host
 * thread, such as an alternate signal stack). Affects contexts that have not started yet. */
void sim_ctx_set_thread_start_hook(void (*hook)(void));
/* The kernel's context switch, run at a preemption point in thread mode with nothing masked once
 * a switch was requested (the PendSV of this core). */
void sim_cpu_set_switch_hook(void (*hook)(void));
void sim_cpu_request_switch(void);

#ifdef __cplusplus
}
#endif

#endif
