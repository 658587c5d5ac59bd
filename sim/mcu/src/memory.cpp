// Fixed device memory behind k31_memory(): the backup SRAM (bkpsram.bin, write-protected while
// the backup domain is), the OTP area, the unique id and the erased main flash; the "nvm"
// control commands that edit the backup-SRAM record; and the construction of all models.
#include "models.hpp"
#include "sim/host/control.hpp"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include <sys/mman.h>
#include <unistd.h>

namespace sim::mcu {
namespace {

// Host page protection works on whole pages, so sizes are rounded up to them: with 4096-byte
// pages, 12 becomes 4096 and 4096 stays as it is.
size_t page_round(size_t size) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

// The bytes come from a function, not a stored pointer: the table exists before the models do, and
// the SRAM pages are mapped only when asked for.
struct Window {
    uint32_t base;
    uint32_t size;
    uint8_t* (*bytes)();
};

const Window kWindows[] = {
    {BKPSRAM_BASE, BKPSRAM_SIZE, [] { return mcu().memory.bkpsram; }},
    {OTP_BASE, OTP_SIZE, [] { return mcu().flash.otp; }},
    {UID_BASE, 12, [] { return mcu().memory.uid; }},
    {FLASH_BASE, FLASH_SIZE, [] { return mcu().memory.flash; }},
    {SRAM1_BASE, SRAM_SIZE, [] { return mcu().memory.sram_bytes(); }},
};

// The backup-SRAM record's layout, for the control commands.
constexpr uint32_t kNvmMagic = 0xB00B0005u;
constexpr uint32_t kNvmVersion = 1;
constexpr size_t kNvmFlags = 8;
constexpr size_t kNvmBootMode = 12;
constexpr size_t kNvmSize = 24;
constexpr const char* kNvmFlagNames[] = {"Debug", "DetailedFilename", "StorageFormatInternal"};
constexpr const char* kNvmBootModes[] = {"Normal", "Update"};

// Words are put together byte by byte, low byte first, so neither the host's byte order nor the
// alignment of p matters.
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The index found is also the value used in the record (a flag's bit number or the boot mode
// byte), so the order of the name tables is part of its layout. Case is ignored; -1 means no
// match.
int find_name(std::span<const char* const> names, const std::string& name) {
    for (size_t i = 0; i < names.size(); i++) {
        if (strcasecmp(names[i], name.c_str()) == 0) return int(i);
    }
    return -1;
}

// Edits the record as a debugger with backup-domain access would; a record the firmware would
// discard at start is made fresh first, so the edit survives that start.
template <typename Edit>
void edit_record(Edit edit) {
    MemoryModel& m = mcu().memory;
    // Opened before the first read: with its clock off the page allows no access at all, and even
    // get32 would fault.
    protect_pages(m.bkpsram, m.bkpsram_map, true);
    uint8_t* r = m.bkpsram;
    if (get32(r) != kNvmMagic || get32(r + 4) != kNvmVersion) {
        memset(r, 0, kNvmSize);
        put32(r, kNvmMagic);
        put32(r + 4, kNvmVersion);
    }
    edit(r);
    // Puts back the access the registers call for. flush() can't be relied on for this, as it
    // returns early when no file is open.
    m.update_backup_access();
    m.flush();
}

void nvm_command(const sim::host::ControlCall& call) {
    const auto& a = call.args();
    if (a.size() == 3 && a[0] == "flag" && (a[2] == "0" || a[2] == "1")) {
        int flag = find_name(kNvmFlagNames, a[1]);
        // Names are checked before edit_record, so a mistyped one neither changes the record nor
        // makes it fresh.
        if (flag < 0) return call.error("unknown flag " + a[1]);
        bool set = a[2] == "1";
        edit_record([&](uint8_t* r) {
            uint32_t flags = get32(r + kNvmFlags);
            // DetailedFilename has index 1, so its mask is 2: setting it turns flags 5 into 7,
            // clearing it turns 7 back into 5.
            flags = set ? flags | (1u << flag) : flags & ~(1u << flag);
            put32(r + kNvmFlags, flags);
        });
    } else if (a.size() == 2 && a[0] == "boot-mode") {
        int mode = find_name(kNvmBootModes, a[1]);
        if (mode < 0) return call.error("unknown boot mode " + a[1]);
        edit_record([&](uint8_t* r) { r[kNvmBootMode] = uint8_t(mode); });
    } else {
        sim::host::control_usage_error(call, "nvm");
    }
}

Mcu* g_mcu = nullptr;

}  // namespace

uint8_t* map_pages(size_t size, uint8_t fill, bool writable) {
    size_t len = page_round(size);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("sim/mcu: mmap");
        abort();
    }
    // The fill needs write access, so the pages are mapped writable and get their final protection
    // afterwards. It covers the rounded length, including the tail behind a small area such as the
    // 12-byte id.
    memset(p, fill, len);
    protect_pages(static_cast<uint8_t*>(p), len, writable);
    return static_cast<uint8_t*>(p);
}

void protect_pages(uint8_t* pages, size_t size, bool writable) {
    mprotect(pages, page_round(size), writable ? PROT_READ | PROT_WRITE : PROT_READ);
}

void block_pages(uint8_t* pages, size_t size) { mprotect(pages, page_round(size), PROT_NONE); }

void MemoryModel::init() {
    bkpsram_map = page_round(BKPSRAM_SIZE);
    bkpsram = map_pages(BKPSRAM_SIZE, 0, true);
    if (sim::host::board_is_open()) {
        std::vector<uint8_t> zeros(BKPSRAM_SIZE, 0);
        if (bkpsram_file.open(sim::host::kBoardBkpsram, zeros)) {
            bkpsram_file.read(0, std::span<uint8_t>(bkpsram, BKPSRAM_SIZE));
        }
        sim::host::board_on_flush([this] { flush(); });
        sim::host::board_on_power_loss([this] {
            // Power can go while the page is blocked or read-only, so it is opened for the
            // clearing and then set by the registers again.
            protect_pages(bkpsram, bkpsram_map, true);
            memset(bkpsram, 0, BKPSRAM_SIZE);
            update_backup_access();
        });
    }
    update_backup_access();  // unclocked and write-protected after reset

    flash = map_pages(FLASH_SIZE, 0xFF, false);
    uid = map_pages(12, 0, true);
    std::array<uint32_t, 3> id = sim::host::board_is_open() ? sim::host::board_uid()
                                                            : std::array<uint32_t, 3>{1, 2, 3};
    for (int w = 0; w < 3; w++) put32(uid + 4 * w, id[size_t(w)]);
    protect_pages(uid, 12, false);
}

// The backup SRAM answers only while its clock (BKPSRAMEN) runs: otherwise any access faults.
// It takes writes only while the backup domain is writable (PWR DBP).
void MemoryModel::update_backup_access() {
    // The clock is tested first: without it the page stays blocked whatever DBP says. The result
    // depends on the registers alone, so code that opened the page for itself calls this
    // afterwards and need not remember the earlier protection.
    if (!(mcu().rcc.regs.AHB1ENR.raw() & RCC_AHB1ENR_BKPSRAMEN)) {
        block_pages(bkpsram, bkpsram_map);
    } else {
        protect_pages(bkpsram, bkpsram_map, mcu().pwr.backup_writable());
    }
}

uint8_t* MemoryModel::sram_bytes() {
    if (!sram) sram = map_pages(SRAM_SIZE, 0, true);
    return sram;
}

void MemoryModel::note_sram_use(uint32_t end) {
    // Keeps the furthest end seen: after ends of 0x100 and 0x80 it stays 0x100.
    if (end > sram_image) sram_image = end;
}

void backup_access_changed() { mcu().memory.update_backup_access(); }

void MemoryModel::flush() {
    if (!bkpsram_file.is_open()) return;
    // Read access is enough for saving, but it must be granted, as the page may be blocked at this
    // moment.
    protect_pages(bkpsram, bkpsram_map, false);
    bkpsram_file.write(0, std::span<const uint8_t>(bkpsram, BKPSRAM_SIZE));
    update_backup_access();
}

const uint8_t* bkpsram_bytes() {
    // One static buffer serves all calls: the pointer stays readable when the page is blocked
    // again, but the next call overwrites what it shows.
    static std::array<uint8_t, BKPSRAM_SIZE> copy;
    MemoryModel& m = mcu().memory;
    protect_pages(m.bkpsram, m.bkpsram_map, false);
    memcpy(copy.data(), m.bkpsram, BKPSRAM_SIZE);
    m.update_backup_access();
    return copy.data();
}

Mcu& mcu() {
    if (!g_mcu) {
        // Set before the init calls, because they come back through mcu(), for example in
        // update_backup_access; with the pointer still null each would start another construction.
        g_mcu = new Mcu;  // lives as long as the process image
        g_mcu->core.init();
        g_mcu->pwr.init();
        g_mcu->memory.init();
        g_mcu->rcc.init();
        g_mcu->flash.init();
        g_mcu->gpdma.init();
        sim::host::control_register("nvm", "flag NAME 0|1 | boot-mode NAME", nvm_command);
        attach_pending_gates();
    }
    return *g_mcu;
}

// Asks without building, which a call of mcu() would do.
bool mcu_built() { return g_mcu != nullptr; }

void mcu_init() { mcu(); }

}  // namespace sim::mcu

void* k31_memory(uint32_t address, size_t size) {
    for (const auto& w : sim::mcu::kWindows) {
        // Written without address + size, which could wrap; size <= w.size must come first so that
        // the last subtraction can't. In the 12-byte id window, 4 bytes at offset 8 pass (8 <= 8)
        // and 8 bytes there fail (8 <= 4). A range must lie within one window.
        if (address >= w.base && size <= w.size && address - w.base <= w.size - size) {
            if (w.base == SRAM1_BASE) sim::mcu::mcu().memory.note_sram_use(address - w.base + uint32_t(size));
            return w.bytes() + (address - w.base);
        }
    }
    fprintf(stderr, "sim/mcu: no memory at 0x%08x (+%zu)\n", unsigned(address), size);
    sim_cpu_halt(3);
}
