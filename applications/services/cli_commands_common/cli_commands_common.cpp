/*
 * Answers shell commands that report on the running system, printing to stdout and keeping no
 * state of their own between calls. Two of them run until stopped: one redraws a thread table at
 * an interval, the other forwards log records into the caller's pipe. Both end on the same test of
 * that pipe, for Ctrl-C or a lost connection, and then undo what they set up: the thread list is
 * freed, the log handler removed and a changed log level put back. The rest print once and return.
 */
#include "cli_commands_common.h"

#include <inttypes.h>
#include <stdio.h>

#include "memmgr.h"
#include "tavo_kernel.h"
#include "tavo_log.h"
#include "tavo_thread.h"

namespace {

constexpr int top_default_interval_ms = 1000;
// Long waits are cut into slices so that Ctrl-C and a closed connection end them soon.
constexpr uint32_t poll_slice_ms = 100;
// Two hex digits per byte, so a 4-byte address prints as 8 digits.
constexpr int address_digits = static_cast<int>(sizeof(uintptr_t) * 2);

uint32_t uptime_seconds() {
    const uint32_t frequency = tavo_kernel_get_tick_frequency();
    // A tick frequency of zero gives an uptime of 0 instead of a division by zero.
    return frequency == 0 ? 0 : tavo_get_tick() / frequency;
}

// False when the stop test fired during the wait.
bool wait_or_stop(PipeSide* pipe, uint32_t milliseconds) {
    while(milliseconds > 0) {
        // A wait of 250 ms runs as 100, 100 and 50, with the stop test after each slice.
        const uint32_t slice = milliseconds < poll_slice_ms ? milliseconds : poll_slice_ms;
        tavo_delay_ms(slice);
        milliseconds -= slice;
        if(cli_is_pipe_broken_or_is_etx_next_char(pipe)) return false;
    }
    return true;
}

void top_report(TavoThreadList* list, int interval) {
    tavo_thread_enumerate(list);
    // Homing the cursor makes each pass overwrite the last one; with interval 0 the single report
    // is simply appended to the terminal.
    if(interval != 0) printf("\033[1;1H");
    const uint32_t uptime = uptime_seconds();
    printf("Threads: %zu, ISR Time: %0.2f%%, Uptime: %luh%lum%lus\033[0K\r\n", tavo_thread_list_size(list),
           static_cast<double>(tavo_thread_list_get_isr_time(list)), static_cast<unsigned long>(uptime / 3600),
           static_cast<unsigned long>(uptime / 60 % 60), static_cast<unsigned long>(uptime % 60));
    printf("Heap: total %zu, free %zu, minimum %zu, max block %zu\033[0K\r\n\033[0K\r\n", memmgr_get_total_heap(),
           memmgr_get_free_heap(), memmgr_get_minimum_free_heap(), memmgr_heap_get_max_free_block());
    printf("%-17s %-20s %-10s %5s %*s %6s %10s %7s %5s\033[0K\r\n", "AppID", "Name", "State", "Prio",
           address_digits + 5, "Stack start", "Stack", "Stack Min", "Heap", "%CPU");
    for(size_t i = 0; i < tavo_thread_list_size(list); i++) {
        const TavoThreadListItem* item = tavo_thread_list_get_at(list, i);
        printf("%-17s %-20s %-10s %5d   0x%0*" PRIxPTR " %6lu %10lu %7zu %5.1f\033[0K\r\n",
               item->app_id ? item->app_id : "", item->name ? item->name : "", item->state ? item->state : "",
               static_cast<int>(item->priority), address_digits, item->stack_address,
               static_cast<unsigned long>(item->stack_size), static_cast<unsigned long>(item->stack_min_free),
               item->heap, static_cast<double>(item->cpu));
    }
    // Erases what is left below the table, or rows of ended threads would stay on screen when the
    // list gets shorter.
    printf("\033[0J");
    fflush(stdout);
}

void log_tx_callback(const uint8_t* data, size_t size, void* context) {
    auto* pipe = static_cast<PipeSide*>(context);
    // Never wait for the terminal: what does not fit now is dropped.
    if(tavo_kernel_is_irq_or_masked()) return;
    const size_t room = pipe_spaces_available(pipe);
    // With room for 10 bytes, a 64-byte record is cut to its first 10.
    if(room > 0) pipe_send(pipe, data, size < room ? size : room);
}

void log_print_help() {
    printf("<log> \u2014 start logging using the current level from the system settings\r\n"
           "<log error> \u2014 only critical errors and other important messages\r\n"
           "<log warn> \u2014 non-critical errors and warnings including <log error>\r\n"
           "<log info> \u2014 non-critical information including <log warn>\r\n"
           "<log default> \u2014 the default system log level (equivalent to <log info>)\r\n"
           "<log debug> \u2014 debug information including <log info> (may impact system performance)\r\n"
           "<log trace> \u2014 system traces including <log debug> (may impact system performance)\r\n");
}

bool cli_command_log_level_set_from_string(const TavoString* name) {
    TavoLogLevel level = TavoLogLevelDefault;
    // The level is set only after the name parsed, so a wrong name leaves the system's level
    // alone.
    if(!tavo_log_level_from_string(tavo_string_get_cstr(name), &level)) return false;
    tavo_log_set_level(level);
    return true;
}

} // namespace

