// FLASH controller: unlock keys, wait states, option bytes kept in flash.bin (loaded at reset,
// so OBL_LAUNCH resets the board), and the OTP area in otp.bin and the key page of main flash in
// keypage.bin, programmed by quad words that can each be programmed once (nothing erases them).
#include "models.hpp"

#include <cstring>
#include <vector>

namespace sim::mcu {
namespace {

// Models the FLASH registers with write and read hooks, and turns plain stores into programming
// operations. Firmware first unlocks through the key registers, then either starts option
// programming from NSCR or stores four words in address order with PG set. Both operations set BSY
// and finish in a scheduled event, which updates memory and the board file and clears BSY again.
// Errors only set flags in NSSR; the store itself is dropped.
constexpr uint64_t kOptionProgramNs = 5 * sim::kNsPerMs;
constexpr uint64_t kQuadWordProgramNs = 100 * sim::kNsPerUs;
constexpr uint32_t kNsSrClear = FLASH_NSSR_EOP | FLASH_NSSR_ERRORS;

// Least significant byte first whatever the host's order, so the files keep one layout: 0x12345678
// is stored as 78 56 34 12.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

void FlashModel::init() {
    // The factory value is handed to open as the initial contents. With no board open, loaded_optr
    // keeps the value it already had.
    uint8_t factory[4];
    put32(factory, kFactoryOptr);
    if (sim::host::board_is_open() && options_file.open(sim::host::kBoardFlash, factory)) {
        uint8_t v[4];
        if (options_file.read(0, v)) loaded_optr = get32(v);
    }
    otp = map_pages(OTP_SIZE, 0xFF, false);
    // The OTP bytes are followed by one flag byte per 16-byte quad word. Data of 0xFF with flags
    // of 0 means nothing is programmed yet; the flags are needed because a quad word programmed
    // with all ones looks just like an erased one.
    std::array<uint8_t, OTP_SIZE + OTP_SIZE / 16> image;
    image.fill(0xFF);
    std::fill(image.begin() + OTP_SIZE, image.end(), 0);
    if (sim::host::board_is_open() && otp_file.open(sim::host::kBoardOtp, image)) {
        otp_file.read(0, image);
    }
    protect_pages(otp, OTP_SIZE, true);
    memcpy(otp, image.data(), OTP_SIZE);
    protect_pages(otp, OTP_SIZE, false);
    memcpy(otp_programmed.data(), image.data() + OTP_SIZE, otp_programmed.size());
    load_key_page();

    regs.ACR.raw() = 1u;  // one wait state after reset
    regs.NSCR.raw() = FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK;
    regs.OPTR.raw() = loaded_optr;
    gate.cover(regs);
    regs.ACR.on_write([this](uint32_t, uint32_t written) {
        // Stored before the check rather than left to the return value, so that the check sees the
        // new wait states.
        regs.ACR.raw() = written;
        mcu().rcc.check_clock_limits();  // fewer wait states than the clock needs
        return written;
    });

    regs.NSKEYR.on_write([this](uint32_t, uint32_t key) {
        // A wrong key latches key_broken, after which even the right pair no longer unlocks.
        if (key_broken || !(regs.NSCR.raw() & FLASH_NSCR_LOCK)) {
            key_broken = true;  // a key while unlocked is a wrong sequence too
        } else if (key_step == 0 && key == FLASH_KEY1) {
            key_step = 1;
        } else if (key_step == 1 && key == FLASH_KEY2) {
            key_step = 0;
            regs.NSCR.raw() &= ~FLASH_NSCR_LOCK;
        } else {
            key_broken = true;
        }
        return 0u;
    });
    regs.OPTKEYR.on_write([this](uint32_t, uint32_t key) {
        uint32_t cr = regs.NSCR.raw();
        // The option keys count only once NSCR itself is unlocked. A wrong key here just restarts
        // the sequence, unlike in NSKEYR.
        if ((cr & FLASH_NSCR_LOCK) || !(cr & FLASH_NSCR_OPTLOCK)) {
            opt_key_step = 0;
        } else if (opt_key_step == 0 && key == FLASH_OPTKEY1) {
            opt_key_step = 1;
        } else if (opt_key_step == 1 && key == FLASH_OPTKEY2) {
            opt_key_step = 0;
            regs.NSCR.raw() = cr & ~FLASH_NSCR_OPTLOCK;
        } else {
            opt_key_step = 0;
        }
        return 0u;
    });
    regs.NSSR.on_write(w1c(kNsSrClear));
    regs.NSSR.on_read([](uint32_t& v) {
        settle_if(v & FLASH_NSSR_BSY);
        return v;
    });
    regs.NSCR.on_write([this](uint32_t old, uint32_t written) {
        // Setting LOCK also sets OPTLOCK and drops half-entered keys and a partly collected quad
        // word. OPTSTRT keeps its old value, because a running option programming clears it when
        // it ends.
        if (written & FLASH_NSCR_LOCK) {
            key_step = opt_key_step = 0;
            qw_words = 0;
            uint32_t kept = written & ~(FLASH_NSCR_OPTSTRT | FLASH_NSCR_OBL_LAUNCH);
            return kept | (old & FLASH_NSCR_OPTSTRT) | FLASH_NSCR_LOCK | FLASH_NSCR_OPTLOCK;
        }
        if (old & FLASH_NSCR_LOCK) return old;  // write-protected while locked
        // These two bits come from the old value: writing 0 cannot unlock the options or cancel a
        // start, while writing 1 to OPTLOCK still locks them.
        uint32_t keep = FLASH_NSCR_OPTLOCK | FLASH_NSCR_OPTSTRT;
        uint32_t now = (written & ~(keep | FLASH_NSCR_OBL_LAUNCH)) | (old & keep);
        if (written & FLASH_NSCR_OPTLOCK) now |= FLASH_NSCR_OPTLOCK;
        bool options_open = !(old & FLASH_NSCR_OPTLOCK);
        if ((written & FLASH_NSCR_OPTSTRT) && options_open && !(regs.NSSR.raw() & FLASH_NSSR_BSY)) {
            now |= FLASH_NSCR_OPTSTRT;
            regs.NSSR.raw() |= FLASH_NSSR_BSY;
            sim::schedule_in(kOptionProgramNs, [this] { finish_option_programming(); });
        }
        if ((written & FLASH_NSCR_OBL_LAUNCH) && options_open) {
            sim::host::board_reset();  // the option bytes load with a reset
        }
        return now;
    });
    // Changes the register alone; loaded_optr and the file follow when option programming
    // finishes.
    regs.OPTR.on_write([this](uint32_t old, uint32_t written) {
        return (regs.NSCR.raw() & FLASH_NSCR_OPTLOCK) ? old : written;
    });
}

void FlashModel::load_key_page() {
    std::vector<uint8_t> image(FLASH_KEY_PAGE_SIZE + key_programmed.size(), 0);
    std::fill(image.begin(), image.begin() + FLASH_KEY_PAGE_SIZE, 0xFF);
    if (sim::host::board_is_open() && key_file.open(sim::host::kBoardKeyPage, image)) key_file.read(0, image);
    // The page lies inside the main flash mapping, so that mapping must exist before init runs.
    uint8_t* page = mcu().memory.flash + (FLASH_KEY_PAGE_BASE - FLASH_BASE);
    protect_pages(mcu().memory.flash, FLASH_SIZE, true);
    memcpy(page, image.data(), FLASH_KEY_PAGE_SIZE);
    protect_pages(mcu().memory.flash, FLASH_SIZE, false);
    memcpy(key_programmed.data(), image.data() + FLASH_KEY_PAGE_SIZE, key_programmed.size());
}

void FlashModel::finish_option_programming() {
    uint8_t v[4];
    put32(v, regs.OPTR.raw());
    if (options_file.is_open()) options_file.write(0, v);
    loaded_optr = regs.OPTR.raw();
    regs.NSCR.raw() &= ~FLASH_NSCR_OPTSTRT;
    regs.NSSR.raw() &= ~FLASH_NSSR_BSY;
    if (regs.NSCR.raw() & FLASH_NSCR_EOPIE) regs.NSSR.raw() |= FLASH_NSSR_EOP;
}

void FlashModel::store(uint32_t address, uint32_t value) {
    Reg32& sr = regs.NSSR;
    bool in_otp = address >= OTP_BASE && address < OTP_BASE + OTP_SIZE;
    bool in_key_page = address >= FLASH_KEY_PAGE_BASE && address < FLASH_KEY_PAGE_BASE + FLASH_KEY_PAGE_SIZE;
    if (!in_otp && !in_key_page) {
        sr.raw() |= FLASH_NSSR_WRPERR;  // the rest of main flash is not programmed on this board
        return;
    }
    uint32_t cr = regs.NSCR.raw();
    if ((cr & FLASH_NSCR_LOCK) || !(cr & FLASH_NSCR_PG) || (sr.raw() & FLASH_NSSR_BSY)) {
        sr.raw() |= FLASH_NSSR_PGSERR;
        return;
    }
    // The first word picks the quad word by rounding down. A first store at an address ending in
    // 0x14 gives a base ending in 0x10, so the next test refuses it: a quad word must start on its
    // 16-byte boundary.
    if (qw_words == 0) qw_address = address & ~15u;
    // With two words already taken, only base + 8 is accepted. Any other address discards the
    // words collected so far.
    if ((address & 3u) || address != qw_address + 4 * qw_words) {
        sr.raw() = (sr.raw() | FLASH_NSSR_PGAERR) & ~FLASH_NSSR_WDW;
        qw_words = 0;
        return;
    }
    qw_data[qw_words++] = value;
    if (qw_words < 4) {
        sr.raw() |= FLASH_NSSR_WDW;
        return;
    }
    // qw_address and qw_data must stay intact until the event runs; BSY ensures this, as store
    // refuses words while it is set.
    qw_words = 0;
    sr.raw() = (sr.raw() & ~FLASH_NSSR_WDW) | FLASH_NSSR_BSY;
    sim::schedule_in(kQuadWordProgramNs, [this] { program_quad_word(); });
}

void FlashModel::program_quad_word() {
    Reg32& sr = regs.NSSR;
    bool in_otp = qw_address >= OTP_BASE && qw_address < OTP_BASE + OTP_SIZE;
    uint8_t* area = in_otp ? otp : mcu().memory.flash;
    size_t area_size = in_otp ? OTP_SIZE : FLASH_SIZE;
    uint32_t offset = in_otp ? qw_address - OTP_BASE : qw_address - FLASH_BASE;
    // The index counts from the start of the key page, while offset counts from the start of
    // flash. A quad word 0x20 into the page has index 2: its data goes to file offset 32 and its
    // flag to file_area + 2.
    uint32_t index = in_otp ? offset / 16 : (qw_address - FLASH_KEY_PAGE_BASE) / 16;
    uint8_t& programmed = in_otp ? otp_programmed[index] : key_programmed[index];
    sim::host::BoardFile& file = in_otp ? otp_file : key_file;
    size_t file_area = in_otp ? OTP_SIZE : FLASH_KEY_PAGE_SIZE;
    // The flag decides, not the contents, so programming the same data twice is also an error.
    if (programmed) {
        sr.raw() |= FLASH_NSSR_PROGERR;
    } else {
        uint8_t bytes[16];
        for (int w = 0; w < 4; w++) put32(bytes + 4 * w, qw_data[w]);
        protect_pages(area, area_size, true);
        memcpy(area + offset, bytes, 16);
        protect_pages(area, area_size, false);
        programmed = 1;
        if (file.is_open()) {
            file.write(16 * index, bytes);
            file.write(file_area + index, std::span<const uint8_t>(&programmed, 1));
        }
        if (regs.NSCR.raw() & FLASH_NSCR_EOPIE) sr.raw() |= FLASH_NSSR_EOP;
    }
    sr.raw() &= ~FLASH_NSSR_BSY;
}

uint32_t flash_option_bytes() { return mcu().flash.loaded_optr; }

bool otp_is_programmed(uint32_t quad_word_index) {
    // The range test comes first, so an index past the OTP area gives false instead of reading
    // beyond the flags.
    return quad_word_index < OTP_SIZE / 16 && mcu().flash.otp_programmed[quad_word_index];
}

}  // namespace sim::mcu

FLASH_TypeDef* k31_flash(void) { return &sim::mcu::mcu().flash.regs; }

void k31_flash_store(uint32_t address, uint32_t value) {
    sim_cpu_bus_access();
    sim::mcu::mcu().flash.store(address, value);
}
