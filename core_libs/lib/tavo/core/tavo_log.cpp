/*
 * Formats levelled log lines and hands the bytes to a linked list of output handlers. A print
 * filters by level, builds the whole line and passes it to tavo_log_tx, which calls the handlers
 * in turn. One recursive mutex guards the list and keeps lines whole; interrupt and masked code
 * does not wait for it, and a crash report ignores it. tavo_log_init must run before the level or
 * the handlers are touched, while output sent before it is silently dropped.
 */
#include "tavo_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tavo_crash.h"
#include "tavo_kernel.h"
#include "tavo_mutex.h"
#include "tavo_string.h"

const TavoLogLevelDescription TAVO_LOG_LEVEL_DESCRIPTIONS[TAVO_LOG_LEVEL_COUNT] = {
    {"default", TavoLogLevelDefault},
    {"none", TavoLogLevelNone},
    {"error", TavoLogLevelError},
    {"warn", TavoLogLevelWarn},
    {"info", TavoLogLevelInfo},
    {"debug", TavoLogLevelDebug},
    {"trace", TavoLogLevelTrace},
};

namespace {

struct TavoLogHandlerNode {
    TavoLogHandler handler;
    TavoLogHandlerNode* next;
};

struct TavoLogParams {
    TavoLogLevel log_level;
    TavoMutex* mutex;
    TavoLogHandlerNode* tx_handlers;
};

struct TavoLogStyle {
    const char* letter;
    const char* colour;
};

// Interrupt and masked code format a line here, never on the heap.
constexpr size_t tavo_log_isr_line_size = 256;

TavoLogParams* tavo_log;

TavoLogStyle tavo_log_style(TavoLogLevel level) {
    switch(level) {
    case TavoLogLevelError:
        return {"E", "\033[0;31m"};
    case TavoLogLevelWarn:
        return {"W", "\033[0;33m"};
    case TavoLogLevelInfo:
        return {"I", "\033[0;32m"};
    case TavoLogLevelDebug:
        return {"D", "\033[0;34m"};
    case TavoLogLevelTrace:
        return {"T", "\033[0;35m"};
    default:
        return {" ", "\033[0m"};
    }
}

bool handler_equal(const TavoLogHandler& a, const TavoLogHandler& b) {
    return a.callback == b.callback && a.context == b.context;
}

// The caller must have made sure that the list cannot change meanwhile: by holding the mutex, by
// seeing it unowned from an interrupt, or because the crash report runs alone.
void tavo_log_write_handlers(const uint8_t* data, size_t size) {
    for(TavoLogHandlerNode* node = tavo_log->tx_handlers; node; node = node->next) {
        node->handler.callback(data, size, node->handler.context);
    }
}

// The wait a thread may spend on the log mutex: none unless the scheduler runs.
uint32_t tavo_log_mutex_wait() {
    // A suspended scheduler counts as not running too, and a FreeRTOS call must not block then.
    return tavo_kernel_is_running() ? TavoWaitForever : 0;
}

void tavo_log_lock_checked() {
    tavo_check(tavo_mutex_acquire(tavo_log->mutex, tavo_log_mutex_wait()) == TavoStatusOk);
}

void tavo_log_unlock() {
    tavo_check(tavo_mutex_release(tavo_log->mutex) == TavoStatusOk);
}

// An interrupt, or code with interrupts masked, cannot take the mutex: the line is written in
// one go only when no thread is in the middle of one, else it is dropped.
void tavo_log_print_isr(TavoLogStyle style, const char* tag, uint32_t tick, const char* format,
                        va_list args) {
    char line[tavo_log_isr_line_size];
    const size_t room = sizeof(line) - 2; // keeps space for the line end
    int used = snprintf(line, room, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(tick),
                        style.colour, style.letter, tag);
    // snprintf returns the length it wanted, not what it wrote. With room 254, a wanted 300 counts
    // as the 253 characters stored, and an error counts as none.
    size_t length = used < 0 ? 0 : (static_cast<size_t>(used) < room ? used : room - 1);
    used = vsnprintf(line + length, room - length, format, args);
    // The same clamp for the message: after a 40 character prefix 214 bytes are left, so a 500
    // character message adds 213. The length stays at most 253, and the two line end bytes bring
    // it to 255 of 256.
    if(used > 0) length += static_cast<size_t>(used) < room - length ? used : room - length - 1;
    line[length++] = '\r';
    line[length++] = '\n';
    tavo_log_tx(reinterpret_cast<const uint8_t*>(line), length);
}

} // namespace

void tavo_log_init(void) {
    tavo_log = static_cast<TavoLogParams*>(malloc(sizeof(TavoLogParams)));
    tavo_log->log_level = TavoLogLevelInfo;
    // Recursive because a print holds it across tavo_log_puts, and tavo_log_tx takes it again in
    // the same thread.
    tavo_log->mutex = tavo_mutex_alloc(TavoMutexTypeRecursive);
    tavo_log->tx_handlers = nullptr;
}

