// SD/eMMC block driver on SDMMC1: card bring-up (eMMC first, then SD), 512-byte block I/O by
// the controller's internal DMA, and the card's FatFs disk driver.
#include "tavo_hal_sdmmc.h"

#include "k31_mcu.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_cortex.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_resources.h"

#include "tavo_crash.h"
#include "tavo_event_flag.h"
#include "tavo_kernel.h"
#include "tavo_log.h"

#include <inttypes.h>
#include <string.h>

#include <initializer_list>

// Bring-up runs from tavo_hal_sdmmc_init_card, which tries the eMMC sequence and falls back to the
// SD one; both fill the single card object with identity, capacity and address. Block reads and
// writes meet in sdmmc_blocks, which starts a transfer, sleeps or polls until sdmmc_isr reports
// the end, then waits for the card to return to transfer state. Command errors travel upward as
// TavoHalSdError bits, and become a plain bool at the public calls. tavo_hal_sdmmc_init must come
// first, because it decides between waiting on an event flag and polling; capacity, and so the
// range check, exists only after a card was decoded.
#define TAG "TavoHalSDMMC"

namespace {

constexpr uint32_t kBlockSize = 512;
// Bounds the polling loops by number of commands, not by time, so their real length depends on the
// bus clock.
constexpr uint32_t kMaxPolls = 65535;
// Loaded into DTIMER, which counts bus clocks, so the same value is a different time at each
// speed: 250 ms at 20 MHz but 12.5 s at 400 kHz. At the start-up clock the 5 s software deadline
// in sdmmc_read_register therefore expires first.
constexpr uint32_t kDataTimeoutClocks = 5000000;
constexpr uint32_t kStepTimeoutMs = 5000;
// Event bits shared by both completion paths: they are set in the RTOS event flag or in
// DmaContext::event_flags.
constexpr uint32_t kEventDone = 1;
constexpr uint32_t kEventError = 2;
// Value of the four-bit state field in the card status (bits 12 to 9) when the card is selected
// and idle, able to take a data command.
constexpr uint32_t kStateTransfer = 4;
constexpr uint32_t kInitClockHz = 800000;   // divider for 400 kHz (the bus runs at clk / 2div)
constexpr uint32_t kSdBusClockHz = 25000000; // default-speed limit: no CMD6 switch is made
constexpr uint32_t kMmcOcr = 0xC0FF8000;
constexpr uint32_t kSdOcr = 0xC1100000;

// R1 card status bits, in the order of the error flags they give.
constexpr uint32_t kR1ErrorBits = 0xFDFFE008;
// Left out of kR1ErrorBits, so a locked card does not fail every command;
// sdmmc_config_wide_bus_operation tests it on its own.
constexpr uint32_t kR1Locked = 1u << 25;
constexpr uint32_t kR1ReadyForData = 1u << 8;
// Also outside kR1ErrorBits, so r1_errors does not see a refused switch; sdmmc_poll_ready has to
// look for it.
constexpr uint32_t kR1SwitchError = 1u << 7;

// EXT_CSD offsets (JEDEC).
constexpr size_t kExtBusWidth = 183, kExtHsTiming = 185, kExtPowerClass = 187, kExtRev = 192,
                 kExtDeviceType = 196, kExtPwrCl52 = 202, kExtPwrCl26 = 203, kExtSecCount = 212,
                 kExtPwrClDdr52 = 239;

// Unpacked CSD. Only device_size, device_size_mul and rd_block_len feed the capacity; the meaning
// of device_size depends on the card type, being a raw CSD field for SD and low-capacity MMC but a
// sector count from EXT_CSD for high-capacity MMC.
struct CardCSDInfo {
    uint8_t csd_struct, sys_spec_version, taac, nsac, max_bus_clk_frec;
    uint16_t card_comd_classes;
    uint8_t rd_block_len, part_block_read, wr_block_misalign, rd_block_misalign, dsr_impl;
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min, max_rd_current_vdd_max, max_wr_current_vdd_min, max_wr_current_vdd_max;
    uint8_t device_size_mul, erase_gr_size, erase_gr_mul, wr_protect_gr_size, wr_protect_gr_enable;
    uint8_t wr_speed_fact, max_wr_bl_length, write_bl_partial, file_format_group, copy_flag;
    uint8_t perm_wr_protect, temp_wr_protect, file_format, ecc, crc;
};

// Unpacked 64-byte SD status, filled only for SD cards. The two UHS fields decide the speed class
// reported in TavoHalSdInfo; they do not influence the bus clock.
struct CardStatus {
    uint8_t data_bus_width, secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class, performance_move, allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout, erase_offset, uhs_speed_grade, uhs_allocation_unit_size, video_speed_class;
};

// Raw EXT_CSD image, meaningful only for eMMC. It is read again after a power class change, so
// that later comparisons use what the device now holds.
struct CardExtendedCSDRegister {
    uint8_t bytes[512];
};

// State shared between the thread that starts a transfer and sdmmc_isr, hence the volatile fields.
// A state of 0 means no transfer is running, and the interrupt handler then raises no event.
struct DmaContext {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    volatile uint32_t state;      // bit 0 running, bit 1 multi-block, bit 2 single block
    volatile uint32_t error;
    TavoEventFlag* event;         // NULL: completion is polled
    volatile uint32_t event_flags;
};

// Everything known about the card in the slot, along with the DMA bookkeeping.
struct SdCard {
    uint32_t cid[4];
    uint32_t csd_raw[4];
    CardCSDInfo csd;
    CardStatus status;
    TavoHalSdInfo info;
    // Relative card address, kept unshifted; commands carry it in the upper 16 bits of the
    // argument.
    uint32_t card_rca;
    bool card_alive;
    // SDMMC kernel clock in Hz, the basis of each divider; it must be set before
    // sdmmc_low_speed_start.
    uint32_t kernel_hz;
    CardExtendedCSDRegister ext_csd;
    DmaContext dma;
    // Word-aligned staging block for callers whose buffer is not aligned to 4 bytes, which
    // sdmmc_blocks_dma refuses.
    alignas(4) uint8_t bounce[kBlockSize];
};

// The only instance: its DMA context and bounce block serve one transfer at a time.
SdCard card;

// Extracts bits hi..lo of a 128-bit register whose word 0 holds bits 127 to 96, as the RESP
// registers deliver it. It walks from the top bit down, so a field may cross words: bits(r, 73,
// 62) takes ten bits from r[1] and two from r[2]. The result is cut to 32 bits, so a field may be
// at most that wide.
uint32_t bits(const uint32_t reg[4], unsigned hi, unsigned lo) {
    uint64_t value = 0;
    for (unsigned bit = hi + 1; bit-- > lo;) value = (value << 1) | ((reg[3 - bit / 32] >> (bit % 32)) & 1);
    return uint32_t(value);
}

// Translates an R1 card status into driver error bits. Several can be set at once, so the result
// is an OR, not a single code; the first test lets the normal case skip the table.
uint32_t r1_errors(uint32_t r1) {
    if (!(r1 & kR1ErrorBits)) return TavoHalSdErrorNone;
    static constexpr struct { uint32_t bit, error; } kMap[] = {
        {1u << 31, TavoHalSdErrorAddrOutOfRange}, {1u << 30, TavoHalSdErrorAddrMisaligned},
        {1u << 29, TavoHalSdErrorBlockLenErr}, {1u << 28, TavoHalSdErrorEraseSeqErr},
        {1u << 27, TavoHalSdErrorBadEraseParam}, {1u << 26, TavoHalSdErrorWriteProtViolation},
        {1u << 24, TavoHalSdErrorLockUnlockFailed}, {1u << 23, TavoHalSdErrorComCrcFailed},
        {1u << 22, TavoHalSdErrorIllegalCmd}, {1u << 21, TavoHalSdErrorCardEccFailed},
        {1u << 20, TavoHalSdErrorCcErr}, {1u << 19, TavoHalSdErrorGeneralUnknownErr},
        {1u << 18, TavoHalSdErrorStreamReadUnderrun}, {1u << 17, TavoHalSdErrorStreamWriteOverrun},
        {1u << 16, TavoHalSdErrorCidCsdOverwrite}, {1u << 15, TavoHalSdErrorWpEraseSkip},
        {1u << 14, TavoHalSdErrorCardEccDisabled}, {1u << 13, TavoHalSdErrorEraseReset},
        {1u << 3, TavoHalSdErrorAkeSeqErr},
    };
    uint32_t errors = 0;
    for (const auto& m : kMap) errors |= (r1 & m.bit) ? m.error : 0u;
    return errors;
}

// ---------------------------------------------------------------- command layer

// Sends one command and waits for its response; a short-response command's card status errors
// are checked when `check_r1`.
uint32_t sdmmc_command(uint32_t index, uint32_t argument, uint32_t wait, uint32_t flags = 0,
                       bool check_r1 = false) {
    // Flags left by the previous command must go before CMD is written, or the loop below would
    // take them for this command's answer.
    SDMMC1->ICR = SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT;
    SDMMC1->ARG = argument;
    SDMMC1->CMD = index | wait | flags | SDMMC_CMD_CPSMEN;
    // A command without a response never raises CMDREND, so its completion is CMDSENT instead.
    const uint32_t done = wait ? (SDMMC_STA_CMDREND | SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT) : SDMMC_STA_CMDSENT;
    TavoHalCortexDeadline deadline(kStepTimeoutMs);
    uint32_t sta;
    // The software deadline covers the case where the controller raises none of the expected
    // flags; the usual silent card ends the loop through CTIMEOUT.
    while (!((sta = SDMMC1->STA) & done)) {
        if (deadline.expired()) return TavoHalSdErrorTimeout;
    }
    SDMMC1->ICR = SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_CMDREND | SDMMC_STA_CMDSENT;
    if (sta & SDMMC_STA_CTIMEOUT) return TavoHalSdErrorTimeout;
    // Operating-condition answers carry no CRC.
    if ((sta & SDMMC_STA_CCRCFAIL) && wait != SDMMC_CMD_WAITRESP_SHORT_NOCRC) return TavoHalSdErrorComCrcFailed;
    // RESP1 holds a card status only for R1 answers. Callers expecting an OCR, an RCA or a long
    // response leave check_r1 false, otherwise payload bits would be read as errors.
    return check_r1 ? r1_errors(SDMMC1->RESP1) : TavoHalSdErrorNone;
}

// Short-response command whose answer is a card status: both transport errors and errors reported
// by the card come back in the result.
uint32_t sdmmc_r1(uint32_t index, uint32_t argument, uint32_t flags = 0) {
    return sdmmc_command(index, argument, SDMMC_CMD_WAITRESP_SHORT, flags, true);
}

// CMD13 to the addressed card. The raw status is stored only on success, so callers must check the
// result before using it.
uint32_t sdmmc_send_status(uint32_t* status) {
    const uint32_t error = sdmmc_r1(13, card.card_rca << 16);
    if (error != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "SDMMC_CmdSendStatus failed with error 0x%08" PRIx32, error);
        return error;
    }
    *status = SDMMC1->RESP1;
    return TavoHalSdErrorNone;
}

