// C++ helpers for peripheral models on the simulated core (host code: may allocate, may use
// std::function). Everything here runs on the core except post_input.
#pragma once

#include "sim/cpu.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>

namespace sim {

using EventId = sim_event_id_t;
using Callback = std::function<void()>;

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000 * 1000;

inline uint64_t now_ns() { return sim_clock_now_ns(); }

// Queue cb to run on the core at the simulated time at_ns (now if already past).
EventId schedule_at(uint64_t at_ns, Callback cb);
// Queue cb as a quiet event: periodic work a model can show to repeat itself unchanged while
// nothing else happens (a display scan). Until the core's activity (sim_cpu_activity) changes,
// the clock does not stop for it: an idle core jumps on to the next ordinary event (or its
// limit), and the quiet event runs before that one, in (time, order) order, with now_ns()
// already there, to catch up in one go. Once anything else has run, it is an ordinary event.
EventId schedule_quiet_at(uint64_t at_ns, Callback cb);
// Queue cb to run on the core delay_ns after now.
inline EventId schedule_in(uint64_t delay_ns, Callback cb) { return schedule_at(now_ns() + delay_ns, std::move(cb)); }
// Run cb once the clock is held and the core has done all it can at that moment (everything due
// then has run and the core waits for the clock to move): what cb reports is the device's state
// at that moment, whatever the host's speed; at once while the clock runs freely. For answers
// to requests that move a held clock.
void when_held(Callback cb);
// Drop a queued event; false when it already ran or was cancelled.
inline bool cancel(EventId id) { return sim_event_cancel(id); }
// A model's own timed step outside the event queue, for work it arms again at a high rate (each
// frame a serial controller shifts out): it runs as an event does, at its time in (time, order of
// arming) order among the events, stops the clock there and counts as the core's activity, but
// arming it allocates nothing and costs no queue operation. One step at a time: arming it again
// moves it. The core keeps a pointer to it from its first arming: it must live as long as the core.
class Timer {
public:
    Timer(void (*fn)(void* ctx), void* ctx) : fn_(fn), ctx_(ctx) {}
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    void arm(uint64_t at_ns);  // now if already past
    void cancel() { armed_ = false; }
    bool armed() const { return armed_; }

private:
    friend struct TimerAccess;
    void (*fn_)(void*);
    void* ctx_;
    uint64_t at_ = 0;
    uint64_t order_ = 0;
    bool armed_ = false;
    bool enrolled_ = false;
};

// Make device interrupt irq pending; its handler runs when its level and the masks allow.
inline void raise_irq(unsigned irq) { sim_nvic_set_pending(irq); }
// From any host thread: stamp cb with the current simulated time and queue it for the core.
void post_input(Callback cb);

// What stands between the bus and a register block: a peripheral's clock and reset gate
// (sim/mcu/strict.hpp). While `pass()` is false a register reads its reset value, a write is
// lost and no hook runs.
class RegGate {
public:
    virtual bool pass() = 0;

protected:
    ~RegGate() = default;
};

// The part of every register a gate works on; registers enrol themselves by address so that a
// gate can find every register inside a block (`gate_registers`).
class RegBase {
public:
    RegBase();
    RegBase(const RegBase&);
    RegBase& operator=(const RegBase&) = default;
    virtual ~RegBase();
    // The stored value becomes the register's reset value.
    virtual void keep_as_reset() = 0;
    // The register takes its reset value again (the peripheral's reset).
    virtual void restore_reset() = 0;

protected:
    bool blocked() { return gate_ && !gate_->pass(); }

private:
    friend void gate_registers(void* begin, size_t size, RegGate* gate);
    RegGate* gate_ = nullptr;
};

// Puts every register in [begin, begin + size) behind `gate` and keeps its current value as its
// reset value.
void gate_registers(void* begin, size_t size, RegGate* gate);
// Gives every register in [begin, begin + size) its reset value.
void reset_registers(void* begin, size_t size);

// A model register: the hardware layer reads and writes it like a volatile word; each access is
// a preemption point that costs the bus time, and the model's hooks see it.
//   on_read(value) returns what the read sees (may also clear flags in `value`);
//   on_write(old, written) decides what is stored (returns the new value).
template <typename T = uint32_t>
class Reg : public RegBase {
public:
    using ReadHook = std::function<T(T &value)>;
    using WriteHook = std::function<T(T old, T written)>;

    Reg() = default;
    explicit Reg(T reset) : value_(reset), reset_(reset) {}

    void on_read(ReadHook hook) { read_ = std::move(hook); }
    void on_write(WriteHook hook) { write_ = std::move(hook); }

    T read() {
        sim_cpu_bus_access();
        if (blocked()) return reset_;
        return read_ ? read_(value_) : value_;
    }
    void write(T v) {
        sim_cpu_bus_access();
        if (blocked()) return;
        value_ = write_ ? write_(value_, v) : v;
    }
    operator T() { return read(); }
    Reg &operator=(T v) { write(v); return *this; }
    Reg &operator|=(T v) { write(read() | v); return *this; }
    Reg &operator&=(T v) { write(read() & v); return *this; }

    // Model side: the stored value, without bus cost or hooks.
    T &raw() { return value_; }
    T reset_value() const { return reset_; }
    void keep_as_reset() override { reset_ = value_; }
    void restore_reset() override { value_ = reset_; }

private:
    T value_{};
    T reset_{};
    ReadHook read_;
    WriteHook write_;
};

using Reg32 = Reg<uint32_t>;

}  // namespace sim