// The default level is stored as info, so tavo_log_get_level then reports info; a value above
// trace crashes.
void tavo_log_set_level(TavoLogLevel level) {
    tavo_check(level <= TavoLogLevelTrace);
    tavo_log->log_level = level == TavoLogLevelDefault ? TavoLogLevelInfo : level;
}

TavoLogLevel tavo_log_get_level(void) {
    return tavo_log->log_level;
}

void tavo_log_print_format(TavoLogLevel level, const char* tag, const char* format, ...) {
    // A higher number is more detailed: at level info (4) a debug line (5) stops here, and at none
    // (1) an error (2) does too.
    if(tavo_log == nullptr || tavo_log->log_level < level) return;
    const TavoLogStyle style = tavo_log_style(level);
    // Read before waiting for the mutex, so the stamp is the time of the call.
    const uint32_t tick = tavo_get_tick();

    va_list args;
    va_start(args, format);
    if(tavo_kernel_is_irq_or_masked()) {
        tavo_log_print_isr(style, tag, tick, format, args);
        va_end(args);
        return;
    }
    if(tavo_mutex_acquire(tavo_log->mutex, tavo_log_mutex_wait()) != TavoStatusOk) {
        va_end(args);
        return;
    }
    // One chunk per line: a handler that has to drop text drops whole lines.
    TavoString* line = tavo_string_alloc();
    tavo_string_printf(line, "%lu %s[%s][%s] \033[0m", static_cast<unsigned long>(tick),
                       style.colour, style.letter, tag);
    tavo_string_cat_vprintf(line, format, args);
    va_end(args);
    tavo_string_cat_str(line, "\r\n");
    tavo_log_puts(tavo_string_get_cstr(line));
    tavo_string_free(line);
    tavo_log_unlock();
}

bool tavo_log_add_handler(TavoLogHandler handler) {
    tavo_check(handler.callback != nullptr);
    tavo_log_lock_checked();
    // The same callback and context pair is registered once; a repeat leaves the list alone and
    // returns false.
    bool added = true;
    for(TavoLogHandlerNode* node = tavo_log->tx_handlers; node; node = node->next) {
        if(handler_equal(node->handler, handler)) added = false;
    }
    if(added) {
        auto* node = static_cast<TavoLogHandlerNode*>(malloc(sizeof(TavoLogHandlerNode)));
        node->handler = handler;
        node->next = tavo_log->tx_handlers;
        tavo_log->tx_handlers = node;
    }
    tavo_log_unlock();
    return added;
}

bool tavo_log_remove_handler(TavoLogHandler handler) {
    tavo_log_lock_checked();
    bool removed = false;
    // Points at the link leading to the current node, so removing the first node needs no special
    // case. After a removal it stays put, as it already leads to the next node.
    TavoLogHandlerNode** link = &tavo_log->tx_handlers;
    while(*link) {
        TavoLogHandlerNode* node = *link;
        if(handler_equal(node->handler, handler)) {
            *link = node->next;
            free(node);
            removed = true;
        } else {
            link = &node->next;
        }
    }
    tavo_log_unlock();
    return removed;
}

void tavo_log_tx(const uint8_t* data, size_t size) {
    if(tavo_log == nullptr) return;
    // The crash report runs alone with interrupts off: it must get through whoever holds the
    // mutex, the crashing thread included.
    if(tavo_crash_is_reporting()) {
        tavo_log_write_handlers(data, size);
        return;
    }
    if(tavo_kernel_is_irq_or_masked()) {
        // An owner may be halfway through a line or a list change, so the data is dropped instead
        // of mixed in.
        if(tavo_mutex_get_owner(tavo_log->mutex) == nullptr) tavo_log_write_handlers(data, size);
        return;
    }
    if(tavo_mutex_acquire(tavo_log->mutex, tavo_log_mutex_wait()) != TavoStatusOk) return;
    tavo_log_write_handlers(data, size);
    tavo_log_unlock();
}

void tavo_log_puts(const char* text) {
    tavo_check(text != nullptr);
    tavo_log_tx(reinterpret_cast<const uint8_t*>(text), strlen(text));
}

void tavo_log_putu32(uint32_t value) {
    // Fits the longest value, 4294967295: ten digits and the terminator.
    char text[12];
    snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(value));
    tavo_log_puts(text);
}

void tavo_log_puthex32(uint32_t value) {
    char text[12];
    snprintf(text, sizeof(text), "%lx", static_cast<unsigned long>(value));
    tavo_log_puts(text);
}

bool tavo_log_level_to_string(TavoLogLevel level, const char** name_out) {
    tavo_check(name_out != nullptr);
    for(const auto& description : TAVO_LOG_LEVEL_DESCRIPTIONS) {
        if(description.level == level) {
            *name_out = description.name;
            return true;
        }
    }
    return false;
}

// Needs an exact, case-sensitive match with a table name; on false level_out keeps its value.
bool tavo_log_level_from_string(const char* name, TavoLogLevel* level_out) {
    tavo_check(name != nullptr && level_out != nullptr);
    for(const auto& description : TAVO_LOG_LEVEL_DESCRIPTIONS) {
        if(strcmp(description.name, name) == 0) {
            *level_out = description.level;
            return true;
        }
    }
    return false;
}