// Repeats CMD13 until the card reports transfer state. The status is read at least once even with
// a timeout of 0, and a command error ends the wait immediately.
uint32_t sdmmc_wait_for_transfer_state(uint32_t timeout_ms) {
    TavoHalCortexDeadline deadline(timeout_ms);
    do {
        uint32_t status = 0;
        const uint32_t error = sdmmc_send_status(&status);
        if (error != TavoHalSdErrorNone) {
            TAVO_LOG_E(TAG, "sdmmc_send_status failed with error 0x%08" PRIx32, error);
            return error;
        }
        // The state field starts at bit 9: a status of 0x900 gives 4, which is transfer state.
        if (((status >> 9) & 0xF) == kStateTransfer) return TavoHalSdErrorNone;
    } while (!deadline.expired());
    TAVO_LOG_E(TAG, "sdmmc_get_card_state failed");
    return TavoHalSdErrorTimeout;
}

// Polls the card until it is ready for data again after a switch.
uint32_t sdmmc_poll_ready(bool check_switch) {
    // Each round is a complete CMD13 exchange, and a failing one ends the poll.
    for (uint32_t i = 0; i < kMaxPolls; i++) {
        uint32_t status = 0;
        const uint32_t error = sdmmc_send_status(&status);
        if (error != TavoHalSdErrorNone) return error;
        if (check_switch && (status & kR1SwitchError)) return TavoHalSdErrorGeneralUnknownErr;
        if (status & kR1ReadyForData) return TavoHalSdErrorNone;
    }
    return TavoHalSdErrorTimeout;
}

