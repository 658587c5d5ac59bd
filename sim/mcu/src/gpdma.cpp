// GPDMA1: sixteen channels moving data between memory and peripheral data registers, one burst
// per request of the channel's request line (memory-to-memory paced by the model), with half and
// complete events, linked-list reloads and their interrupts.
#include "models.hpp"
#include "sim/mcu/strict.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace sim::mcu {
namespace {

constexpr uint64_t kMemCopyNsPerByte = 10;
constexpr uint64_t kSuspendNs = 100;  // the burst under way finishes first
constexpr uint32_t kFlagMask = DMA_CSR_TCF | DMA_CSR_HTF | DMA_CSR_DTEF | DMA_CSR_ULEF |
                               DMA_CSR_USEF | DMA_CSR_SUSPF | DMA_CSR_TOF;

unsigned channel_irq(uint32_t n) { return n < 8 ? GPDMA1_Channel0_IRQn + n : GPDMA1_Channel8_IRQn + n - 8; }

uint32_t tcem(DMA_Channel_TypeDef& ch) { return (ch.CTR2.raw() & DMA_CTR2_TCEM) >> DMA_CTR2_TCEM_Pos; }

}  // namespace

bool GpdmaModel::running(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    return gate.open() && (ch.CCR.raw() & DMA_CCR_EN) && !(ch.CCR.raw() & DMA_CCR_SUSP);
}

// Flags and their interrupt enables share bit positions.
void GpdmaModel::raise(uint32_t n, uint32_t flags) {
    DMA_Channel_TypeDef& ch = channels[n];
    ch.CSR.raw() |= flags;
    if (flags & ch.CCR.raw() & kFlagMask) gate.raise_irq(channel_irq(n));
}

void GpdmaModel::suspend(uint32_t n) {
    if (state[n].suspend_event) return;
    state[n].suspend_event = sim::schedule_in(kSuspendNs, [this, n] {
        state[n].suspend_event = 0;
        DMA_Channel_TypeDef& ch = channels[n];
        if ((ch.CCR.raw() & DMA_CCR_SUSP) && (ch.CCR.raw() & DMA_CCR_EN)) raise(n, DMA_CSR_SUSPF);
    });
}

void GpdmaModel::stop(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    ch.CCR.raw() &= ~(DMA_CCR_EN | DMA_CCR_SUSP);
    ch.CSR.raw() |= DMA_CSR_IDLEF;
    if (state[n].sw_event) sim::cancel(state[n].sw_event);
    if (state[n].done_event) sim::cancel(state[n].done_event);
    state[n].sw_event = 0;
    state[n].done_event = 0;
    if (state[n].suspend_event) sim::cancel(state[n].suspend_event);
    state[n].suspend_event = 0;
}

void GpdmaModel::reset_channel(uint32_t n) {
    // Only the channel's state, EN and SUSP go; its configuration registers keep their values.
    stop(n);
    DMA_Channel_TypeDef& ch = channels[n];
    ch.CCR.raw() &= ~(DMA_CCR_EN | DMA_CCR_SUSP);
    ch.CSR.raw() = (ch.CSR.raw() & ~DMA_CSR_SUSPF) | DMA_CSR_IDLEF;
    state[n] = State{};
}

// The controller's reset: the registers are back at their reset values; every channel stops.
void GpdmaModel::reset_all() {
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
        stop(n);
        state[n] = State{};
    }
}

void GpdmaRecord::read(uintptr_t address, size_t bytes) {
    if (!memory_read.empty() && memory_read.back().first + memory_read.back().second == address) {
        memory_read.back().second += bytes;
    } else {
        memory_read.emplace_back(address, bytes);
    }
}

uint32_t GpdmaModel::read_item(uintptr_t address, uint32_t bytes) {
    auto port = ports.find(address);
    if (port != ports.end()) {
        if (record) record->unrepeatable = true;
        return port->second->read();
    }
    if (record) record->read(address, bytes);
    uint32_t v = 0;
    memcpy(&v, reinterpret_cast<const void*>(address), bytes);
    return v;
}

