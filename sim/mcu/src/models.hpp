// The models of the microcontroller, shared between its source files.
#pragma once

#include "sim/host/board.hpp"
#include "sim/mcu/mcu.hpp"
#include "sim/mcu/strict.hpp"

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sim::mcu {

// Reading a flag that is still settling: in virtual time the clock jumps to the next event
// (the one that settles it), so a spin loop on the flag ends at once and stays exact.
// Host pages for device memory: `fill`ed, then read-only unless `writable`.
uint8_t* map_pages(size_t size, uint8_t fill, bool writable);
void protect_pages(uint8_t* pages, size_t size, bool writable);
void block_pages(uint8_t* pages, size_t size);  // no access at all

inline void settle_if(bool settling) {
    if (settling) sim_cpu_spin_until(0);
}

// Write-one-to-clear register bits.
inline Reg32::WriteHook w1c(uint32_t mask) {
    return [mask](uint32_t old, uint32_t written) { return old & ~(written & mask); };
}

struct CoreModel {
    SCB_Type scb;
    NVIC_Type nvic;
    SysTick_Type systick;
    DWT_Type dwt;
    DCB_Type dcb;
    MPU_Type mpu;
    MpuRegion regions[8] = {};
    void (*vectors[16])(void) = {};
    void init();
};

struct RccModel {
    RCC_TypeDef regs;
    bool hse_present = true;
    bool lse_present = true;
    struct Watch {
        Reg32* reg;
        uint32_t mask;
        std::function<void()> on_reset;
    };
    std::vector<Watch> watches;
    uint32_t core_hz = 0;
    uint32_t sysclk = 0;
    void init();
    void start(uint32_t on_bit, uint32_t ready_bit, uint64_t delay_ns);
    void try_switch();
    void update_clock();
    void check_clock_limits();
    bool pll1_source_ready();
    uint32_t source_hz(uint32_t sw);
    uint32_t pll1_vco_hz();
    uint32_t pll1_r_hz();
    uint32_t pll1_output_hz(uint32_t div_pos, uint32_t enable);
    uint32_t msis_hz();
    uint32_t msik_hz();
    uint32_t sdmmc_kernel_hz();
    uint32_t sysclk_hz() const { return sysclk; }
    void sysclk_changed();
};

struct FlashModel {
    FLASH_TypeDef regs;
    ClockGate gate{"FLASH", &RCC_TypeDef::AHB1ENR, &RCC_TypeDef::AHB1RSTR, RCC_AHB1ENR_FLASHEN};
    sim::host::BoardFile options_file;
    sim::host::BoardFile otp_file;
    uint32_t loaded_optr = kFactoryOptr;
    int key_step = 0;           // unlock keys seen
    int opt_key_step = 0;
    bool key_broken = false;    // a wrong key locks the controller until reset
    // OTP bytes (a read-only page) and one "programmed" byte per quad word: a quad word
    // programmed with ones still counts as programmed. otp.bin holds both, in this order.
    uint8_t* otp = nullptr;
    std::array<uint8_t, OTP_SIZE / 16> otp_programmed{};
    // The key page of main flash, kept the same way in keypage.bin; it is never erased.
    sim::host::BoardFile key_file;
    std::array<uint8_t, FLASH_KEY_PAGE_SIZE / 16> key_programmed{};
    uint32_t qw_address = 0;    // quad word being filled
    uint32_t qw_words = 0;
    uint32_t qw_data[4] = {};
    void init();
    void store(uint32_t address, uint32_t value);
    void program_quad_word();
    void load_key_page();
    void finish_option_programming();
};

void backup_access_changed();

struct PwrModel {
    PWR_TypeDef regs;
    DBGMCU_TypeDef dbgmcu;
    ICACHE_TypeDef icache;
    SYSCFG_TypeDef syscfg;
    ClockGate gate{"PWR", &RCC_TypeDef::AHB3ENR, &RCC_TypeDef::AHB3RSTR, RCC_AHB3ENR_PWREN,
                   [] { backup_access_changed(); }};
    ClockGate syscfg_gate{"SYSCFG", &RCC_TypeDef::APB3ENR, &RCC_TypeDef::APB3RSTR, RCC_APB3ENR_SYSCFGEN};
    void init();
    bool backup_writable() { return regs.DBPR.raw() & PWR_DBPR_DBP; }
};

struct MemoryModel {
    uint8_t* bkpsram = nullptr;   // a page of its own, write-protected while DBP is clear
    size_t bkpsram_map = 0;
    uint8_t* flash = nullptr;     // erased main flash, read-only
    uint8_t* uid = nullptr;       // three words, read-only
    uint8_t* sram = nullptr;      // mapped at its first use: only a stage is ever placed there
    uint32_t sram_image = 0;      // bytes from SRAM1_BASE that were handed out for an image
    sim::host::BoardFile bkpsram_file;
    void init();
    void update_backup_access();
    void flush();
    uint8_t* sram_bytes();
    void note_sram_use(uint32_t end);
};

// What the engine did while a record is on (GpdmaModel::record): the writes to repeatable
// data registers, the memory it read, and whether it did anything else a repeat could not
// show unchanged (a read of a data register, a write to memory or to another data register).
struct GpdmaRecord {
    std::vector<std::pair<uintptr_t, uint32_t>> port_writes;  // address, value
    std::vector<std::pair<uintptr_t, size_t>> memory_read;    // address, bytes
    bool unrepeatable = false;
    void read(uintptr_t address, size_t bytes);
};

struct GpdmaModel {
    DMA_TypeDef regs;
    DMA_Channel_TypeDef channels[GPDMA1_CHANNEL_COUNT];
    struct State {
        uint32_t block_bytes = 0;  // BNDT at the start of the block
        bool half_done = false;
        bool busy = false;         // inside a burst: a request from a port write waits
        uint32_t waiting = 0;      // requests that came in meanwhile
        sim::EventId sw_event = 0; // memory-to-memory pacing
        sim::EventId suspend_event = 0;
        uint64_t paced_ns = 0;     // time the block's bytes take at a paced port
        sim::EventId done_event = 0;
    } state[GPDMA1_CHANNEL_COUNT];
    std::map<uintptr_t, Reg32*> ports;
    std::map<uintptr_t, std::function<uint64_t()>> port_pace;  // ns per byte
    std::map<uintptr_t, std::function<void(const uint8_t*, size_t)>> burst_takers;
    std::map<uint32_t, std::function<bool()>> request_levels;
    std::set<uintptr_t> repeatable_ports;  // hooks that keep only the register and what the last writes left
    GpdmaRecord* record = nullptr;
    uint64_t bursts = 0;  // since the process started
    ClockGate gate{"GPDMA1", &RCC_TypeDef::AHB1ENR, &RCC_TypeDef::AHB1RSTR, RCC_AHB1ENR_GPDMA1EN,
                   [this] { reset_all(); }};
    void init();
    void suspend(uint32_t n);
    void init_channel(uint32_t n);
    void reset_channel(uint32_t n);
    void reset_all();
    void start(uint32_t n);
    void serve(uint32_t n);
    void serve_trigger(uint32_t n);
    void burst(uint32_t n);
    void raise(uint32_t n, uint32_t flags);
    void stop(uint32_t n);
    bool running(uint32_t n);
    void block_done(uint32_t n);
    bool triggered(uint32_t n, uint32_t trigsel);
    bool load_link(uint32_t n);
    void schedule_sw(uint32_t n);
    uint32_t read_item(uintptr_t address, uint32_t bytes);
    bool read_memory(DMA_Channel_TypeDef& ch, uint32_t ctr1, uint32_t sdw, uint8_t* data, uint32_t chunk);
    void write_item(uintptr_t address, Reg32* port, uint32_t bytes, uint32_t value);  // port: the data register there, or null
    struct Destination {
        bool known = false;
        uintptr_t address = 0;
        Reg32* port = nullptr;
        std::function<uint64_t()>* pace = nullptr;
        std::function<void(const uint8_t*, size_t)>* take = nullptr;
    };
    void look_up(Destination& to, uintptr_t address);
    // Every channel's registers and progress, for a caller that compares them.
    static constexpr size_t kStateWords = 1 + GPDMA1_CHANNEL_COUNT * 19;
    std::array<uint64_t, kStateWords> state_words();
    // What a trigger of `trigsel` works from: the gate, every channel's trigger selection and
    // the registers and progress of the channels it selects (written to `words`).
    void trigger_words(uint32_t trigsel, std::vector<uint64_t>& words);
};

// A data register whose hook keeps nothing but its value and what its listeners take from the
// last bytes, and never asks the engine for anything: writing the same bytes again changes
// nothing.
void gpdma_mark_repeatable(Reg32& data_register);

struct Mcu {
    CoreModel core;
    RccModel rcc;
    FlashModel flash;
    PwrModel pwr;
    MemoryModel memory;
    GpdmaModel gpdma;
};

Mcu& mcu();
bool mcu_built();
// How often a diagnostic was asked for so far (given or already seen).
uint64_t diagnoses_asked();
// An RCC enable or reset register changed: every clock gate looks at its bits again.
void clock_gates_changed();
// Gates made before the RCC model existed start watching their reset (strict.cpp).
void attach_pending_gates();

void register_nvm_commands();
// The core cannot fetch from flash at this clock: a bus fault escalated to a hard fault.
void core_clock_fault(const std::string& why);

}  // namespace sim::mcu
