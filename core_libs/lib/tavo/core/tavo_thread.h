/*
 * Declares the thread object and the calls that configure, start, signal, join and inspect it,
 * plus a list that samples all kernel tasks. A thread is allocated, configured while Stopped,
 * started, joined and then freed or started again. Calls that take a TavoThreadId also accept
 * kernel tasks that have no TavoThread, while those that take a TavoThread need a real object. The
 * standard output, standard input and local storage calls act on the calling thread.
 */
#pragma once

#include <FreeRTOS.h>
#include <task.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "tavo_base.h"
#include "tavo_string.h"
#include "tavo_thread_id.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A run goes Stopped, Starting, Running, Stopping and back to Stopped, so the numeric order is not
   the order of life and must not be used for comparisons such as "at least Running". */
typedef enum {
    TavoThreadStateStopped = 0,
    TavoThreadStateStopping = 1,
    TavoThreadStateStarting = 2,
    TavoThreadStateRunning = 3,
} TavoThreadState;

/* Values are handed to FreeRTOS unchanged, where a larger number is more urgent, so
   configMAX_PRIORITIES has to be at least 32 for the top value. */
typedef enum {
    TavoThreadPriorityIdle = 0,
    TavoThreadPriorityInit = 4,
    TavoThreadPriorityLowest = 14,
    TavoThreadPriorityLow = 15,
    TavoThreadPriorityNormal = 16,
    TavoThreadPriorityHigh = 17,
    TavoThreadPriorityHighest = 18,
    TavoThreadPriorityIsr = 31,
} TavoThreadPriority;

/* tavo_thread_signal passes numbers through without interpreting them; their meaning is up to the
   handler. */
typedef enum {
    TavoSignalExit = 0,
    TavoSignalCustom = 100,
} TavoSignal;

typedef struct TavoThread TavoThread;

typedef int32_t (*TavoThreadCallback)(void* context);
typedef void (*TavoThreadStateCallback)(TavoThread* thread, TavoThreadState state, void* context);
/* Called on the signalling thread; its result is returned to the sender. */
typedef bool (*TavoThreadSignalCallback)(uint32_t signal, void* arg, void* context);
typedef void (*TavoThreadStdoutWriteCallback)(const char* data, size_t size, void* context);
/* Returns how many characters it stored, which must not exceed size, as the reader adds the number
   to its own count. */
typedef size_t (*TavoThreadStdinReadCallback)(char* buffer, size_t size, uint32_t timeout, void* context);

struct TavoThread {
    /* Has to stay the first member: tavo_thread_start checks that the task handle equals the
       object's address. */
    StaticTask_t container;
    /* Owned by the object and reused by each start; service threads have theirs from the pool. */
    StackType_t* stack_buffer;
    /* Volatile because join polls it while the thread and the scrubber write it. */
    volatile uint8_t state; /* TavoThreadState */
    int32_t ret;
    TavoThreadCallback callback;
    void* context;
    TavoThreadStateCallback state_callback;
    void* state_context;
    TavoThreadSignalCallback signal_callback;
    /* Changed and read together with signal_callback in a critical section. */
    void* signal_context;
    char* name;
    char* appid;
    /* Used at start only; a later change of the running task's priority is not recorded here. */
    uint8_t priority; /* TavoThreadPriority */
    /* In bytes, a multiple of 4. */
    size_t stack_size;
    /* Balance measured at the end of the last traced run; untraced runs leave it alone. */
    size_t heap_size;
    struct {
        TavoThreadStdoutWriteCallback write_callback;
        /* Holds an unfinished line until a line feed, a flush or the end of the thread. */
        TavoString* buffer;
        void* context;
    } output;
    struct {
        TavoThreadStdinReadCallback read_callback;
        /* Delivered by tavo_thread_stdin_read before it asks read_callback for more. */
        TavoString* unread_buffer;
        void* context;
    } input;
    bool is_service;
    /* Read when the thread begins to run, so it can be changed only while Stopped. */
    bool heap_trace_enabled;
    struct TavoThread* scrub_next; /* link in the list of ended threads the scrubber deletes */
};

/* Creates the scrubber's doorbell; part of tavo_init. */
void tavo_thread_init(void);

TavoThread* tavo_thread_alloc(void);
TavoThread* tavo_thread_alloc_ex(const char* name, uint32_t stack_size, TavoThreadCallback callback, void* context);
TavoThread* tavo_thread_alloc_service(const char* name, uint32_t stack_size, TavoThreadCallback callback,
                                      void* context);
void tavo_thread_free(TavoThread* thread);