void GpdmaModel::write_item(uintptr_t address, Reg32* port, uint32_t bytes, uint32_t value) {
    if (port) {
        value = bytes == 4 ? value : value & ((1u << (8 * bytes)) - 1u);
        if (record && repeatable_ports.count(address)) {
            record->port_writes.emplace_back(address, value);
        } else if (record) {
            record->unrepeatable = true;
        }
        port->write(value);
        return;
    }
    if (record) record->unrepeatable = true;
    memcpy(reinterpret_cast<void*>(address), &value, bytes);
}

// Loads the next linked-list item: one pointer-wide word per update bit, in register order.
bool GpdmaModel::load_link(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    uintptr_t cllr = ch.CLLR.raw();
    const uintptr_t* item = reinterpret_cast<const uintptr_t*>(cllr & DMA_CLLR_LA);
    if (!item) {
        raise(n, DMA_CSR_ULEF);
        return false;
    }
    struct Update {
        uintptr_t bit;
        std::function<void(uintptr_t)> set;
    };
    const Update updates[] = {
        {DMA_CLLR_UT1, [&](uintptr_t v) { ch.CTR1.raw() = uint32_t(v); }},
        {DMA_CLLR_UT2, [&](uintptr_t v) { ch.CTR2.raw() = uint32_t(v); }},
        {DMA_CLLR_UB1, [&](uintptr_t v) { ch.CBR1.raw() = uint32_t(v); }},
        {DMA_CLLR_USA, [&](uintptr_t v) { ch.CSAR.raw() = v; }},
        {DMA_CLLR_UDA, [&](uintptr_t v) { ch.CDAR.raw() = v; }},
        {DMA_CLLR_UT3, [&](uintptr_t v) { ch.CTR3.raw() = uint32_t(v); }},
        {DMA_CLLR_UB2, [&](uintptr_t v) { ch.CBR2.raw() = uint32_t(v); }},
        {DMA_CLLR_ULL, [&](uintptr_t v) { ch.CLLR.raw() = v; }},
    };
    // Without UB1 the block size is restored to the programmed one.
    if (!(cllr & DMA_CLLR_UB1)) {
        ch.CBR1.raw() = (ch.CBR1.raw() & ~DMA_CBR1_BNDT) | state[n].block_bytes;
    }
    for (const Update& u : updates) {
        if (!(cllr & u.bit)) continue;
        if (record) record->read(reinterpret_cast<uintptr_t>(item), sizeof *item);
        u.set(*item++);
    }
    state[n].block_bytes = ch.CBR1.raw() & DMA_CBR1_BNDT;
    state[n].half_done = false;
    return true;
}

void GpdmaModel::block_done(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    bool last = ch.CLLR.raw() == 0;
    if (tcem(ch) != 3 || last) raise(n, DMA_CSR_TCF);
    if (last) {
        stop(n);
        return;
    }
    if (!load_link(n)) {
        stop(n);
        return;
    }
    if (ch.CTR2.raw() & DMA_CTR2_SWREQ) schedule_sw(n);
}

// A chunk read from incrementing memory with no data register in it is one copy, as its beats
// one by one would read it; false when it must go beat by beat.
bool GpdmaModel::read_memory(DMA_Channel_TypeDef& ch, uint32_t ctr1, uint32_t sdw, uint8_t* data, uint32_t chunk) {
    const uintptr_t from = ch.CSAR.raw();
    if (!(ctr1 & DMA_CTR1_SINC) || chunk % sdw != 0) return false;
    auto port = ports.lower_bound(from);
    if (port != ports.end() && port->first < from + chunk) return false;
    if (record) record->read(from, chunk);
    memcpy(data, reinterpret_cast<const void*>(from), chunk);
    ch.CSAR.raw() = from + chunk;
    return true;
}