// Reads a small register (EXT_CSD, SD status, SCR) through the FIFO.
uint32_t sdmmc_read_register(uint32_t index, uint32_t argument, uint8_t* out, uint32_t size) {
    SDMMC1->DTIMER = kDataTimeoutClocks;
    SDMMC1->DLEN = size;
    // The block size field takes a power of two as its exponent: 512 bytes give 9, 64 give 6 and 8
    // give 3. size must therefore be a power of two, and at least 4 because the FIFO is read in
    // words. The data path is only prepared here; CMDTRANS on the command starts it.
    SDMMC1->DCTRL = (uint32_t(__builtin_ctz(size)) << SDMMC_DCTRL_DBLOCKSIZE_Pos) | SDMMC_DCTRL_DTDIR;
    uint32_t error = sdmmc_r1(index, argument, SDMMC_CMD_CMDTRANS);
    if (error != TavoHalSdErrorNone) return error;
    TavoHalCortexDeadline deadline(kStepTimeoutMs);
    uint32_t got = 0;
    uint32_t sta;
    while (true) {
        sta = SDMMC1->STA;
        if (sta & (SDMMC_STA_RXOVERR | SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT)) break;
        // Draining the FIFO comes before the DATAEND test, since DATAEND may be set while words
        // are still waiting to be read.
        if (!(sta & SDMMC_STA_RXFIFOE) && got < size) {
            const uint32_t word = SDMMC1->FIFO;
            // memcpy puts no alignment demand on the output buffer and keeps the bytes in the
            // order the card sent them.
            memcpy(out + got, &word, 4);
            got += 4;
        } else if (sta & SDMMC_STA_DATAEND) {
            break;
        } else if (deadline.expired()) {
            TAVO_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
            return TavoHalSdErrorTimeout;
        }
    }
    // sta keeps the flags that ended the loop, so the hardware can be cleared before they are
    // evaluated.
    SDMMC1->ICR = SDMMC_STATIC_DATA_FLAGS;
    SDMMC1->DCTRL = 0;
    if (sta & SDMMC_STA_DTIMEOUT) {
        TAVO_LOG_E(TAG, "SDTIMEOUT");
        error = TavoHalSdErrorDataTimeout;
    } else if (sta & SDMMC_STA_DCRCFAIL) {
        TAVO_LOG_E(TAG, "SDCRCFAIL");
        error = TavoHalSdErrorDataCrcFail;
    } else if (sta & SDMMC_STA_RXOVERR) {
        TAVO_LOG_E(TAG, "SDRXOVERR");
        error = TavoHalSdErrorRxOverrun;
    } else if (got < size) {
        // The data phase ended without an error flag but delivered fewer bytes than asked; that is
        // reported as a timeout rather than handing out a partly filled register.
        error = TavoHalSdErrorDataTimeout;
    }
    return error;
}

// Replaces the whole of CLKCR: bus width, DDR, speed and power-save bits not passed in are
// cleared. Hardware flow control is added each time, so the clock pauses when the FIFO cannot keep
// up.
void sdmmc_set_clock(uint32_t clkcr) {
    SDMMC1->CLKCR = clkcr | SDMMC_CLKCR_HWFC_EN;
}

// Divider giving at most `limit_hz` on the bus (0 runs the kernel clock undivided).
uint32_t sdmmc_divider(uint32_t limit_hz) {
    if (card.kernel_hz <= limit_hz) return 0;
    // Rounds up so the limit is never exceeded. With a 160 MHz kernel clock and a 25 MHz limit the
    // result is 4, which gives 20 MHz; rounding down to 3 would give about 26.7 MHz.
    return (card.kernel_hz + 2 * limit_hz - 1) / (2 * limit_hz);
}

// Resets the bus to one data line at identification speed. It runs before each card type is tried,
// so width and speed settings from a failed eMMC attempt do not reach the SD attempt. A 160 MHz
// kernel clock gives a divider of 200, hence 400 kHz.
void sdmmc_low_speed_start() {
    sdmmc_set_clock(card.kernel_hz / kInitClockHz);
    SDMMC1->POWER = SDMMC_POWER_PWRCTRL_ON;
    tavo_hal_cortex_delay_us(185);  // 74 card clocks at 400 kHz
}

// ---------------------------------------------------------------- decoding

void sdmmc_decode_csd() {
    // info.type must already be set, and for high-capacity MMC the EXT_CSD must have been read,
    // since the capacity formula below depends on both.
    const uint32_t* r = card.csd_raw;
    CardCSDInfo& c = card.csd;
    c.csd_struct = uint8_t(bits(r, 127, 126));
    c.sys_spec_version = uint8_t(bits(r, 125, 122));
    c.taac = uint8_t(bits(r, 119, 112));
    c.nsac = uint8_t(bits(r, 111, 104));
    c.max_bus_clk_frec = uint8_t(bits(r, 103, 96));
    c.card_comd_classes = uint16_t(bits(r, 95, 84));
    c.rd_block_len = uint8_t(bits(r, 83, 80));
    c.part_block_read = uint8_t(bits(r, 79, 79));
    c.wr_block_misalign = uint8_t(bits(r, 78, 78));
    c.rd_block_misalign = uint8_t(bits(r, 77, 77));
    c.dsr_impl = uint8_t(bits(r, 76, 76));
    c.max_rd_current_vdd_min = uint8_t(bits(r, 61, 59));
    c.max_rd_current_vdd_max = uint8_t(bits(r, 58, 56));
    c.max_wr_current_vdd_min = uint8_t(bits(r, 55, 53));
    c.max_wr_current_vdd_max = uint8_t(bits(r, 52, 50));
    c.device_size_mul = uint8_t(bits(r, 49, 47));
    c.erase_gr_size = uint8_t(bits(r, 46, 46));
    c.erase_gr_mul = uint8_t(bits(r, 45, 39));
    c.wr_protect_gr_size = uint8_t(bits(r, 38, 32));
    c.wr_protect_gr_enable = uint8_t(bits(r, 31, 31));
    c.wr_speed_fact = uint8_t(bits(r, 28, 26));
    c.max_wr_bl_length = uint8_t(bits(r, 25, 22));
    c.write_bl_partial = uint8_t(bits(r, 21, 21));
    c.file_format_group = uint8_t(bits(r, 15, 15));
    c.copy_flag = uint8_t(bits(r, 14, 14));
    c.perm_wr_protect = uint8_t(bits(r, 13, 13));
    c.temp_wr_protect = uint8_t(bits(r, 12, 12));
    c.file_format = uint8_t(bits(r, 11, 10));
    c.ecc = uint8_t(bits(r, 9, 8));
    c.crc = uint8_t(bits(r, 7, 1));

    TavoHalSdInfo& info = card.info;
    switch (info.type) {
    case TavoHalSdTypeSC:
    case TavoHalSdTypeMMCLowCapacity:
        c.device_size = bits(r, 73, 62);
        // The CSD counts in card read blocks, and the last factor converts these to 512-byte
        // blocks. A device_size of 3751, device_size_mul of 7 and rd_block_len of 10 give 3752 *
        // 512 * 2 = 3842048 blocks.
        info.logical_block_count = ((c.device_size + 1) << (c.device_size_mul + 2)) *
                                   ((1u << c.rd_block_len) / kBlockSize);
        break;
    case TavoHalSdTypeHCXC:
        c.device_size = bits(r, 69, 48);
        // Here the field counts units of 512 KiB, or 1024 blocks: 29999 gives 30000 * 1024 =
        // 30720000 blocks.
        info.logical_block_count = (c.device_size + 1) << 10;
        break;
    case TavoHalSdTypeMMCHighCapacity:
        // High-capacity MMC reports its size as a little-endian sector count in EXT_CSD, so no
        // scaling is needed.
        memcpy(&c.device_size, &card.ext_csd.bytes[kExtSecCount], 4);
        info.logical_block_count = c.device_size;
        break;
    default:
        tavo_crash("Unknown SD/MMC type");
    }
    info.logical_block_size = kBlockSize;
}

