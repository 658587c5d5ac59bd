#include "tavo_fixture.hpp"

#include <unistd.h>

#include <sim/cpu.h>

#include "board_run.hpp"
#include "tavo.h"
#include "tavo_hal.h"
#include "tavo_hal_cortex.h"

namespace {

constexpr unsigned test_irq = 0;
constexpr uint32_t test_irq_level = 10;

const std::function<void()>* test_body;
const std::function<void()>* isr_body;

// Crash reports and stray log lines go to standard error, where death tests look.
void log_to_stderr(const uint8_t* data, size_t size, void*) {
    while(size > 0) {
        const ssize_t written = write(STDERR_FILENO, data, size);
        if(written <= 0) return;
        data += written;
        size -= static_cast<size_t>(written);
    }
}

int32_t test_thread(void*) {
    (*test_body)();
    return 0;
}

// The test ends once the body's thread is gone, not from that thread itself: its host thread is
// then joined before the process exits, so what its thread-local destructors free (the test
// framework's per-thread records) is not reported as lost.
void test_thread_state(TavoThread*, TavoThreadState state, void*) {
    if(state == TavoThreadStateStopped) boardrun::finish();
}

int32_t init_thread(void*) {
    TavoThread* test = tavo_thread_alloc_ex("test", 16384, test_thread, nullptr);
    tavo_thread_set_state_callback(test, test_thread_state);
    tavo_thread_start(test);
    tavo_background();
}

int32_t spawned_thread(void* context) {
    (*static_cast<std::function<void()>*>(context))();
    delete static_cast<std::function<void()>*>(context);
    return 0;
}

void test_isr() {
    (*isr_body)();
}

}  // namespace

namespace tavotest {

void run(const std::function<void()>& body, const Boot& boot) {
    test_body = &body;
    boardrun::run([&boot] {
        sim_clock_set_mode(SIM_CLOCK_VIRTUAL);
        tavo_init();
        tavo_log_add_handler(TavoLogHandler{log_to_stderr, nullptr});
        if(boot.hal) {
            tavo_hal_init_early();
        } else {
            tavo_hal_cortex_init_early();  // the cycle counter the runtime's delays spin on
        }
        if(boot.before_scheduler) boot.before_scheduler();
        TavoThread* init = tavo_thread_alloc_ex("Init", 4096, init_thread, nullptr);
        tavo_thread_set_priority(init, TavoThreadPriorityInit);
        tavo_thread_start(init);
        tavo_run();
        ADD_FAILURE() << "the scheduler returned";
    });
}

void run_in_isr(const std::function<void()>& body) {
    isr_body = &body;
    sim_nvic_set_handler(test_irq, test_isr);
    sim_nvic_set_priority(test_irq, test_irq_level);
    sim_nvic_enable(test_irq);
    sim_nvic_set_pending(test_irq);
    sim_cpu_preempt();
    sim_nvic_disable(test_irq);
}

TavoThread* spawn(const char* name, TavoThreadPriority priority, std::function<void()> body,
                  const char* appid, uint32_t stack) {
    auto* context = new std::function<void()>(std::move(body));
    TavoThread* thread = tavo_thread_alloc_ex(name, stack, spawned_thread, context);
    tavo_thread_set_priority(thread, priority);
    if(appid) tavo_thread_set_appid(thread, appid);
    tavo_thread_start(thread);
    return thread;
}

LogCapture::LogCapture() {
    tavo_log_add_handler(TavoLogHandler{on_tx, this});
}

LogCapture::~LogCapture() {
    tavo_log_remove_handler(TavoLogHandler{on_tx, this});
}

void LogCapture::on_tx(const uint8_t* data, size_t size, void* context) {
    static_cast<LogCapture*>(context)->text.append(reinterpret_cast<const char*>(data), size);
}

}  // namespace tavotest