void cli_command_top(PipeSide* pipe, TavoString* args, void*) {
    int interval = top_default_interval_ms;
    // The default is assigned again because a failed parse may have touched the variable.
    if(!args_read_int_and_trim(args, &interval)) interval = top_default_interval_ms;
    TavoThreadList* list = tavo_thread_list_alloc();
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) {
        top_report(list, interval);
        // An interval of zero or less means one report, and the test also keeps a negative value
        // from being cast to a huge wait.
        if(interval <= 0 || !wait_or_stop(pipe, static_cast<uint32_t>(interval))) break;
    }
    tavo_thread_list_free(list);
}

void cli_command_free(PipeSide*, TavoString*, void*) {
    printf("Free heap size: %zu\r\n", memmgr_get_free_heap());
    printf("Total heap size: %zu\r\n", memmgr_get_total_heap());
    printf("Minimum heap size: %zu\r\n", memmgr_get_minimum_free_heap());
    printf("Maximum heap block: %zu\r\n", memmgr_heap_get_max_free_block());
    printf("Pool free: %zu\r\n", memmgr_pool_get_free());
    printf("Maximum pool block: %zu\r\n", memmgr_pool_get_max_block());
}

void cli_command_uptime(PipeSide*, TavoString*, void*) {
    const unsigned long seconds = uptime_seconds();
    // For example, 90061 seconds print as 01d 01h 01m 01s.
    printf("Uptime: %02lud %02luh %02lum %02lus", seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
           seconds % 60);
}

void cli_command_echo(PipeSide*, TavoString* args, void*) {
    // The text is passed as an argument, not as the format, so percent signs in it print
    // unchanged.
    printf("%s\r\n", tavo_string_get_cstr(args));
}

void cli_command_log(PipeSide* pipe, TavoString* args, void*) {
    // Read before the argument is applied, as this is the value restored at the end.
    const TavoLogLevel previous = tavo_log_get_level();
    bool changed = false;
    if(!tavo_string_empty(args)) {
        if(!cli_command_log_level_set_from_string(args)) {
            log_print_help();
            // Nothing needs undoing here: no handler is registered yet and the level is unchanged.
            return;
        }
        changed = true;
    }
    const char* name = "unknown";
    tavo_log_level_to_string(tavo_log_get_level(), &name);
    printf("Current log level: %s\r\n", name);
    const TavoLogHandler handler = {log_tx_callback, pipe};
    tavo_log_add_handler(handler);
    printf("Use <log ?> to list available log levels\r\n");
    printf("Press CTRL+C to stop...\r\n");
    fflush(stdout);
    while(!cli_is_pipe_broken_or_is_etx_next_char(pipe)) tavo_delay_ms(poll_slice_ms);
    // The handler holds this command's pipe, so it must be gone before the command returns.
    tavo_log_remove_handler(handler);
    // Without an argument the level is not written back, so a change made elsewhere meanwhile
    // survives.
    if(changed) tavo_log_set_level(previous);
}

void cli_command_free_blocks(PipeSide*, TavoString*, void*) {
    memmgr_heap_printf_free_blocks();
}
