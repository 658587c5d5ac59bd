// Host faults of firmware threads as the core's fault exceptions: a signal sets the fault
// status words the way the matching Cortex-M33 fault would and enters that fault's exception,
// on an alternate stack so a blown stack still gets its report. The host thread that runs the
// core gets its alternate stack at install (or from the core's thread-start hook); every core
// context shares it, since only the context holding the core runs.
#include "models.hpp"

#include <csignal>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace sim::mcu {
namespace {

constexpr size_t kAltStackBytes = 128 * 1024;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// How far below its stack a thread's access still counts as running off it (a large frame
// skips over the guard page).
constexpr uintptr_t kOverflowReach = 64 * 1024;
// The firmware keeps the running thread's stack guard in this MPU region.
constexpr uint32_t kStackGuardRegion = 1;

// The calling thread's alternate signal stack and the bottom of its own stack (the main
// context's); both go with the thread.
struct ThreadStacks {
    void* alt = nullptr;
    uintptr_t bottom = 0;

    ~ThreadStacks() {
        if (!alt) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(alt, kAltStackBytes);
    }
};

thread_local ThreadStacks tls_stacks;

uintptr_t thread_stack_bottom() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<uintptr_t>(low) : 0;
}

// The running context's stack: its own, or the host thread's for main.
bool is_stack_overflow(uintptr_t address) {
    uintptr_t bottom = sim_ctx_stack_bottom(sim_ctx_current());
    if (!bottom) bottom = tls_stacks.bottom;
    return bottom > kOverflowReach && address < bottom && address >= bottom - kOverflowReach;
}

// A host stack overflow is the device's stack running into the guard at its bottom: the fault
// address is the guard's, or none while no guard is set.
uintptr_t stack_guard_address() {
    MpuRegion guard = mpu_region(kStackGuardRegion);
    return (guard.rlar & MPU_RLAR_EN_Msk) ? (guard.rbar & MPU_RBAR_BASE_Msk) : UINTPTR_MAX;
}

uintptr_t device_fault_address(uintptr_t address) {
    return is_stack_overflow(address) ? stack_guard_address() : address;
}

[[noreturn]] void enter_fault(int sig, int code, uintptr_t address) {
    int exc = fault_raise(sig, code, address);
    void (*vector)(void) = exception_vector(exc);
    if (!vector) vector = exception_vector(kExcHardFault);
    if (!vector) {
        fprintf(stderr, "sim/mcu: fault (signal %d) without a fault vector\n", sig);
        _exit(3);
    }
    sim_cpu_system_exception(uint32_t(exc), vector);
    sim_cpu_halt(3);  // a fault handler that returns leaves nothing to resume
}

void on_signal(int sig, siginfo_t* info, void*) {
    if (sim::host::is_host_thread()) {
        signal(sig, SIG_DFL);  // not the firmware's: the default action on return
        return;
    }
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (sig == SIGSEGV) address = device_fault_address(address);
    if (address > UINT32_MAX) {
        fprintf(stderr, "sim/mcu: signal %d at host address %p\n", sig, info->si_addr);
    }
    enter_fault(sig, info->si_code, address);
}

// A thread that used more than its declared stack has run into the guard at its bottom.
void on_stack_overflow() {
    enter_fault(SIGSEGV, SEGV_ACCERR, stack_guard_address());
}

}  // namespace

void fault_thread_init() {
    if (tls_stacks.alt) return;
    void* stack = mmap(nullptr, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
    if (stack == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = stack;
    ss.ss_size = kAltStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(stack, kAltStackBytes);
        return;
    }
    tls_stacks.alt = stack;
    tls_stacks.bottom = thread_stack_bottom();
}

void fault_install() {
    fault_thread_init();
    sim_ctx_set_thread_start_hook(fault_thread_init);
    sim_cpu_set_stack_overflow_hook(on_stack_overflow);
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
}

int fault_raise(int sig, int code, uintptr_t address) {
    CoreModel& c = mcu().core;
    // A host address beyond 32 bits has no fault-address register value.
    bool valid = address <= UINT32_MAX;
    uint32_t cfsr = 0;
    uint32_t enable;
    int exc;
    switch (sig) {
    case SIGSEGV:
        exc = kExcMemManage;
        enable = SCB_SHCSR_MEMFAULTENA_Msk;
        cfsr = SCB_CFSR_DACCVIOL_Msk | (valid ? SCB_CFSR_MMARVALID_Msk : 0);
        if (valid) c.scb.MMFAR.raw() = uint32_t(address);
        break;
    case SIGBUS:
        exc = kExcBusFault;
        enable = SCB_SHCSR_BUSFAULTENA_Msk;
        cfsr = SCB_CFSR_PRECISERR_Msk | (valid ? SCB_CFSR_BFARVALID_Msk : 0);
        if (valid) c.scb.BFAR.raw() = uint32_t(address);
        break;
    case SIGFPE:
        exc = kExcUsageFault;
        enable = SCB_SHCSR_USGFAULTENA_Msk;
        cfsr = (code == FPE_INTDIV || code == FPE_INTOVF) ? SCB_CFSR_DIVBYZERO_Msk
                                                         : SCB_CFSR_UNDEFINSTR_Msk;
        break;
    default:
        exc = kExcUsageFault;
        enable = SCB_SHCSR_USGFAULTENA_Msk;
        cfsr = SCB_CFSR_UNDEFINSTR_Msk;
        break;
    }
    c.scb.CFSR.raw() |= cfsr;
    if (!(c.scb.SHCSR.raw() & enable)) {
        c.scb.HFSR.raw() |= SCB_HFSR_FORCED_Msk;  // a disabled fault escalates
        return kExcHardFault;
    }
    return exc;
}

}  // namespace sim::mcu