// A burst to a fixed data register looks it up once.
void GpdmaModel::look_up(Destination& to, uintptr_t address) {
    if (to.known && to.address == address) return;
    auto port = ports.find(address);
    auto pace = port_pace.find(address);
    auto take = burst_takers.find(address);
    to = {true, address, port != ports.end() ? port->second : nullptr,
          pace != port_pace.end() ? &pace->second : nullptr, take != burst_takers.end() ? &take->second : nullptr};
}

// One burst (a whole block for block requests), from the source in its data width to the
// destination in its own.
void GpdmaModel::burst(uint32_t n) {
    bursts++;
    DMA_Channel_TypeDef& ch = channels[n];
    uint32_t ctr1 = ch.CTR1.raw();
    uint32_t ctr2 = ch.CTR2.raw();
    uint32_t sdw = 1u << ((ctr1 & DMA_CTR1_SDW_LOG2) >> DMA_CTR1_SDW_LOG2_Pos);
    uint32_t ddw = 1u << ((ctr1 & DMA_CTR1_DDW_LOG2) >> DMA_CTR1_DDW_LOG2_Pos);
    uint32_t left = ch.CBR1.raw() & DMA_CBR1_BNDT;
    uint32_t bytes = (ctr2 & DMA_CTR2_DREQ)
                         ? (((ctr1 & DMA_CTR1_DBL_1) >> DMA_CTR1_DBL_1_Pos) + 1) * ddw
                         : (((ctr1 & DMA_CTR1_SBL_1) >> DMA_CTR1_SBL_1_Pos) + 1) * sdw;
    if (ctr2 & DMA_CTR2_BREQ) bytes = left;
    bytes = std::min(bytes, left);
    uint8_t data[64 * 4];
    uint64_t st_pace = 0;
    Destination to;
    for (uint32_t done = 0; done < bytes;) {
        uint32_t chunk = std::min<uint32_t>(bytes - done, sizeof data);
        if (!read_memory(ch, ctr1, sdw, data, chunk)) {
            for (uint32_t i = 0; i < chunk; i += sdw) {
                uint32_t v = read_item(ch.CSAR.raw(), sdw);
                memcpy(data + i, &v, std::min(sdw, chunk - i));
                if (ctr1 & DMA_CTR1_SINC) ch.CSAR.raw() += sdw;
            }
        }
        look_up(to, ch.CDAR.raw());
        // Inside an event nothing runs between the beats: the port takes them in one call.
        if (to.take && ddw == 1 && !(ctr1 & DMA_CTR1_DINC) && !record && sim_cpu_in_event()) {
            if (to.pace) st_pace += chunk * (*to.pace)();
            (*to.take)(data, chunk);
            done += chunk;
            continue;
        }
        for (uint32_t i = 0; i < chunk; i += ddw) {
            uint32_t v = 0;
            memcpy(&v, data + i, std::min(ddw, chunk - i));
            look_up(to, ch.CDAR.raw());
            if (to.pace) st_pace += ddw * (*to.pace)();
            write_item(to.address, to.port, ddw, v);
            if (ctr1 & DMA_CTR1_DINC) ch.CDAR.raw() += ddw;
        }
        done += chunk;
    }
    left -= bytes;
    ch.CBR1.raw() = (ch.CBR1.raw() & ~DMA_CBR1_BNDT) | left;
    State& st = state[n];
    st.paced_ns += st_pace;
    bool ht_due = tcem(ch) != 3 || ch.CLLR.raw() == 0;
    if (!st.half_done && left <= st.block_bytes / 2) {
        st.half_done = true;
        if (ht_due) raise(n, DMA_CSR_HTF);
    }
    if (left == 0) {
        // A paced port takes the block at its own clock: the block ends when its last byte
        // has gone out.
        uint64_t paced = std::exchange(st.paced_ns, 0);
        if (paced == 0) {
            block_done(n);
            return;
        }
        st.done_event = sim::schedule_in(paced, [this, n] {
            state[n].done_event = 0;
            block_done(n);
        });
    }
}