// Splits the CID into the public card info. The type must be known, because MMC and SD place the
// same items at different bits; for MMC the EXT_CSD must be loaded too, as it selects the base
// year.
void sdmmc_decode_cid() {
    const uint32_t* r = card.cid;
    TavoHalSdInfo& info = card.info;
    // Clearing the text fields first leaves unused characters zero, such as the second OEM
    // character of an MMC or the sixth name character of an SD card.
    memset(info.oem_id, 0, sizeof(info.oem_id));
    memset(info.product_name, 0, sizeof(info.product_name));
    info.manufacturer_id = uint8_t(bits(r, 127, 120));
    const bool mmc = info.type == TavoHalSdTypeMMCLowCapacity || info.type == TavoHalSdTypeMMCHighCapacity;
    if (mmc) {
        // JEDEC layout: a one-byte OEM id, six name characters, the year from a base that
        // the device's EXT_CSD revision selects.
        info.oem_id[0] = char(bits(r, 111, 104));
        for (unsigned i = 0; i < 6; i++) info.product_name[i] = char(bits(r, 103 - 8 * i, 96 - 8 * i));
        const uint32_t prv = bits(r, 55, 48);
        info.product_revision_major = uint8_t(prv >> 4);
        info.product_revision_minor = uint8_t(prv & 0xF);
        info.product_serial_number = bits(r, 47, 16);
        info.manufacturing_month = uint8_t(bits(r, 15, 12));
        info.manufacturing_year = uint16_t(bits(r, 11, 8) + (card.ext_csd.bytes[kExtRev] > 4 ? 2013 : 1997));
    } else {
        info.oem_id[0] = char(bits(r, 119, 112));
        info.oem_id[1] = char(bits(r, 111, 104));
        for (unsigned i = 0; i < 5; i++) info.product_name[i] = char(bits(r, 103 - 8 * i, 96 - 8 * i));
        const uint32_t prv = bits(r, 63, 56);
        info.product_revision_major = uint8_t(prv >> 4);
        info.product_revision_minor = uint8_t(prv & 0xF);
        info.product_serial_number = bits(r, 55, 24);
        info.manufacturing_month = uint8_t(bits(r, 11, 8));
        info.manufacturing_year = uint16_t(bits(r, 19, 12) + 2000);
    }
}

// Copies a 136-bit response, most significant word first, which is the order bits() expects. It
// must run before the next command overwrites the response registers.
void sdmmc_read_long(uint32_t out[4]) {
    out[0] = SDMMC1->RESP1;
    out[1] = SDMMC1->RESP2;
    out[2] = SDMMC1->RESP3;
    out[3] = SDMMC1->RESP4;
}

// ---------------------------------------------------------------- eMMC

uint32_t sdmmc_mmc_power_on() {
    // CMD0 has no response, so its result is of no use; a missing card shows up at CMD1.
    sdmmc_command(0, 0, SDMMC_CMD_WAITRESP_NONE);
    uint32_t ocr = 0;
    uint32_t polls = 0;
    for (; polls < kMaxPolls; polls++) {
        // CMD1 is repeated until the card sets bit 31, meaning its power-up is finished. An SD
        // card does not answer it, and the resulting timeout is what leads
        // tavo_hal_sdmmc_init_card to the SD sequence.
        const uint32_t error = sdmmc_command(1, kMmcOcr, SDMMC_CMD_WAITRESP_SHORT_NOCRC);
        if (error != TavoHalSdErrorNone) return error;
        ocr = SDMMC1->RESP1;
        if (ocr & (1u << 31)) break;
    }
    if (polls == kMaxPolls) return TavoHalSdErrorInvalidVoltRange;
    // With the busy bit known to be set, a top byte of 0xC0 means bit 30 is set as well: the card
    // is addressed by sector instead of by byte.
    if ((ocr >> 24) == 0xC0) {
        card.info.type = TavoHalSdTypeMMCHighCapacity;
        TAVO_LOG_D(TAG, "Found high capacity MMC");
    } else {
        card.info.type = TavoHalSdTypeMMCLowCapacity;
        TAVO_LOG_D(TAG, "Found low capacity MMC");
    }
    return TavoHalSdErrorNone;
}

uint32_t sdmmc_mmc_read_ext_csd() {
    return sdmmc_read_register(8, 0, card.ext_csd.bytes, sizeof(card.ext_csd.bytes));
}

uint32_t sdmmc_mmc_init_card() {
    if ((SDMMC1->POWER & SDMMC_POWER_PWRCTRL) != SDMMC_POWER_PWRCTRL_ON) return TavoHalSdErrorRequestNotApplicable;
    uint32_t error = sdmmc_command(2, 0, SDMMC_CMD_WAITRESP_LONG);
    if (error != TavoHalSdErrorNone) return error;
    sdmmc_read_long(card.cid);
    // On MMC the host assigns the address, unlike SD where the card proposes one; CMD3 below sends
    // it.
    card.card_rca = 2;
    if ((error = sdmmc_r1(3, card.card_rca << 16)) != TavoHalSdErrorNone) return error;
    // CMD9 is accepted only while the card is in stand-by, so the CSD has to be fetched before
    // CMD7 selects the card.
    if ((error = sdmmc_command(9, card.card_rca << 16, SDMMC_CMD_WAITRESP_LONG)) != TavoHalSdErrorNone) return error;
    sdmmc_read_long(card.csd_raw);
    if ((error = sdmmc_r1(7, card.card_rca << 16)) != TavoHalSdErrorNone) return error;
    uint32_t status = 0;
    if ((error = sdmmc_send_status(&status)) != TavoHalSdErrorNone) return error;
    // EXT_CSD arrives as a data block and so needs the selected card; both decoders below draw on
    // it.
    if ((error = sdmmc_mmc_read_ext_csd()) != TavoHalSdErrorNone) return error;
    sdmmc_decode_csd();
    sdmmc_decode_cid();
    return sdmmc_send_status(&status);
}

// Writes one EXT_CSD byte with CMD6 and waits until the card accepts it. Field 183 with value 1
// gives the argument 0x03B70100.
uint32_t sdmmc_mmc_switch(size_t field, uint8_t value) {
    const uint32_t error = sdmmc_r1(6, (3u << 24) | (uint32_t(field) << 16) | (uint32_t(value) << 8));
    if (error != TavoHalSdErrorNone) return error;
    return sdmmc_poll_ready(true);
}

