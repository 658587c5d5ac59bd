// Core peripherals: SCB, NVIC, SysTick, DWT, debug control and the MPU, bound to sim/cpu.
#include "models.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "sim/host/board.hpp"

namespace sim::mcu {
namespace {

// Hooks the core's register blocks so that firmware accesses reach the state sim/cpu keeps: writes
// call into it, and reads of the interrupt, SysTick and cycle-counter registers ask it again
// instead of using a stored copy. System exception vectors and MPU regions stay in the model,
// where the host-fault path looks them up. A branch to one of three fixed addresses is played out
// as a board reset or exit, and a stage in SRAM has its vector words checked first.
constexpr uint32_t kVectKey = 0x05FAu;
// What AIRCR reads back in the key field: the complement of the write key, so a read value written
// straight back is ignored.
constexpr uint32_t kVectKeyStat = 0xFA05u;

// One word of 32 interrupt lines: `set` applies a line, `get` reads one back.
void bind_lines(Reg32& reg, unsigned word, void (*set)(unsigned), bool (*get)(unsigned)) {
    reg.on_write([word, set](uint32_t, uint32_t written) {
        // Zero bits do nothing, so one line can be changed without a read-modify-write. Word 1,
        // bit 3 is interrupt 35; numbers from SIM_IRQ_COUNT up are dropped.
        for (unsigned bit = 0; bit < 32; bit++) {
            unsigned irq = word * 32 + bit;
            if ((written >> bit & 1u) && irq < SIM_IRQ_COUNT) set(irq);
        }
        return 0u;
    });
    reg.on_read([word, get](uint32_t&) {
        uint32_t v = 0;
        for (unsigned bit = 0; bit < 32; bit++) {
            unsigned irq = word * 32 + bit;
            if (irq < SIM_IRQ_COUNT && get(irq)) v |= 1u << bit;
        }
        return v;
    });
}

}  // namespace

void CoreModel::init() {
    scb.CPUID.raw() = 0x410FD214u;  // Cortex-M33 r0p4
    scb.AIRCR.on_write([](uint32_t old, uint32_t written) {
        if ((written >> SCB_AIRCR_VECTKEY_Pos) != kVectKey) return old;  // ignored without key
        if (written & SCB_AIRCR_SYSRESETREQ_Msk) sim::host::board_reset();
        // Only the priority group is stored, so the read hook can OR the key in: writing
        // 0x05FA0300 stores 0x300 and reads back 0xFA050300.
        return written & SCB_AIRCR_PRIGROUP_Msk;
    });
    scb.AIRCR.on_read([](uint32_t& v) { return (kVectKeyStat << SCB_AIRCR_VECTKEY_Pos) | v; });
    scb.CFSR.on_write(w1c(0xFFFFFFFFu));
    scb.HFSR.on_write(w1c(0xFFFFFFFFu));
    // SysTick is exception 15, the last of the twelve SHPR bytes (exceptions 4..15).
    scb.SHPR[11].on_write([](uint8_t, uint8_t written) {
        // Four priority bits are kept, in the byte's upper half: 0x5F sets priority 5 and reads
        // back as 0x50.
        sim_systick_set_priority(written >> 4);
        return uint8_t(written & 0xF0u);
    });
    scb.SHPR[11].on_read([](uint8_t&) { return uint8_t(sim_systick_priority() << 4); });
    for (unsigned w = 0; w < 16; w++) {
        bind_lines(nvic.ISER[w], w, sim_nvic_enable, sim_nvic_is_enabled);
        bind_lines(nvic.ICER[w], w, sim_nvic_disable, sim_nvic_is_enabled);
        bind_lines(nvic.ISPR[w], w, sim_nvic_set_pending, sim_nvic_is_pending);
        bind_lines(nvic.ICPR[w], w, sim_nvic_clear_pending, sim_nvic_is_pending);
        bind_lines(nvic.IABR[w], w, [](unsigned) {}, sim_nvic_is_active);
    }
    for (unsigned irq = 0; irq < SIM_IRQ_COUNT; irq++) {
        nvic.IPR[irq].on_write([irq](uint8_t, uint8_t written) {
            sim_nvic_set_priority(irq, written >> 4);
            return uint8_t(written & 0xF0u);
        });
        nvic.IPR[irq].on_read([irq](uint8_t&) { return uint8_t(sim_nvic_priority(irq) << 4); });
    }
    nvic.STIR.on_write([](uint32_t, uint32_t written) {
        if (written < SIM_IRQ_COUNT) sim_nvic_set_pending(written);
        return 0u;
    });

    systick.CTRL.on_write([](uint32_t, uint32_t v) { sim_systick_set_ctrl(v); return v; });
    systick.CTRL.on_read([](uint32_t&) { return sim_systick_ctrl(); });
    systick.LOAD.on_write([](uint32_t, uint32_t v) { sim_systick_set_load(v & 0xFFFFFFu); return v; });
    systick.LOAD.on_read([](uint32_t&) { return sim_systick_load(); });
    systick.VAL.on_write([](uint32_t, uint32_t) { sim_systick_clear_val(); return 0u; });
    systick.VAL.on_read([](uint32_t&) { return sim_systick_val(); });

    // The cycle counter counts only with trace (DEMCR TRCENA) and CYCCNTENA both on.
    auto counting = [this] {
        sim_dwt_set_counting((dcb.DEMCR.raw() & DCB_DEMCR_TRCENA_Msk) && (dwt.CTRL.raw() & DWT_CTRL_CYCCNTENA_Msk));
    };
    counting();  // stopped after reset
    for (Reg32* r : {&dcb.DEMCR, &dwt.CTRL}) {
        r->on_write([r, counting](uint32_t, uint32_t v) {
            // Store first: counting() looks at both registers through raw(), and the returned
            // value lands only after this hook ends, so it would otherwise act on the old bits.
            r->raw() = v;
            counting();
            return v;
        });
    }
    dwt.CYCCNT.on_write([](uint32_t, uint32_t v) { sim_dwt_set_cyccnt(v); return v; });
    dwt.CYCCNT.on_read([](uint32_t&) { return sim_dwt_cyccnt(); });

    mpu.TYPE.raw() = 8u << 8;  // eight regions
    // RBAR and RLAR are windows onto the region RNR selects, with only its low three bits used:
    // RNR 9 reaches region 1.
    mpu.RBAR.on_write([this](uint32_t, uint32_t v) {
        regions[mpu.RNR.raw() & 7u].rbar = v;
        return v;
    });
    mpu.RBAR.on_read([this](uint32_t&) { return regions[mpu.RNR.raw() & 7u].rbar; });
    mpu.RLAR.on_write([this](uint32_t, uint32_t v) {
        regions[mpu.RNR.raw() & 7u].rlar = v;
        return v;
    });
    mpu.RLAR.on_read([this](uint32_t&) { return regions[mpu.RNR.raw() & 7u].rlar; });
}

// Takes exceptions 1 to 15 and silently ignores other numbers. A null handler is stored as it is;
// a fault that finds one falls back to the HardFault vector.
void set_exception_vector(int exception, void (*handler)(void)) {
    if (exception > 0 && exception < 16) mcu().core.vectors[exception] = handler;
}

void (*exception_vector(int exception))(void) {
    return exception > 0 && exception < 16 ? mcu().core.vectors[exception] : nullptr;
}

MpuRegion mpu_region(uint32_t number) { return mcu().core.regions[number & 7u]; }

}  // namespace sim::mcu