// TRIGPOL 0 masks the trigger; 1 and 2 take its rising or its falling edge (both seen at the
// trigger's event: its pulse width is not modelled); 3 is reserved and takes nothing.
bool GpdmaModel::triggered(uint32_t n, uint32_t trigsel) {
    uint32_t ctr2 = channels[n].CTR2.raw();
    if (((ctr2 & DMA_CTR2_TRIGSEL) >> DMA_CTR2_TRIGSEL_Pos) != trigsel) return false;
    const uint32_t polarity = (ctr2 & DMA_CTR2_TRIGPOL) >> DMA_CTR2_TRIGPOL_Pos;
    if (polarity == 3) {
        diagnose_once("GPDMA1 channel " + std::to_string(n) + ": trigger polarity 3 is reserved (no trigger taken)");
        return false;
    }
    return polarity != 0;
}

// What one trigger moves (TRIGM): 3 one burst; 0 (block), 1 (repeated block: no 2D addressing
// here) and 2 (linked-list item) the rest of the current block.
void GpdmaModel::serve_trigger(uint32_t n) {
    if (((channels[n].CTR2.raw() & DMA_CTR2_TRIGM) >> DMA_CTR2_TRIGM_Pos) == 3) return serve(n);
    uint32_t left = channels[n].CBR1.raw() & DMA_CBR1_BNDT;
    for (;;) {
        serve(n);
        const uint32_t now = channels[n].CBR1.raw() & DMA_CBR1_BNDT;
        // Done with the block: ended, paced out, reloaded by the next item, or nothing moved.
        if (!running(n) || state[n].done_event || now == 0 || now >= left) return;
        left = now;
    }
}

// Requests from a peripheral's data-register hook arrive while a burst runs: they are served
// after it, in order.
void GpdmaModel::serve(uint32_t n) {
    State& st = state[n];
    if (st.busy) {
        st.waiting++;
        return;
    }
    st.busy = true;
    burst(n);
    while (st.waiting > 0 && running(n)) {
        st.waiting--;
        burst(n);
    }
    st.waiting = 0;
    st.busy = false;
}

void GpdmaModel::schedule_sw(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    uint32_t sdw = 1u << ((ch.CTR1.raw() & DMA_CTR1_SDW_LOG2) >> DMA_CTR1_SDW_LOG2_Pos);
    uint32_t beats = ((ch.CTR1.raw() & DMA_CTR1_SBL_1) >> DMA_CTR1_SBL_1_Pos) + 1;
    state[n].sw_event = sim::schedule_in(beats * sdw * kMemCopyNsPerByte, [this, n] {
        state[n].sw_event = 0;
        if (!running(n)) return;
        serve(n);
        if (running(n) && !state[n].sw_event && (channels[n].CTR2.raw() & DMA_CTR2_SWREQ)) schedule_sw(n);
    });
}

void GpdmaModel::start(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    ch.CSR.raw() &= ~DMA_CSR_IDLEF;
    state[n].block_bytes = ch.CBR1.raw() & DMA_CBR1_BNDT;
    state[n].half_done = false;
    if (state[n].block_bytes == 0) {
        // An empty first block means "start by loading an item".
        if (ch.CLLR.raw() == 0 || !load_link(n) || state[n].block_bytes == 0) {
            raise(n, DMA_CSR_USEF);
            stop(n);
            return;
        }
    }
    if (ch.CTR2.raw() & DMA_CTR2_SWREQ) {
        schedule_sw(n);
        return;
    }
    // A peripheral whose request stays asserted (a transmit FIFO with room) is served at once,
    // unless a trigger gates the channel.
    auto level = request_levels.find(ch.CTR2.raw() & DMA_CTR2_REQSEL);
    if (level != request_levels.end() && !(ch.CTR2.raw() & DMA_CTR2_TRIGPOL) && level->second()) {
        state[n].sw_event = sim::schedule_in(0, [this, n] {
            state[n].sw_event = 0;
            if (running(n)) serve(n);
        });
    }
}

