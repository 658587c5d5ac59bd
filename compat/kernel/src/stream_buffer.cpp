// Stream buffers: a byte ring of size + 1 slots (one stays empty), one reader and one writer.
// Blocked tasks wait on their notification index 0, which is the kernel's.
#include "kernel.hpp"

#include <cstring>
#include <new>

using namespace kern;

namespace {

// Written last at creation and zeroed on deletion, so stream_of rejects a deleted buffer's handle.
constexpr uint32_t kStreamMagic = 0x7a5c0004;
constexpr UBaseType_t kIndex = 0;

// Lives inside the caller's StaticStreamBuffer_t. head == tail means empty, which is why one slot
// stays unused: a full ring would otherwise look the same.
struct Stream {
    uint32_t magic;
    uint8_t *storage;
    size_t size;     // capacity
    // Fill level at which a send wakes the reader; creation keeps it between 1 and size.
    size_t trigger;
    size_t head;     // next byte to read
    size_t tail;     // next byte to write
    // Set by wait_as, then cleared by signal or by the task itself after a time-out.
    Tcb *reader;     // blocked in receive
    Tcb *writer;     // blocked in send
};
static_assert(sizeof(Stream) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");

Stream *stream_of(StreamBufferHandle_t h) {
    auto *s = reinterpret_cast<Stream *>(h);
    KASSERT(s && s->magic == kStreamMagic, "invalid stream buffer handle");
    return s;
}

size_t ring(const Stream *s) { return s->size + 1; }
// Adding the ring size first keeps the unsigned subtraction from wrapping. With size 10, head 8
// and tail 3 it gives (3 + 11 - 8) % 11 = 6 bytes.
size_t available(const Stream *s) { return (s->tail + ring(s) - s->head) % ring(s); }
size_t space(const Stream *s) { return s->size - available(s); }

// Clamps to the free space, then copies up to the end of the ring and goes on from slot 0. With
// size 10, an empty ring at tail 9 and 5 bytes, the chunks are 2 and 3 and tail ends at 3.
size_t write_bytes(Stream *s, const uint8_t *data, size_t n) {
    n = n < space(s) ? n : space(s);
    for (size_t done = 0; done < n;) {
        size_t chunk = ring(s) - s->tail;
        if (chunk > n - done) chunk = n - done;
        memcpy(s->storage + s->tail, data + done, chunk);
        s->tail = (s->tail + chunk) % ring(s);
        done += chunk;
    }
    return n;
}

// The mirror of write_bytes: it moves head alone, while writing moves tail alone.
size_t read_bytes(Stream *s, uint8_t *data, size_t n) {
    n = n < available(s) ? n : available(s);
    for (size_t done = 0; done < n;) {
        size_t chunk = ring(s) - s->head;
        if (chunk > n - done) chunk = n - done;
        memcpy(data + done, s->storage + s->head, chunk);
        s->head = (s->head + chunk) % ring(s);
        done += chunk;
    }
    return n;
}

// Wakes the blocked peer through its notification index 0; true when it outranks the caller.
bool signal(Tcb *&peer, bool from_isr, BaseType_t *woken) {
    Tcb *t = peer;
    if (!t) return false;
    // The slot is emptied before the notification, because the woken task may run before that call
    // returns and may enter wait_as again, which asserts a free slot.
    peer = nullptr;
    if (from_isr) {
        BaseType_t w = pdFALSE;
        xTaskGenericNotifyFromISR(reinterpret_cast<TaskHandle_t>(t), kIndex, 0, eNoAction, nullptr, &w);
        // The caller's flag is raised but never cleared, so one flag can collect the results of
        // several calls.
        if (w && woken) *woken = pdTRUE;
        return false;
    }
    // Judged before notifying, since the peer may already have run and blocked again by the time
    // the call returns.
    bool outranks = outranks_current(t);
    xTaskGenericNotify(reinterpret_cast<TaskHandle_t>(t), kIndex, 0, eNoAction, nullptr);
    return outranks;
}

// Blocks the caller as the buffer's reader or writer until notified or the deadline passes.
void wait_as(Tcb *&slot, uint64_t deadline, const char *role_taken) {
    KASSERT(slot == nullptr, role_taken);
    slot = current();
    // Both clear masks are 0, so the notification value stays untouched. A wake-up promises
    // nothing about the buffer; the callers test it again in their loops.
    xTaskGenericNotifyWait(kIndex, 0, 0, nullptr, ticks_left(deadline));
    if (slot == current()) slot = nullptr;  // timed out: nobody cleared it
}

size_t send(Stream *s, const void *data, size_t length, bool from_isr, BaseType_t *woken) {
    size_t n = write_bytes(s, static_cast<const uint8_t *>(data), length);
    // With a trigger of 4, a send that leaves 3 bytes in the buffer wakes nobody, and the one that
    // brings it to 4 does.
    if (n && available(s) >= s->trigger) signal(s->reader, from_isr, woken);
    return n;
}

size_t receive(Stream *s, void *data, size_t length, bool from_isr, BaseType_t *woken) {
    size_t n = read_bytes(s, static_cast<uint8_t *>(data), length);
    // Any byte taken wakes the writer, even if its whole chunk does not fit yet; it then waits
    // again for the rest of its time.
    if (n) signal(s->writer, from_isr, woken);
    return n;
}

}  // namespace

extern "C" StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t *storage,
                                                          StaticStreamBuffer_t *buffer) {
    enter_task_api();
    KASSERT(storage && buffer, "stream buffer creation without storage or control block");
    KASSERT(size > 0, "stream buffer of size 0");
    KASSERT(trigger_level <= size, "stream buffer trigger level above its size");
    auto *s = new (buffer) Stream{};
    // The pointer is kept and nothing is copied, so the storage must hold size + 1 bytes and
    // outlive the buffer.
    s->storage = storage;
    s->size = size;
    // A trigger of 0 is treated as 1.
    s->trigger = trigger_level ? trigger_level : 1;
    s->magic = kStreamMagic;
    return reinterpret_cast<StreamBufferHandle_t>(s);
}