enum class MmcSpeed { Legacy, High, Ddr };

// Brings POWER_CLASS to the device's class for the speed (4-bit bus: the lower nibble).
uint32_t sdmmc_mmc_power_class(MmcSpeed speed) {
    const size_t field = speed == MmcSpeed::Ddr ? kExtPwrClDdr52 : speed == MmcSpeed::High ? kExtPwrCl52 : kExtPwrCl26;
    const uint8_t wanted = card.ext_csd.bytes[field] & 0x0F;
    // The cached EXT_CSD is compared first, so a device already in the right class gets no switch.
    if (wanted == card.ext_csd.bytes[kExtPowerClass]) return TavoHalSdErrorNone;
    const uint32_t error = sdmmc_mmc_switch(kExtPowerClass, wanted);
    if (error != TavoHalSdErrorNone) return error;
    return sdmmc_mmc_read_ext_csd();
}

// The card is switched to four data lines before the controller. The polling in between uses only
// the command line, so the temporary mismatch does no harm.
uint32_t sdmmc_mmc_wide_bus_mode() {
    uint32_t error = sdmmc_mmc_power_class(MmcSpeed::Legacy);
    if (error != TavoHalSdErrorNone) return error;
    if ((error = sdmmc_mmc_switch(kExtBusWidth, 1)) != TavoHalSdErrorNone) return error;
    MODIFY_REG(SDMMC1->CLKCR, SDMMC_CLKCR_WIDBUS, SDMMC_CLKCR_WIDBUS_4);
    return TavoHalSdErrorNone;
}

uint32_t sdmmc_mmc_config_speed_bus_mode() {
    const uint8_t device_type = card.ext_csd.bytes[kExtDeviceType];
    const bool wide = (SDMMC1->CLKCR & SDMMC_CLKCR_WIDBUS) != 0;
    // DDR is considered only once the bus is wide, so this has to run after
    // sdmmc_mmc_wide_bus_mode.
    const bool ddr = wide && (device_type & 0x04);
    uint32_t error = TavoHalSdErrorNone;
    if (ddr || (device_type & 0x02)) {
        if ((error = sdmmc_mmc_power_class(MmcSpeed::High)) != TavoHalSdErrorNone) return error;
        if ((error = sdmmc_mmc_switch(kExtHsTiming, 1)) != TavoHalSdErrorNone) return error;
        // Keeps the bus at or below 52 MHz: a 160 MHz kernel clock gives 2 and thus 40 MHz, 60 MHz
        // gives 1 and thus 30 MHz, and up to 52 MHz the clock passes undivided.
        const uint32_t divider = card.kernel_hz > 52000000 ? card.kernel_hz / 104000000 + 1 : 0;
        // sdmmc_set_clock overwrites the register, so the current bus width is read back and
        // passed along. The clock rises only after the card has accepted high-speed timing.
        sdmmc_set_clock(SDMMC_CLKCR_PWRSAV | (SDMMC1->CLKCR & SDMMC_CLKCR_WIDBUS) | divider | SDMMC_CLKCR_BUSSPEED);
        // DDR needs a divided clock.
        if (ddr && divider != 0) {
            if ((error = sdmmc_mmc_power_class(MmcSpeed::Ddr)) != TavoHalSdErrorNone) return error;
            if ((error = sdmmc_mmc_switch(kExtBusWidth, 5)) != TavoHalSdErrorNone) return error;
            // The controller changes to DDR last, when the card has confirmed its own switch;
            // SET_BIT keeps the divider and width just set.
            SET_BIT(SDMMC1->CLKCR, SDMMC_CLKCR_DDR);
        }
    }
    return sdmmc_wait_for_transfer_state(kStepTimeoutMs);
}