void GpdmaModel::init_channel(uint32_t n) {
    DMA_Channel_TypeDef& ch = channels[n];
    ch.CSR.raw() = DMA_CSR_IDLEF;
    ch.CSR.on_write([](uint32_t old, uint32_t) { return old; });
    ch.CSR.on_read([this, n](uint32_t&) {
        settle_if(state[n].suspend_event != 0 || state[n].done_event != 0);
        return channels[n].CSR.raw();
    });
    ch.CFCR.on_write([&ch](uint32_t, uint32_t written) {
        ch.CSR.raw() &= ~(written & kFlagMask);
        return 0u;
    });
    ch.CCR.on_write([this, n](uint32_t old, uint32_t written) {
        DMA_Channel_TypeDef& c = channels[n];
        if (written & DMA_CCR_RESET) {
            // Only a suspended or idle channel takes the reset; a running one ignores it. The
            // write sets the register's other bits as written, so the reset value alone clears
            // every enable (interrupts included); EN and SUSP always end clear.
            if (!(old & DMA_CCR_EN) || (c.CSR.raw() & DMA_CSR_SUSPF)) {
                reset_channel(n);
                c.CCR.raw() = written & ~(DMA_CCR_RESET | DMA_CCR_EN | DMA_CCR_SUSP);
                return c.CCR.raw();
            }
            diagnose_once("GPDMA1 channel " + std::to_string(n) + ": RESET while running is ignored (suspend first)");
            written &= ~DMA_CCR_RESET;
        }
        // Software cannot clear EN: the channel stops at its end, or by suspend and reset.
        c.CCR.raw() = (written & ~DMA_CCR_EN) | ((old | written) & DMA_CCR_EN);
        if ((written & DMA_CCR_EN) && !(old & DMA_CCR_EN)) start(n);
        if ((written & DMA_CCR_SUSP) && !(old & DMA_CCR_SUSP) && (c.CCR.raw() & DMA_CCR_EN)) suspend(n);
        if (!(written & DMA_CCR_SUSP) && (old & DMA_CCR_SUSP)) {
            c.CSR.raw() &= ~DMA_CSR_SUSPF;
            if (running(n) && (c.CTR2.raw() & DMA_CTR2_SWREQ) && !state[n].sw_event) schedule_sw(n);
        }
        return c.CCR.raw();
    });
}

void GpdmaModel::init() {
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) init_channel(n);
    gate.cover(regs);
    gate.cover(channels);
    regs.MISR.on_read([this](uint32_t&) {
        uint32_t v = 0;
        for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
            if (channels[n].CSR.raw() & channels[n].CCR.raw() & kFlagMask) v |= 1u << n;
        }
        return v;
    });
}

bool gpdma_request(uint32_t reqsel) {
    GpdmaModel& d = mcu().gpdma;
    if (!d.gate.open()) return false;
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
        uint32_t ctr2 = d.channels[n].CTR2.raw();
        if (!d.running(n) || (ctr2 & (DMA_CTR2_SWREQ | DMA_CTR2_TRIGPOL)) ||
            (ctr2 & DMA_CTR2_REQSEL) != reqsel) {
            continue;
        }
        d.serve(n);
        return true;
    }
    return false;
}

void gpdma_add_port(Reg32& data_register) {
    mcu().gpdma.ports[reinterpret_cast<uintptr_t>(&data_register)] = &data_register;
}

void gpdma_pace_port(Reg32& data_register, std::function<uint64_t()> ns_per_byte) {
    gpdma_add_port(data_register);
    mcu().gpdma.port_pace[reinterpret_cast<uintptr_t>(&data_register)] = std::move(ns_per_byte);
}

void gpdma_port_takes_bursts(Reg32& data_register, std::function<void(const uint8_t*, size_t)> take) {
    mcu().gpdma.burst_takers[reinterpret_cast<uintptr_t>(&data_register)] = std::move(take);
}