void tavo_thread_set_name(TavoThread* thread, const char* name);
void tavo_thread_set_appid(TavoThread* thread, const char* appid);
void tavo_thread_set_stack_size(TavoThread* thread, size_t stack_size);
void tavo_thread_set_callback(TavoThread* thread, TavoThreadCallback callback);
void tavo_thread_set_context(TavoThread* thread, void* context);
void tavo_thread_set_priority(TavoThread* thread, TavoThreadPriority priority);
void tavo_thread_set_state_callback(TavoThread* thread, TavoThreadStateCallback callback);
void tavo_thread_set_state_context(TavoThread* thread, void* context);
void tavo_thread_enable_heap_trace(TavoThread* thread);
void tavo_thread_disable_heap_trace(TavoThread* thread);
void tavo_thread_set_signal_callback(TavoThread* thread, TavoThreadSignalCallback callback, void* context);

void tavo_thread_start(TavoThread* thread);
bool tavo_thread_join(TavoThread* thread);
TavoThreadState tavo_thread_get_state(TavoThread* thread);
TavoThreadId tavo_thread_get_id(TavoThread* thread);
int32_t tavo_thread_get_return_code(TavoThread* thread);
TavoThreadSignalCallback tavo_thread_get_signal_callback(TavoThread* thread);
bool tavo_thread_signal(TavoThread* thread, uint32_t signal, void* arg);

TavoThreadId tavo_thread_get_current_id(void);
TavoThread* tavo_thread_get_current(void);
const char* tavo_thread_get_name(TavoThreadId thread_id);
const char* tavo_thread_get_appid(TavoThreadId thread_id);
uint32_t tavo_thread_get_stack_space(TavoThreadId thread_id);
void tavo_thread_set_current_priority(TavoThreadPriority priority);
void tavo_thread_yield(void);

void* tavo_thread_local_storage_pointer_get(uint32_t index);
void tavo_thread_local_storage_pointer_set(uint32_t index, void* value);
/* Installs the function that an ending thread calls, on its own thread, while its user slot 0
 * still holds a value, so that what a library keeps there is not leaked. */
typedef void (*TavoThreadLocalStorageRelease)(void);
void tavo_thread_local_storage_set_release(TavoThreadLocalStorageRelease release);

uint32_t tavo_thread_flags_set(TavoThreadId thread_id, uint32_t flags);
uint32_t tavo_thread_flags_wait(uint32_t flags, uint32_t options, uint32_t timeout);

void tavo_thread_set_stdout_callback(TavoThreadStdoutWriteCallback callback, void* context);
void tavo_thread_set_stdin_callback(TavoThreadStdinReadCallback callback, void* context);
size_t tavo_thread_stdout_write(const char* data, size_t size);
int tavo_thread_stdout_flush(void);
size_t tavo_thread_stdin_read(char* buffer, size_t size, uint32_t timeout);

/* The endless loop of the thread that deletes the kernel tasks of ended threads. While ended
 * threads wait for it, it runs at the priority of the most urgent of them. */
__attribute__((noreturn)) void tavo_thread_scrub(void);

const char* tavo_thread_state_name(eTaskState state);

/* One task as last seen by tavo_thread_enumerate. The list owns the item and its app_id and name;
   an enumeration may replace these texts, and it frees the items of tasks that are gone. */
typedef struct {
    TavoThreadId thread;
    char* app_id;
    char* name;
    TavoThreadPriority priority;
    uintptr_t stack_address;
    size_t heap;
    uint32_t stack_size;
    uint32_t stack_min_free;
    /* A string constant, never freed. */
    const char* state;
    /* Percent of the run time between the last two enumerations; 0 until there are two samples. */
    float cpu;
    /* Run-time counter from the enumeration before; its distance to counter_current gives cpu. */
    uint32_t counter_previous;
    uint32_t counter_current;
    uint32_t tick;
    uint32_t generation; /* enumeration that last saw the thread */
} TavoThreadListItem;

typedef struct TavoThreadList TavoThreadList;

TavoThreadList* tavo_thread_list_alloc(void);
void tavo_thread_list_free(TavoThreadList* list);
size_t tavo_thread_list_size(TavoThreadList* list);
TavoThreadListItem* tavo_thread_list_get_at(TavoThreadList* list, size_t position);
TavoThreadListItem* tavo_thread_list_get_or_insert(TavoThreadList* list, TavoThreadId thread_id);
float tavo_thread_list_get_isr_time(TavoThreadList* list);
/* Must not be called from an interrupt. CPU and interrupt shares need two calls with some time
   between them. */
bool tavo_thread_enumerate(TavoThreadList* list);

#ifdef __cplusplus
}
#endif