// Complete eMMC bring-up. Any failure returns false, and the caller then starts over with the SD
// sequence.
bool sdmmc_init_mmc() {
    sdmmc_low_speed_start();
    uint32_t error = sdmmc_mmc_power_on();
    if (error != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08" PRIx32, error);
        return false;
    }
    if ((error = sdmmc_mmc_init_card()) != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08" PRIx32, error);
        return false;
    }
    if ((error = sdmmc_r1(16, kBlockSize)) != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08" PRIx32, error);
        return false;
    }
    SDMMC1->ICR = SDMMC_STATIC_FLAGS;
    if (sdmmc_mmc_wide_bus_mode() != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    if (sdmmc_mmc_config_speed_bus_mode() != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- SD

uint32_t sdmmc_app_command(uint32_t rca) {
    const uint32_t error = sdmmc_r1(55, rca << 16);
    if (error != TavoHalSdErrorNone) TAVO_LOG_E(TAG, "SDMMC_CmdAppCommand failed with error 0x%08" PRIx32, error);
    return error;
}

uint32_t sdmmc_power_on() {
    sdmmc_command(0, 0, SDMMC_CMD_WAITRESP_NONE);
    if (sdmmc_command(8, 0x1AA, SDMMC_CMD_WAITRESP_SHORT) != TavoHalSdErrorNone) {
        TAVO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
        card.info.version = TavoHalSdVersion1;
        // A card that rejected CMD8 is returned to idle so that the ACMD41 loop starts from a
        // known state.
        sdmmc_command(0, 0, SDMMC_CMD_WAITRESP_NONE);
    } else {
        TAVO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
        card.info.version = TavoHalSdVersion2;
        if (sdmmc_r1(55, 0) != TavoHalSdErrorNone) return TavoHalSdErrorUnsupportedFeature;
    }
    uint32_t ocr = 0;
    uint32_t rounds = 0;
    for (; rounds < kMaxPolls; rounds++) {
        // The card has no address yet, so CMD55 goes to address 0, and it is needed in each round
        // because ACMD41 uses it up.
        const uint32_t error = sdmmc_r1(55, 0);
        if (error != TavoHalSdErrorNone) return error;
        if (sdmmc_command(41, kSdOcr, SDMMC_CMD_WAITRESP_SHORT_NOCRC) != TavoHalSdErrorNone) {
            return TavoHalSdErrorUnsupportedFeature;
        }
        ocr = SDMMC1->RESP1;
        if (ocr & (1u << 31)) break;
    }
    if (rounds == kMaxPolls) return TavoHalSdErrorInvalidVoltRange;
    // Bit 30 of the final OCR separates block-addressed cards from byte-addressed ones;
    // sdmmc_blocks_dma and the capacity formula both depend on this type.
    card.info.type = (ocr & (1u << 30)) ? TavoHalSdTypeHCXC : TavoHalSdTypeSC;
    return TavoHalSdErrorNone;
}

uint32_t sdmmc_init_card() {
    uint32_t error = sdmmc_command(2, 0, SDMMC_CMD_WAITRESP_LONG);
    if (error != TavoHalSdErrorNone) return error;
    sdmmc_read_long(card.cid);
    TavoHalCortexDeadline deadline(kStepTimeoutMs);
    card.card_rca = 0;
    // The card proposes its own address in the upper half of the answer: 0x12340500 gives 0x1234.
    // Zero is asked for again, because CMD7 with address 0 would deselect the card.
    while (card.card_rca == 0) {
        if ((error = sdmmc_command(3, 0, SDMMC_CMD_WAITRESP_SHORT)) != TavoHalSdErrorNone) return error;
        card.card_rca = SDMMC1->RESP1 >> 16;
        if (card.card_rca == 0 && deadline.expired()) return TavoHalSdErrorTimeout;
    }
    if ((error = sdmmc_command(9, card.card_rca << 16, SDMMC_CMD_WAITRESP_LONG)) != TavoHalSdErrorNone) return error;
    sdmmc_read_long(card.csd_raw);
    // For SD both decoders can run before the card is selected, since the CID, CSD and type are
    // all they need.
    sdmmc_decode_csd();
    sdmmc_decode_cid();
    return sdmmc_r1(7, card.card_rca << 16);
}

bool sd_mmc_get_card_status() {
    uint8_t raw[64];
    // The status is a 64-byte block, so the block length is changed for this read and set back to
    // 512 below; leaving it would break later block transfers on byte-addressed cards.
    uint32_t error = sdmmc_r1(16, 64);
    if (error == TavoHalSdErrorNone) error = sdmmc_app_command(card.card_rca);
    if (error == TavoHalSdErrorNone) {
        error = sdmmc_read_register(13, 0, raw, sizeof(raw));
        if (error != TavoHalSdErrorNone) TAVO_LOG_E(TAG, "SDMMC_CmdStatusRegister failed with error 0x%08" PRIx32, error);
    }
    if (error != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_send_status_command failed with error 0x%08" PRIx32, error);
        return false;
    }
    CardStatus& s = card.status;
    // The card sends this register most significant byte first, so raw[0] holds bits 511 to 504
    // and multi-byte fields are assembled by hand.
    s.data_bus_width = raw[0] >> 6;
    s.secured_mode = (raw[0] >> 5) & 1;
    s.card_type = uint16_t((raw[2] << 8) | raw[3]);
    s.protected_area_size = (uint32_t(raw[4]) << 24) | (uint32_t(raw[5]) << 16) | (uint32_t(raw[6]) << 8) | raw[7];
    s.speed_class = raw[8];
    s.performance_move = raw[9];
    s.allocation_unit_size = raw[10] >> 4;
    s.erase_size = uint16_t((raw[11] << 8) | raw[12]);
    s.erase_timeout = raw[13] >> 2;
    s.erase_offset = raw[13] & 3;
    s.uhs_speed_grade = raw[14] >> 4;
    s.uhs_allocation_unit_size = raw[14] & 0xF;
    s.video_speed_class = raw[15];
    if (sdmmc_r1(16, kBlockSize) != TavoHalSdErrorNone) return false;
    if (card.info.type == TavoHalSdTypeHCXC) {
        card.info.speed = (s.uhs_speed_grade || s.uhs_allocation_unit_size) ? TavoHalSdSpeedUltraHigh : TavoHalSdSpeedHigh;
    } else {
        card.info.speed = TavoHalSdSpeedNormal;
    }
    return true;
}

bool sdmmc_config_wide_bus_operation() {
    // RESP1 still holds the status from the last command, the CMD16 at the end of
    // sd_mmc_get_card_status, so no other command may be put between the two functions.
    if (SDMMC1->RESP1 & kR1Locked) {
        TAVO_LOG_E(TAG, "SD Card unlock failed");
        return false;
    }
    uint8_t scr[8];
    uint32_t error = sdmmc_r1(16, sizeof(scr));
    if (error == TavoHalSdErrorNone) error = sdmmc_app_command(card.card_rca);
    if (error == TavoHalSdErrorNone) {
        error = sdmmc_read_register(51, 0, scr, sizeof(scr));
        if (error != TavoHalSdErrorNone) TAVO_LOG_E(TAG, "SDMMC_CmdSendSCR failed with error 0x%08" PRIx32, error);
    }
    if (error != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_find_scr failed with error 0x%08" PRIx32, error);
        return false;
    }
    // Returning false here fails the whole SD bring-up: a card without four-line support is
    // rejected, not run on one line.
    if (!(scr[1] & 0x04)) return false;  // no 4-bit bus
    error = sdmmc_app_command(card.card_rca);
    if (error == TavoHalSdErrorNone) {
        // This is ACMD6 because of the CMD55 before it; argument 2 selects four data lines. The
        // controller follows only after the card has agreed.
        error = sdmmc_r1(6, 2);
        if (error != TavoHalSdErrorNone) TAVO_LOG_E(TAG, "SDMMC_CmdBusWidth failed with error 0x%08" PRIx32, error);
    }
    if (error != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08" PRIx32, error);
        return false;
    }
    // Without a CMD6 switch the card stays in default speed: at most 25 MHz whatever its class.
    sdmmc_set_clock(SDMMC_CLKCR_PWRSAV | SDMMC_CLKCR_WIDBUS_4 | sdmmc_divider(kSdBusClockHz));
    return sdmmc_r1(16, kBlockSize) == TavoHalSdErrorNone;
}

// Complete SD bring-up. The order matters: the address must exist before the status read, and the
// lock check in the bus width step relies on the status step being last before it.
bool sdmmc_init_sd() {
    sdmmc_low_speed_start();
    uint32_t error = sdmmc_power_on();
    if (error != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08" PRIx32, error);
        return false;
    }
    if ((error = sdmmc_init_card()) != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08" PRIx32, error);
        return false;
    }
    if ((error = sdmmc_r1(16, kBlockSize)) != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08" PRIx32, error);
        return false;
    }
    if (!sd_mmc_get_card_status()) {
        TAVO_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if (!sdmmc_config_wide_bus_operation()) {
        TAVO_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }
    if (sdmmc_wait_for_transfer_state(kStepTimeoutMs) != TavoHalSdErrorNone) {
        TAVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- data transfers

void sdmmc_raise(DmaContext* ctx, uint32_t event) {
    if (ctx->event) {
        tavo_event_flag_set(ctx->event, event);
    } else {
        ctx->event_flags = ctx->event_flags | event;
    }
}

void sdmmc_isr(void* context) {
    DmaContext* ctx = static_cast<DmaContext*>(context);
    // Only enabled sources count; flags that the current transfer did not ask for are ignored.
    const uint32_t sta = SDMMC1->STA & SDMMC1->MASK;
    constexpr uint32_t kErrors = SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_RXOVERR | SDMMC_STA_TXUNDERR;
    if (sta & SDMMC_STA_DATAEND) {
        SDMMC1->ICR = SDMMC_STA_DATAEND;
        // A DATAEND without a running transfer is acknowledged and otherwise dropped.
        if (ctx->state & 1) {
            SDMMC1->DLEN = 0;
            SDMMC1->DCTRL = 0;
            SDMMC1->IDMACTRL = 0;
            // An open-ended multi-block transfer goes on until the card receives CMD12, whereas a
            // single block ends by itself.
            if (ctx->state & 2) {
                const uint32_t error = sdmmc_r1(12, 0, SDMMC_CMD_CMDSTOP);
                if (error != TavoHalSdErrorNone) {
                    ctx->error = ctx->error | error;
                    sdmmc_raise(ctx, kEventError);
                }
            }
            // The transfer is marked finished and its interrupts are masked before the waiter is
            // told, so it finds the controller idle.
            ctx->state = 0;
            SDMMC1->MASK = 0;
            SDMMC1->ICR = SDMMC_STATIC_DATA_FLAGS;
            sdmmc_raise(ctx, kEventDone);
        }
    } else if (sta & kErrors) {
        uint32_t error = 0;
        error |= (sta & SDMMC_STA_DCRCFAIL) ? uint32_t(TavoHalSdErrorDataCrcFail) : 0;
        error |= (sta & SDMMC_STA_DTIMEOUT) ? uint32_t(TavoHalSdErrorDataTimeout) : 0;
        error |= (sta & SDMMC_STA_RXOVERR) ? uint32_t(TavoHalSdErrorRxOverrun) : 0;
        error |= (sta & SDMMC_STA_TXUNDERR) ? uint32_t(TavoHalSdErrorTxUnderrun) : 0;
        ctx->error = ctx->error | error;
        SDMMC1->ICR = SDMMC_STATIC_DATA_FLAGS;
        // Resetting the FIFO discards the remains of the broken transfer; CMD12 then makes the
        // card leave its data state.
        SDMMC1->DCTRL = SDMMC_DCTRL_FIFORST;
        ctx->error = ctx->error | sdmmc_r1(12, 0, SDMMC_CMD_CMDSTOP);
        SDMMC1->ICR = SDMMC_STA_DABORT;
        SDMMC1->MASK = 0;
        if ((ctx->state & 1) && ctx->error) {
            SDMMC1->IDMACTRL = 0;
            // With the state at 0, sdmmc_abort in the woken caller does not send a second CMD12.
            ctx->state = 0;
            sdmmc_raise(ctx, kEventError);
        }
    }
}

// Programs the data path and issues the command, then returns while the DMA is still running. True
// means only that the card accepted the command; the outcome arrives through sdmmc_isr. A
// misaligned pointer is a programming error and crashes, because sdmmc_blocks routes such buffers
// through the bounce block.
bool sdmmc_blocks_dma(bool write, uint8_t* data, uint32_t block, uint32_t count) {
    if (reinterpret_cast<uintptr_t>(data) & 3) {
        tavo_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                         : "sdmmc_read_blocks_dma: data pointer is not aligned");
    }
    DmaContext& ctx = card.dma;
    SDMMC1->DCTRL = 0;
    SDMMC1->DTIMER = kDataTimeoutClocks;
    SDMMC1->DLEN = count * kBlockSize;
    // 9 stands for 2^9 = 512 bytes per block. The transfer is not started here but by CMDTRANS on
    // the command, so everything has to be in place by then.
    SDMMC1->DCTRL = (9u << SDMMC_DCTRL_DBLOCKSIZE_Pos) | (write ? 0 : SDMMC_DCTRL_DTDIR);
    SDMMC1->IDMABASE0 = reinterpret_cast<uintptr_t>(data);
    SDMMC1->IDMACTRL = SDMMC_IDMA_IDMAEN;
    if (write) {
        ctx.tx_buffer = data;
        ctx.tx_size = count * kBlockSize;
    } else {
        ctx.rx_buffer = data;
        ctx.rx_size = count * kBlockSize;
    }
    // 3 is running plus multi-block, 5 is running plus single block. It is set before the command,
    // since data can start moving as soon as the card answers.
    ctx.state = count > 1 ? 3 : 5;
    const bool byte_address = card.info.type == TavoHalSdTypeSC || card.info.type == TavoHalSdTypeMMCLowCapacity;
    // Standard-capacity cards take a byte address, the others a block number: block 100 is sent as
    // 51200 or as 100.
    const uint32_t address = byte_address ? block * kBlockSize : block;
    const uint32_t index = write ? (count > 1 ? 25 : 24) : (count > 1 ? 18 : 17);
    const uint32_t error = sdmmc_r1(index, address, SDMMC_CMD_CMDTRANS);
    if (error != TavoHalSdErrorNone) {
        SDMMC1->ICR = SDMMC_STATIC_FLAGS;
        SDMMC1->IDMACTRL = 0;
        ctx.state = 0;
        if (write) {
            TAVO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08" PRIx32, error);
        } else {
            TAVO_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08" PRIx32, error);
        }
        return false;
    }
    // Interrupts are enabled only once the command has succeeded. A flag raised in the meantime
    // stays set in STA and fires at this point, so a very short transfer is not missed.
    SDMMC1->MASK = SDMMC_MASK_DATAENDIE | SDMMC_MASK_DCRCFAILIE | SDMMC_MASK_DTIMEOUTIE |
                   (write ? SDMMC_MASK_TXUNDERRIE : SDMMC_MASK_RXOVERRIE);
    return true;
}

// Returns the event bits seen, or TavoFlagErrorTimeout in both modes, so the caller needs a single
// check.
uint32_t sdmmc_wait_event(uint32_t mask, uint32_t timeout_ms) {
    DmaContext& ctx = card.dma;
    if (ctx.event) return tavo_event_flag_wait(ctx.event, mask, TavoFlagWaitAny, timeout_ms);
    TavoHalCortexDeadline deadline(timeout_ms);
    while (true) {
        const uint32_t got = ctx.event_flags & mask;
        if (got) {
            // Consumes only the bits being returned, as the polled counterpart of the RTOS flag.
            ctx.event_flags = ctx.event_flags & ~got;
            return got;
        }
        if (deadline.expired()) return TavoFlagErrorTimeout;
    }
}

// A transfer that ran out of time is stopped so that the DMA cannot land later.
void sdmmc_abort() {
    // Masking comes first so that sdmmc_isr cannot run in the middle of the teardown.
    SDMMC1->MASK = 0;
    SDMMC1->IDMACTRL = 0;
    SDMMC1->DCTRL = SDMMC_DCTRL_FIFORST;
    // CMD12 is sent only if the transfer is still marked running; after a reported error sdmmc_isr
    // has already sent it.
    if (card.dma.state & 1) sdmmc_r1(12, 0, SDMMC_CMD_CMDSTOP);
    card.dma.state = 0;
    SDMMC1->ICR = SDMMC_STATIC_FLAGS;
}

// Common path for reads and writes. timeout_ms applies separately to each DMA transfer and to each
// following wait for the card, so a call split into several transfers can take a multiple of it.
bool sdmmc_blocks(bool write, uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    if (count == 0) return true;
    const uint32_t n = card.info.logical_block_count;
    // Subtracting instead of adding avoids wrap-around in address + count. With 1000 blocks and a
    // count of 8, the last valid address is 992. Before any card was decoded n is 0 and each
    // non-empty request is refused.
    if (count > n || address > n - count) {
        TAVO_LOG_E(TAG, "Address out of range");
        return false;
    }
    DmaContext& ctx = card.dma;
    SDMMC1->MASK = 0;
    SDMMC1->ICR = SDMMC_STATIC_FLAGS;
    tavo_hal_interrupt_set_isr(TavoHalInterruptIdSdMmc1, sdmmc_isr, &ctx);
    const char* op = write ? "sdmmc_write_blocks_dma" : "sdmmc_read_blocks_dma";
    bool ok = true;
    while (ok && count > 0) {
        const bool aligned = (reinterpret_cast<uintptr_t>(buffer) & 3) == 0;
        // An aligned buffer goes out in one command, an unaligned one block by block through the
        // bounce buffer: 8 unaligned blocks mean 8 commands. Steps of 512 bytes do not change the
        // alignment, so the choice holds for the whole call.
        const uint32_t blocks = aligned ? count : 1;
        uint8_t* data = aligned ? buffer : card.bounce;
        if (!aligned && write) memcpy(card.bounce, buffer, kBlockSize);
        // Old events are cleared before the start; a late one from an earlier transfer would
        // otherwise end this wait too soon.
        if (ctx.event) tavo_event_flag_clear(ctx.event, kEventDone | kEventError);
        ctx.event_flags = 0;
        ctx.error = 0;
        const unsigned long at = address;
        if (!sdmmc_blocks_dma(write, data, address, blocks)) {
            TAVO_LOG_E(TAG, "%s call failed for %lu blocks at 0x%08lx", op, (unsigned long)blocks, at);
            ok = false;
            break;
        }
        const uint32_t event = sdmmc_wait_event(kEventDone | kEventError, timeout_ms);
        // The timeout code is compared as a whole value before single event bits are tested,
        // because it is not a set of event bits.
        if (event == TavoFlagErrorTimeout) {
            TAVO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)blocks, at);
            ok = false;
        } else if (event & kEventError) {
            TAVO_LOG_E(TAG, "DMA operation error 0x%08" PRIx32 " for %lu blocks at 0x%08lx", uint32_t(ctx.error),
                       (unsigned long)blocks, at);
            ok = false;
        }
        if (!ok) {
            sdmmc_abort();
            break;
        }
        // The bounce block is copied out only after the transfer succeeded, so a failed unaligned
        // read leaves this block of the caller's buffer untouched.
        if (!aligned && !write) memcpy(buffer, card.bounce, kBlockSize);
        // The card programs (or finishes sending) before it takes the next command.
        if (sdmmc_wait_for_transfer_state(timeout_ms) != TavoHalSdErrorNone) {
            TAVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                       (unsigned long)blocks, at);
            ok = false;
            break;
        }
        buffer += blocks * kBlockSize;
        address += blocks;
        count -= blocks;
    }
    // The handler is installed only for the length of the call, and both success and failure pass
    // through here.
    tavo_hal_interrupt_set_isr(TavoHalInterruptIdSdMmc1, nullptr, nullptr);
    // A failed transfer marks the card as gone until the next successful tavo_hal_sdmmc_init_card.
    // A range error returns earlier and leaves the flag alone.
    if (!ok) card.card_alive = false;
    return ok;
}

}  // namespace

// Chooses the waiting method for all later transfers: with an RTOS the caller sleeps on an event
// flag, without one it polls. It does not touch the hardware or the card.
void tavo_hal_sdmmc_init(bool have_rtos) {
    card.dma.event = have_rtos ? tavo_event_flag_alloc() : nullptr;
    card.card_alive = false;
    TAVO_LOG_I(TAG, "Init OK");
}

void tavo_hal_sdmmc_periph_init(void) {
    for (const GpioPin* pin : {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2, &gpio_sd_card_d3,
                               &gpio_sd_card_ck, &gpio_sd_card_cmd}) {
        tavo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12SDMMC1);
    }
    SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);  // kernel clock from PLL1 P
    tavo_hal_bus_enable(TavoHalBusSDMMC1);
}

