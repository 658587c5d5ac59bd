/*
 * Samples all kernel tasks into a list that lives across calls, so that CPU shares can be taken
 * from the difference of two samples. An enumeration stamps each task it sees with a new
 * generation number and shifts its counters; list_process then drops the items with an older stamp
 * and computes the shares of the rest. Items are found by task handle through a map and by
 * position through an array, and both must always hold the same pointers.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <vector>

#include "memmgr.h"
#include "tavo_crash.h"
#include "tavo_hal_interrupt.h"
#include "tavo_port.h"
#include "tavo_thread.h"

namespace {

constexpr float tavo_thread_cpu_max = 200.0f;

using ItemArray = std::vector<TavoThreadListItem*, TavoAllocator<TavoThreadListItem*>>;
using ItemIndex = std::map<TavoThreadId, TavoThreadListItem*, std::less<TavoThreadId>,
                           TavoAllocator<std::pair<const TavoThreadId, TavoThreadListItem*>>>;

// Frees the two owned texts as well; state points to a constant and is left alone.
void item_free(TavoThreadListItem* item) {
    free(item->app_id);
    free(item->name);
    free(item);
}

void item_set_text(char** field, const char* text) {
    // Unchanged text keeps its pointer, which saves a heap round trip per task on each
    // enumeration.
    if(*field && text && strcmp(*field, text) == 0) return;
    free(*field);
    *field = text ? strdup(text) : nullptr;
}

float item_cpu(const TavoThreadListItem* item, uint32_t runtime_delta) {
    // Unsigned subtraction survives one wrap of the counter: from 4294967290 to 10 is 16.
    const uint32_t delta = item->counter_current - item->counter_previous;
    if(runtime_delta == 0 || delta == 0 || item->counter_previous == 0 || item->counter_current == 0) {
        return 0.0f;
    }
    // A counter going from 1000 to 1500 while run time grows by 2000 gives 25 percent. One that
    // fell back, as when a new task sits at an old one's address, gives a huge delta, and results
    // above the maximum are reported as 0.
    const float cpu = static_cast<float>(delta) / static_cast<float>(runtime_delta) * 100.0f;
    return cpu > tavo_thread_cpu_max ? 0.0f : cpu;
}

} // namespace

struct TavoThreadList {
    // The array's pointers are the ones freed; the index only refers to the same items.
    ItemArray items;
    ItemIndex index;
    uint32_t runtime_previous;
    uint32_t runtime_current;
    uint32_t isr_previous;
    uint32_t isr_current;
    // Counts enumerations: two of them may share a tick.
    uint32_t generation;
};

namespace {

// Must run after the live tasks have been stamped, since items without the current generation are
// taken as ended.
void list_process(TavoThreadList* list, uint32_t total_runtime) {
    list->runtime_previous = list->runtime_current;
    list->runtime_current = total_runtime;
    list->isr_previous = list->isr_current;
    list->isr_current = tavo_hal_interrupt_get_time_in_isr_total();
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    for(auto it = list->items.begin(); it != list->items.end();) {
        TavoThreadListItem* item = *it;
        if(item->generation != list->generation) {
            // The map key is read from the item, so the entry goes before the item is freed.
            list->index.erase(item->thread);
            item_free(item);
            it = list->items.erase(it);
            continue;
        }
        item->cpu = item_cpu(item, runtime_delta);
        ++it;
    }
}

} // namespace

const char* tavo_thread_state_name(eTaskState state) {
    switch(state) {
    case eRunning:
        return "Running";
    case eReady:
        return "Ready";
    case eBlocked:
        return "Blocked";
    case eSuspended:
        return "Suspended";
    case eDeleted:
        return "Deleted";
    case eInvalid:
        return "Invalid";
    default:
        return "?";
    }
}

TavoThreadList* tavo_thread_list_alloc(void) {
    auto* list = static_cast<TavoThreadList*>(malloc(sizeof(TavoThreadList)));
    // The empty parentheses matter: they zero the plain counters too, so the first enumeration
    // starts from 0.
    new(list) TavoThreadList();
    return list;
}

void tavo_thread_list_free(TavoThreadList* list) {
    tavo_check(list != nullptr);
    for(TavoThreadListItem* item : list->items) item_free(item);
    // The object was built by placement new in malloc memory, so its destructor is called by hand
    // before free.
    list->~TavoThreadList();
    free(list);
}

size_t tavo_thread_list_size(TavoThreadList* list) {
    tavo_check(list != nullptr);
    return list->items.size();
}

TavoThreadListItem* tavo_thread_list_get_at(TavoThreadList* list, size_t position) {
    tavo_check(list != nullptr);
    tavo_check(position < list->items.size());
    return list->items[position];
}

// Each item has its own allocation, so the returned pointer survives growth of the array. It ends
// when an enumeration drops the task or the list is freed.
TavoThreadListItem* tavo_thread_list_get_or_insert(TavoThreadList* list, TavoThreadId thread_id) {
    tavo_check(list != nullptr);
    auto found = list->index.find(thread_id);
    if(found != list->index.end()) return found->second;
    auto* item = static_cast<TavoThreadListItem*>(malloc(sizeof(TavoThreadListItem)));
    item->thread = thread_id;
    list->items.push_back(item);
    list->index.emplace(thread_id, item);
    return item;
}

// A fraction, 0 when no run time passed since the previous enumeration.
float tavo_thread_list_get_isr_time(TavoThreadList* list) {
    tavo_check(list != nullptr);
    const uint32_t runtime_delta = list->runtime_current - list->runtime_previous;
    if(runtime_delta == 0) return 0.0f;
    // 50 units in interrupts out of 1000 give 0.05, unlike cpu, which is in percent.
    return static_cast<float>(list->isr_current - list->isr_previous) / static_cast<float>(runtime_delta);
}

bool tavo_thread_enumerate(TavoThreadList* list) {
    tavo_check(list != nullptr);
    tavo_check(!tavo_port_is_isr());
    // With the scheduler suspended no task can be created or deleted, so the count stays right for
    // the array and the handles stay valid for the lookups below.
    vTaskSuspendAll();
    const uint32_t tick = xTaskGetTickCount();
    list->generation++;
    const UBaseType_t count = uxTaskGetNumberOfTasks();
    auto* status = static_cast<TaskStatus_t*>(malloc(count * sizeof(TaskStatus_t)));
    uint32_t total_runtime = 0;
    // Fills nothing and returns 0 if the array is too small, hence the count taken just before.
    const UBaseType_t filled = uxTaskGetSystemState(status, count, &total_runtime);
    for(UBaseType_t i = 0; i < filled; i++) {
        const TaskStatus_t& task = status[i];
        TavoThreadListItem* item = tavo_thread_list_get_or_insert(list, task.xHandle);
        item_set_text(&item->app_id, tavo_thread_get_appid(task.xHandle));
        item_set_text(&item->name, task.pcTaskName);
        // The current priority, which can be above the assigned one while the task inherits it
        // through a mutex.
        item->priority = static_cast<TavoThreadPriority>(task.uxCurrentPriority);
        item->stack_address = reinterpret_cast<uintptr_t>(task.pxStackBase);
        const size_t traced = memmgr_heap_get_thread_memory(task.xHandle);
        item->heap = traced == 0xFFFFFFFFU ? 0 : traced;
        item->stack_size = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task.pxTopOfStack) -
                                                 reinterpret_cast<uintptr_t>(task.pxStackBase) + 4);
        item->stack_min_free = tavo_thread_get_stack_space(task.xHandle);
        item->state = tavo_thread_state_name(task.eCurrentState);
        // The old sample has to be saved before the new one overwrites it.
        item->counter_previous = item->counter_current;
        item->counter_current = task.ulRunTimeCounter;
        item->tick = tick;
        item->generation = list->generation;
    }
    free(status);
    // Still inside the suspended section, so no other task sees the list half updated.
    list_process(list, total_runtime);
    xTaskResumeAll();
    return true;
}
