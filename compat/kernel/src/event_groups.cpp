// Event groups. Interrupt-side set and clear run later on the timer task, as the kernel
// documents, so an interrupt never walks the waiter list.
#include "kernel.hpp"

#include <new>

using namespace kern;

namespace {

// Keeps a set of flag bits and a list of tasks waiting for some or all of them. A waiter writes
// what it wants into its own control block and blocks; the task that sets bits tests the waiters,
// leaves the matching bits in eg_result and unblocks those satisfied. A woken task returns that
// snapshot without reading the group again, since the bits may have changed by then. The interrupt
// calls check their arguments and queue the change.
constexpr uint32_t kGroupMagic = 0x7a5c0003;
constexpr EventBits_t kUsableBits = 0x00ffffff;

// Lives inside the caller's StaticEventGroup_t, so that buffer must outlast the group.
struct Group {
    uint32_t magic;
    EventBits_t bits;
    List waiters;
};
static_assert(sizeof(Group) <= sizeof(StaticEventGroup_t), "StaticEventGroup_t too small");

Group *group_of(EventGroupHandle_t h) {
    auto *g = reinterpret_cast<Group *>(h);
    KASSERT(g && g->magic == kGroupMagic, "invalid event group handle");
    return g;
}

// With bits 0b0101 and wanted 0b0110, "any" holds through 0b0100 and "all" fails.
bool satisfied(EventBits_t bits, EventBits_t wanted, bool all) {
    return all ? (bits & wanted) == wanted : (bits & wanted) != 0;
}

// Sets bits and wakes every waiter now satisfied; the clear-on-exit bits of the woken go last.
// Returns whether a woken task outranks the caller.
bool set_bits(Group *g, EventBits_t bits) {
    g->bits |= bits;
    // Gathered here and applied after the loop, so that two waiters for the same bit both wake
    // even if the first asked to clear it.
    EventBits_t clear = 0;
    bool outranks = false;
    Node *n = g->waiters.head.next;
    while (n != &g->waiters.head) {
        // Read before unblock, because taking a node off a list nulls its links.
        Node *next = n->next;
        Tcb *t = KOWNER(n, Tcb, wait_node);
        if (satisfied(g->bits, t->eg_wanted, t->eg_all)) {
            t->eg_result = g->bits;
            if (t->eg_clear) clear |= t->eg_wanted;
            unblock(t, Wake::Event);
            outranks = outranks || outranks_current(t);
        }
        n = next;
    }
    g->bits &= ~clear;
    return outranks;
}

void set_bits_deferred(void *group, uint32_t bits) {
    yield_if(set_bits(group_of(static_cast<EventGroupHandle_t>(group)), bits));
}

// Wakes nobody: taking bits away cannot satisfy a waiter.
void clear_bits_deferred(void *group, uint32_t bits) {
    group_of(static_cast<EventGroupHandle_t>(group))->bits &= ~bits;
}

void check_bits(EventBits_t bits) { KASSERT((bits & ~kUsableBits) == 0, "event bits beyond the lower 24"); }

}  // namespace

extern "C" EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t *buffer) {
    enter_task_api();
    KASSERT(buffer, "event group creation without a control block");
    auto *g = new (buffer) Group{};
    // The empty list is a head that points to itself; zeroed links would not do.
    g->waiters.init();
    g->magic = kGroupMagic;
    return reinterpret_cast<EventGroupHandle_t>(g);
}

extern "C" EventBits_t xEventGroupSetBits(EventGroupHandle_t h, EventBits_t bits) {
    enter_task_api();
    Group *g = group_of(h);
    check_bits(bits);
    bool outranks = set_bits(g, bits);
    // Read before the yield, so a woken task cannot alter it, but after clear-on-exit: setting 0x1
    // for a waiter that clears it returns a value without 0x1.
    EventBits_t result = g->bits;
    yield_if(outranks);
    return result;
}

extern "C" EventBits_t xEventGroupClearBits(EventGroupHandle_t h, EventBits_t bits) {
    enter_task_api();
    Group *g = group_of(h);
    check_bits(bits);
    EventBits_t before = g->bits;
    g->bits &= ~bits;
    return before;
}

extern "C" EventBits_t xEventGroupWaitBits(EventGroupHandle_t h, EventBits_t wanted, BaseType_t clear_on_exit,
                                           BaseType_t wait_for_all, TickType_t ticks) {
    enter_task_api();
    Group *g = group_of(h);
    check_bits(wanted);
    KASSERT(wanted != 0, "event group wait for no bits");
    bool all = wait_for_all != pdFALSE;
    bool clear = clear_on_exit != pdFALSE;
    if (!satisfied(g->bits, wanted, all) && ticks != 0) {
        Tcb *me = current();
        me->eg_wanted = wanted;
        me->eg_all = all;
        me->eg_clear = clear;
        // The wishes must be stored before this, as the setter reads them while this task is
        // blocked. A time-out falls through to one last test.
        if (block_current(&g->waiters, deadline_after(ticks)) == Wake::Event) return me->eg_result;
    }
    // After a time-out this may lack the wanted bits, so the caller has to test it. Bits are
    // cleared only if the wait was satisfied.
    EventBits_t result = g->bits;
    if (satisfied(result, wanted, all) && clear) g->bits &= ~wanted;
    return result;
}

extern "C" EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t h) {
    enter();
    return group_of(h)->bits;
}

extern "C" BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t h, EventBits_t bits, BaseType_t *woken) {
    enter();
    // Checked here so that a bad handle fails in the interrupt that passed it, not later on the
    // timer task.
    group_of(h);
    check_bits(bits);
    return xTimerPendFunctionCallFromISR(set_bits_deferred, h, bits, woken);
}

extern "C" BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t h, EventBits_t bits) {
    enter();
    group_of(h);
    check_bits(bits);
    return xTimerPendFunctionCallFromISR(clear_bits_deferred, h, bits, nullptr);
}

extern "C" void vEventGroupDelete(EventGroupHandle_t h) {
    enter_task_api();
    Group *g = group_of(h);
    KASSERT(g->waiters.empty(), "event group deleted while tasks wait on it");
    // Makes later use of the handle fail, including a set or clear still queued for the timer
    // task.
    g->magic = 0;
}