void tavo_hal_sdmmc_card_enable_power(void) {
    // The board does not switch the card's supply: give it its ramp time.
    if (tavo_kernel_is_running()) {
        tavo_delay_ms(135);
    } else {
        tavo_hal_cortex_delay_us(135000);
    }
}

// Brings up whatever card is present and may be called again after a failure, since it resets the
// card info and alive flag first.
bool tavo_hal_sdmmc_init_card(void) {
    card.card_alive = false;
    memset(&card.info, 0, sizeof(card.info));
    tavo_hal_sdmmc_periph_init();
    tavo_hal_sdmmc_card_enable_power();
    // Read after tavo_hal_sdmmc_periph_init has selected the clock source, so the dividers match
    // the clock in use. Zero would make them meaningless, hence the check.
    card.kernel_hz = tavo_hal_clock_get_freq(TavoHalClockHwSdMmc12);
    tavo_check(card.kernel_hz != 0);
    bool up = sdmmc_init_mmc();
    if (!up) {
        TAVO_LOG_E(TAG, "MMC init failed, trying SD card");
        // The eMMC attempt may have stored a type or identity before it failed, so the SD attempt
        // starts from cleared info.
        memset(&card.info, 0, sizeof(card.info));
        up = sdmmc_init_sd();
        if (!up) TAVO_LOG_E(TAG, "SD card init failed");
    }
    card.card_alive = up;
    return up;
}

bool tavo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    return sdmmc_blocks(false, buffer, address, count, timeout_ms);
}

bool tavo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, uint32_t timeout_ms) {
    // The write path only reads the buffer.
    return sdmmc_blocks(true, const_cast<uint8_t*>(buffer), address, count, timeout_ms);
}

// Copies what the last bring-up decoded, without talking to the card. It returns true even when no
// card was found, so use tavo_hal_sd_alive to tell.
bool tavo_hal_sdmmc_get_card_info(TavoHalSdInfo* info) {
    tavo_check(info != nullptr);
    *info = card.info;
    return true;
}

// Reports the outcome of the last bring-up or transfer; it does not probe the card, so a removal
// is noticed only when the next transfer fails.
bool tavo_hal_sd_alive(void) { return card.card_alive; }
