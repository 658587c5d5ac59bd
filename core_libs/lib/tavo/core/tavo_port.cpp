#include "tavo_port.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <sim/cpu.h>
#include <sim/host/board.hpp>

#include "tavo_crash.h"

namespace {

// Exit status of a crash halt.
constexpr int tavo_port_crash_status = 3;

volatile sig_atomic_t tavo_port_abort_taken;

// The host's C++ library ends its runtime errors in the host's abort: on a firmware thread that is
// a firmware crash. Host threads, and an abort inside that crash's report, keep the default.
void tavo_port_on_abort(int signal_number) {
    if(sim::host::is_host_thread() || tavo_port_abort_taken) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
        return;
    }
    tavo_port_abort_taken = 1;
    tavo_crash("AbortHandler");
}

} // namespace

void tavo_port_catch_abort(void) {
    struct sigaction action {};
    action.sa_handler = tavo_port_on_abort;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
}

bool tavo_port_is_isr(void) {
    return sim_cpu_in_interrupt();
}

uint32_t tavo_port_get_exception_number(void) {
    return sim_cpu_ipsr();
}

bool tavo_port_is_primask_set(void) {
    return sim_cpu_primask();
}

void tavo_port_disable_interrupts(void) {
    sim_cpu_set_primask(true);
}

void tavo_port_enable_interrupts(void) {
    sim_cpu_set_primask(false);
}

// The core's debug status stands in as the tracer of this process (a debugger attached to it).
bool tavo_port_is_debugger_attached(void) {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if(fd < 0) return false;
    char status[4096];
    const ssize_t size = read(fd, status, sizeof(status) - 1);
    close(fd);
    if(size <= 0) return false;
    status[size] = '\0';
    const char* line = strstr(status, "TracerPid:");
    return line && strtol(line + strlen("TracerPid:"), nullptr, 10) != 0;
}

void tavo_port_halt(void) {
    sim_cpu_halt(tavo_port_crash_status);
}