// Device interrupts and SysTick are delivered by sim/cpu, so their handlers go there; the
// remaining numbers go to this model's own table.
void k31_set_vector(uint32_t exception_number, void (*handler)(void)) {
    if (exception_number >= SIM_EXC_IRQ0) {
        sim_nvic_set_handler(exception_number - SIM_EXC_IRQ0, handler);
    } else if (exception_number == SIM_EXC_SYSTICK) {
        sim_systick_set_handler(handler);
    } else {
        sim::mcu::set_exception_vector(int(exception_number), handler);
    }
}

void k31_catch_faults(void) { sim::mcu::fault_install(); }

namespace {

// Bitwise reflected CRC-32. Subtracting the low bit from zero gives an all-ones or all-zero mask,
// so the polynomial is applied only when that bit is set. An empty input gives 0.
uint32_t crc32_of(const uint8_t* bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool write_stage_file(const uint8_t* image, size_t size) {
    const std::string path = sim::host::board_dir() + "/stage.bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, image + done, size - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    return close(fd) == 0 && done == size;
}

// The stage is ARM code and never runs here: the core takes its vector table as the silicon
// would, and the board hands the image over in stage.bin.
[[noreturn]] void enter_stage() {
    sim::mcu::MemoryModel& memory = sim::mcu::mcu().memory;
    const uint32_t size = memory.sram_image;
    const uint8_t* image = memory.sram_bytes();
    // An image too short for the two vector words leaves both at 0, which the checks below reject.
    const uint32_t sp = size >= 8 ? load32(image) : 0, pc = size >= 8 ? load32(image + 4) : 0;
    // The stack grows down and stores below sp, so the address just past the RAM's end is a valid
    // start.
    const bool sp_in_ram = sp > SRAM1_BASE && sp <= SRAM1_BASE + SRAM_SIZE;
    // The entry needs its Thumb bit and must lie behind the two vector words: in a 0x100-byte
    // image offset 0x09 passes, 0x08 lacks the bit and 0x101 is past the end.
    const bool pc_in_image = (pc & 1u) && (pc & ~1u) >= SRAM1_BASE + 8 && (pc & ~1u) < SRAM1_BASE + size;
    if (!sp_in_ram || !pc_in_image) {
        fprintf(stderr, "sim/mcu: stage of %u bytes has sp=0x%08X pc=0x%08X: the core faults\n", unsigned(size),
                unsigned(sp), unsigned(pc));
        sim_cpu_halt(3);
    }
    if (!write_stage_file(image, size)) fprintf(stderr, "board: cannot write stage.bin: %s\n", strerror(errno));
    fprintf(stderr, "stage entered size=%u crc=%08X sp=0x%08X pc=0x%08X\n", unsigned(size),
            unsigned(crc32_of(image, size)), unsigned(sp), unsigned(pc));
    sim::host::board_exit(5);
}

}  // namespace

// Only these exact addresses have an effect; for others the call returns to its caller. The exit
// status tells the system ROM (4) from an entered stage (5).
void k31_branch(uint32_t address) {
    switch (address) {
    case SYSTEM_ROM_BASE:
        sim::host::board_exit(4);
    case SRAM1_BASE:
        enter_stage();
    case FLASH_BASE:
        sim::host::board_reset();
    default:
        return;
    }
}

SCB_Type* k31_scb(void) { return &sim::mcu::mcu().core.scb; }
NVIC_Type* k31_nvic(void) { return &sim::mcu::mcu().core.nvic; }
SysTick_Type* k31_systick(void) { return &sim::mcu::mcu().core.systick; }
DWT_Type* k31_dwt(void) { return &sim::mcu::mcu().core.dwt; }
DCB_Type* k31_dcb(void) { return &sim::mcu::mcu().core.dcb; }
MPU_Type* k31_mpu(void) { return &sim::mcu::mcu().core.mpu; }