extern "C" size_t xStreamBufferSend(StreamBufferHandle_t h, const void *data, size_t length, TickType_t ticks) {
    enter_task_api();
    Stream *s = stream_of(h);
    KASSERT(data || length == 0, "stream buffer send of NULL data");
    // A chunk larger than the buffer can never fit whole: wait for an empty buffer instead.
    size_t needed = length < s->size ? length : s->size;
    if (ticks) {
        // Fixed once, so repeated waits share a single time budget.
        uint64_t deadline = deadline_after(ticks);
        // Drops a notification left pending from earlier, which would end the first wait at once.
        xTaskGenericNotifyStateClear(nullptr, kIndex);
        while (space(s) < needed && ticks_left(deadline) > 0)
            wait_as(s->writer, deadline, "a second task blocked sending to one stream buffer");
    }
    bool outranks = false;
    // After a time-out this writes whatever fits: with 4 bytes free, a 6-byte send stores 4 and
    // returns 4.
    size_t n = write_bytes(s, static_cast<const uint8_t *>(data), length);
    if (n && available(s) >= s->trigger) outranks = signal(s->reader, false, nullptr);
    yield_if(outranks);
    return n;
}

extern "C" size_t xStreamBufferSendFromISR(StreamBufferHandle_t h, const void *data, size_t length,
                                           BaseType_t *woken) {
    enter();
    Stream *s = stream_of(h);
    KASSERT(data || length == 0, "stream buffer send of NULL data");
    return send(s, data, length, true, woken);
}

extern "C" size_t xStreamBufferReceive(StreamBufferHandle_t h, void *data, size_t length, TickType_t ticks) {
    enter_task_api();
    Stream *s = stream_of(h);
    KASSERT(data || length == 0, "stream buffer receive into NULL");
    if (ticks) {
        uint64_t deadline = deadline_after(ticks);
        xTaskGenericNotifyStateClear(nullptr, kIndex);
        // Waits for a first byte, not for the full length. Bytes already present are returned at
        // once, even below the trigger; a reader that is already blocked sleeps until the trigger
        // is reached or its time runs out, then takes what is there.
        while (available(s) == 0 && ticks_left(deadline) > 0)
            wait_as(s->reader, deadline, "a second task blocked receiving from one stream buffer");
    }
    bool outranks = false;
    size_t n = read_bytes(s, static_cast<uint8_t *>(data), length);
    if (n) outranks = signal(s->writer, false, nullptr);
    yield_if(outranks);
    return n;
}

extern "C" size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t h, void *data, size_t length,
                                              BaseType_t *woken) {
    enter();
    Stream *s = stream_of(h);
    KASSERT(data || length == 0, "stream buffer receive into NULL");
    return receive(s, data, length, true, woken);
}

extern "C" size_t xStreamBufferBytesAvailable(StreamBufferHandle_t h) {
    enter();
    return available(stream_of(h));
}

extern "C" size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t h) {
    enter();
    return space(stream_of(h));
}

extern "C" BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t h) {
    return xStreamBufferBytesAvailable(h) == 0 ? pdTRUE : pdFALSE;
}

// Full means size bytes are stored; the ring's spare slot does not count as space.
extern "C" BaseType_t xStreamBufferIsFull(StreamBufferHandle_t h) {
    return xStreamBufferSpacesAvailable(h) == 0 ? pdTRUE : pdFALSE;
}

extern "C" void vStreamBufferDelete(StreamBufferHandle_t h) {
    enter_task_api();
    Stream *s = stream_of(h);
    KASSERT(!s->reader && !s->writer, "stream buffer deleted while a task waits on it");
    // Nothing is freed here: the storage and control block still belong to the caller.
    s->magic = 0;
}
