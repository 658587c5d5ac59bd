#include "tavo_crash.h"

#include <FreeRTOS.h>
#include <task.h>

#include <signal.h>

#include <cinttypes>
#include <cstdio>

#include "memmgr.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_interrupt.h"
#include "tavo_log.h"
#include "tavo_port.h"
#include "tavo_thread.h"

extern "C" {
const char* __tavo_check_message;
uintptr_t __tavo_check_registers[13];
// Written by the entry stub on every crash; copied to the crash state by the first one only.
uintptr_t __tavo_crash_entry_registers[13];
__attribute__((noreturn)) void tavo_crash_continue(uintptr_t message_word);
}

/* The registers of the report, as this x86-64 host can give them at the crash call: r0-r5 hold
 * the caller's callee-saved registers rbx, rbp, r12, r13, r14, r15; r6 its stack pointer; r7-r11
 * are 0 (the host keeps nothing else of the caller's); lr is the return address. They are saved
 * before any of them is used, then the report starts. */
asm(R"(
    .text
    .globl __tavo_crash_implementation
    .type __tavo_crash_implementation, @function
__tavo_crash_implementation:
    leaq __tavo_crash_entry_registers(%rip), %rax
    movq %rbx, 0(%rax)
    movq %rbp, 8(%rax)
    movq %r12, 16(%rax)
    movq %r13, 24(%rax)
    movq %r14, 32(%rax)
    movq %r15, 40(%rax)
    leaq 8(%rsp), %rcx
    movq %rcx, 48(%rax)
    movq (%rsp), %rcx
    movq %rcx, 96(%rax)
    jmp tavo_crash_continue
    .size __tavo_crash_implementation, .-__tavo_crash_implementation
)");

namespace {

volatile bool crash_in_report;

const char* crash_message_of(uintptr_t word) {
    switch(word) {
    case 0:
        return "Fatal Error";
    case 1:
        return "tavo_assert failed";
    case 2:
        return "tavo_check failed";
    default:
        return reinterpret_cast<const char*>(word);
    }
}

void crash_put_hex(uintptr_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%" PRIxPTR, value);
    tavo_log_puts(text);
}

void crash_put_decimal(size_t value) {
    char text[24];
    snprintf(text, sizeof(text), "%zu", value);
    tavo_log_puts(text);
}

void crash_put_context(bool in_isr) {
    if(in_isr) {
        const uint32_t exception = tavo_port_get_exception_number();
        const char* name = tavo_hal_interrupt_get_name(exception);
        tavo_log_puts("[ISR ");
        if(name) {
            tavo_log_puts(name);
        } else {
            tavo_log_putu32(exception);
        }
        tavo_log_puts("] ");
        return;
    }
    TaskHandle_t task = xTaskGetCurrentTaskHandle();
    tavo_log_puts("[");
    tavo_log_puts(task ? pcTaskGetName(task) : "main");
    tavo_log_puts("] ");
}

} // namespace

void tavo_crash_continue(uintptr_t message_word) {
    tavo_port_disable_interrupts();
    // A crash inside the report (a log handler, say) goes straight to the halt.
    if(crash_in_report) tavo_port_halt();
    crash_in_report = true;

    for(size_t i = 0; i < 13; i++) {
        __tavo_check_registers[i] = __tavo_crash_entry_registers[i];
    }
    __tavo_check_message = crash_message_of(message_word);

    const bool in_isr = tavo_port_is_isr();
    tavo_log_puts("\r\n\033[0;31m[CRASH]");
    crash_put_context(in_isr);
    tavo_log_puts(__tavo_check_message);
    for(uint32_t i = 0; i < 12; i++) {
        tavo_log_puts("\r\n\tr");
        tavo_log_putu32(i);
        tavo_log_puts(" : ");
        crash_put_hex(__tavo_check_registers[i]);
    }
    tavo_log_puts("\r\n\tlr : ");
    crash_put_hex(__tavo_check_registers[12]);
    if(!in_isr) {
        tavo_log_puts("\r\n\tstack watermark: ");
        crash_put_decimal(tavo_thread_get_stack_space(tavo_thread_get_current_id()));
    }
    tavo_log_puts("\r\n\t     heap total: ");
    crash_put_decimal(memmgr_get_total_heap());
    tavo_log_puts("\r\n\t      heap free: ");
    crash_put_decimal(memmgr_get_free_heap());
    tavo_log_puts("\r\n\t heap watermark: ");
    crash_put_decimal(memmgr_get_minimum_free_heap());
    tavo_log_puts("\r\n\n");

    tavo_crash_handler();

    const bool debugger = tavo_port_is_debugger_attached();
    tavo_log_puts("\r\nSystem halted. Connect debugger for more info\r\n");
    tavo_log_puts("\033[0m\r\n");
    tavo_hal_debug_enable();
    // The breakpoint instruction of the device: an attached debugger stops here.
    if(debugger) raise(SIGTRAP);
    tavo_port_halt();
}

bool tavo_crash_is_reporting(void) {
    return crash_in_report;
}

__attribute__((weak)) void tavo_crash_handler(void) {
    tavo_log_puts("No additional crash handler defined.\r\n");
}