void gpdma_request_level(uint32_t reqsel, std::function<bool()> asserted) {
    mcu().gpdma.request_levels[reqsel] = std::move(asserted);
}

uint32_t gpdma_trigger(uint32_t trigsel) {
    GpdmaModel& d = mcu().gpdma;
    uint32_t served = 0;
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
        if (!d.running(n) || !d.triggered(n, trigsel) || d.state[n].done_event) continue;
        d.serve_trigger(n);
        served++;
    }
    return served;
}

uint32_t gpdma_triggers_to_block_end(uint32_t trigsel) {
    GpdmaModel& d = mcu().gpdma;
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
        if (!d.running(n) || !d.triggered(n, trigsel)) continue;
        DMA_Channel_TypeDef& ch = d.channels[n];
        uint32_t ctr1 = ch.CTR1.raw();
        uint32_t ddw = 1u << ((ctr1 & DMA_CTR1_DDW_LOG2) >> DMA_CTR1_DDW_LOG2_Pos);
        uint32_t burst = (((ctr1 & DMA_CTR1_DBL_1) >> DMA_CTR1_DBL_1_Pos) + 1) * ddw;
        uint32_t left = ch.CBR1.raw() & DMA_CBR1_BNDT;
        return std::max<uint32_t>(1, (left + burst - 1) / burst);
    }
    return 0;
}

uint64_t gpdma_bursts() { return mcu().gpdma.bursts; }

void gpdma_mark_repeatable(Reg32& data_register) {
    mcu().gpdma.repeatable_ports.insert(reinterpret_cast<uintptr_t>(&data_register));
}

namespace {

constexpr size_t kChannelWords = 19;

void channel_words(DMA_Channel_TypeDef& ch, const GpdmaModel::State& st, uint64_t* words) {
    const uint64_t all[kChannelWords] = {
        ch.CLBAR.raw(), ch.CCR.raw(),  ch.CSR.raw(),     ch.CTR1.raw(),     ch.CTR2.raw(),
        ch.CTR3.raw(),  ch.CBR1.raw(), ch.CBR2.raw(),    ch.CSAR.raw(),     ch.CDAR.raw(),
        ch.CLLR.raw(),  st.block_bytes, st.half_done,    st.busy,           st.waiting,
        st.sw_event,    st.suspend_event, st.paced_ns,   st.done_event};
    std::copy(all, all + kChannelWords, words);
}

}  // namespace

std::array<uint64_t, GpdmaModel::kStateWords> GpdmaModel::state_words() {
    static_assert(kStateWords == 1 + GPDMA1_CHANNEL_COUNT * kChannelWords);
    std::array<uint64_t, kStateWords> words;
    words[0] = gate.open();
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) channel_words(channels[n], state[n], &words[1 + n * kChannelWords]);
    return words;
}

// A trigger passes over every channel whose selection is another (gpdma_trigger).
void GpdmaModel::trigger_words(uint32_t trigsel, std::vector<uint64_t>& words) {
    words.clear();
    words.push_back(gate.open());
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) words.push_back(channels[n].CTR2.raw());
    for (uint32_t n = 0; n < GPDMA1_CHANNEL_COUNT; n++) {
        if (((channels[n].CTR2.raw() & DMA_CTR2_TRIGSEL) >> DMA_CTR2_TRIGSEL_Pos) != trigsel) continue;
        words.resize(words.size() + kChannelWords);
        channel_words(channels[n], state[n], words.data() + words.size() - kChannelWords);
    }
}

}  // namespace sim::mcu

DMA_TypeDef* k31_gpdma1(void) { return &sim::mcu::mcu().gpdma.regs; }

DMA_Channel_TypeDef* k31_gpdma1_channel(uint32_t channel) {
    if (channel >= GPDMA1_CHANNEL_COUNT) {
        fprintf(stderr, "sim/mcu: no GPDMA1 channel %u\n", unsigned(channel));
        sim_cpu_halt(3);
    }
    return &sim::mcu::mcu().gpdma.channels[channel];
}
