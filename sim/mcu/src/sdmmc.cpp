// SDMMC1: command path state machine, data path with the internal DMA (and the FIFO for the
// card's small registers), status flags and the interrupt on line 78. Data transfers take the
// time the bus clock, width and data rate the driver set would take. The kernel clock comes
// from the RCC (SDMMCSEL, PLL1 P or the 48 MHz clock); the card answers only through the pins
// in their alternate function, at a bus clock its state allows, and a data transfer whose
// width or data rate differs from the card's fails its CRC.
#include "sdmmc_card.hpp"

#include "models.hpp"
#include "sim/host/control.hpp"
#include "sim/mcu/strict.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

namespace sim::mcu {
namespace {

constexpr uint64_t kBlockOverheadClocks = 64;  // start bit, CRC, turnaround per block
constexpr uint32_t kEnableMask = 1u << 27;     // SDMMC1EN in AHB2ENR1, same bit in AHB2RSTR1

constexpr Signal kDataPins[] = {Signal::Sdmmc1D0, Signal::Sdmmc1D1, Signal::Sdmmc1D2, Signal::Sdmmc1D3};

struct SdmmcModel {
    SDMMC_TypeDef regs;
    Card card;
    bool card_chosen = false;
    std::deque<uint32_t> fifo;
    DataFault fault = DataFault::None;
    uint32_t fault_count = 0;
    uint32_t fault_after = 0;  // transfers that go well before the fault
    uint64_t transfers = 0;
    uint64_t slow_ns = 0;  // a slow card: how much later than the bus alone each data phase ends
    EventId transfer = 0;
    ClockGate gate{"SDMMC1", &RCC_TypeDef::AHB2ENR1, &RCC_TypeDef::AHB2RSTR1, kEnableMask,
                   [this] { drop(); }};

    void init();
    void drop();
    void fault_now(uint32_t flag);
    uint32_t bus_hz();
    uint32_t width();
    bool bus_fits_card(bool data);
    bool data_pins(uint32_t lines);
    void update_irq();
    void raise(uint32_t flags);
    void send_command(uint32_t cmd);
    void start_data(const CardAnswer& answer);
    void finish_data(CardAnswer::Data kind, uint64_t block, uint32_t bytes, uintptr_t buffer, bool multiple);
    uint64_t transfer_ns(uint64_t bytes);
    bool powered() { return (regs.POWER.raw() & SDMMC_POWER_PWRCTRL) == SDMMC_POWER_PWRCTRL_ON; }
};

SdmmcModel* g_sdmmc = nullptr;

uint32_t SdmmcModel::bus_hz() {
    const uint32_t div = regs.CLKCR.raw() & SDMMC_CLKCR_CLKDIV;
    const uint32_t kernel = rcc_sdmmc_kernel_hz();
    return div ? kernel / (2 * div) : kernel;
}

uint32_t SdmmcModel::width() {
    const uint32_t clkcr = regs.CLKCR.raw();
    return (clkcr & SDMMC_CLKCR_WIDBUS) == SDMMC_CLKCR_WIDBUS_8 ? 8
         : (clkcr & SDMMC_CLKCR_WIDBUS) == SDMMC_CLKCR_WIDBUS_4 ? 4 : 1;
}

uint64_t SdmmcModel::transfer_ns(uint64_t bytes) {
    const uint32_t per_clock = width() * ((regs.CLKCR.raw() & SDMMC_CLKCR_DDR) ? 2 : 1);
    const uint64_t clocks = bytes * 8 / per_clock + (bytes / 512 + 1) * kBlockOverheadClocks;
    return clocks * 1000000000ull / std::max<uint32_t>(bus_hz(), 1);
}

// The card's own view of the bus: too fast a clock corrupts every exchange, and the data lines
// must be read at the width and data rate the card was switched to.
bool SdmmcModel::bus_fits_card(bool data) {
    const Card::Bus bus = card.bus();
    if (bus_hz() > bus.max_hz) {
        diagnose_once("SDMMC1: bus clock " + std::to_string(bus_hz()) + " Hz above the card's " +
                      std::to_string(bus.max_hz) + " Hz");
        return false;
    }
    if (!data) return true;
    const bool ddr = regs.CLKCR.raw() & SDMMC_CLKCR_DDR;
    if (width() != bus.width || ddr != bus.ddr) {
        diagnose_once("SDMMC1: data at " + std::to_string(width()) + (ddr ? " bits DDR" : " bits") +
                      ", the card is switched to " + std::to_string(bus.width) + (bus.ddr ? " bits DDR" : " bits"));
        return false;
    }
    return true;
}

bool SdmmcModel::data_pins(uint32_t lines) {
    for (uint32_t i = 0; i < lines && i < 4; i++) {
        if (!pin_routes(kDataPins[i])) return false;
    }
    return true;
}

// A data phase that fails: it still takes its time on the bus before the flag comes.
void SdmmcModel::fault_now(uint32_t flag) {
    regs.STA.raw() |= SDMMC_STA_DPSMACT;
    transfer = sim::schedule_in(transfer_ns(regs.DLEN.raw() & 0x01FFFFFFu), [this, flag] {
        transfer = 0;
        regs.STA.raw() &= ~SDMMC_STA_DPSMACT;
        raise(flag);
    });
}

void SdmmcModel::drop() {
    if (transfer) sim::cancel(transfer);
    transfer = 0;
    fifo.clear();
}

void SdmmcModel::update_irq() {
    if (regs.STA.raw() & regs.MASK.raw()) gate.raise_irq(SDMMC1_IRQn);
}

void SdmmcModel::raise(uint32_t flags) {
    regs.STA.raw() |= flags;
    update_irq();
}

void SdmmcModel::send_command(uint32_t cmd) {
    const uint32_t index = cmd & SDMMC_CMD_CMDINDEX;
    const uint32_t wait = cmd & SDMMC_CMD_WAITRESP;
    if (cmd & SDMMC_CMD_CMDSTOP) {
        // A stop ends the data path whatever it was doing.
        if (transfer) sim::cancel(transfer);
        transfer = 0;
        regs.STA.raw() &= ~SDMMC_STA_DPSMACT;
    }
    if (rcc_sdmmc_kernel_hz() == 0) {
        diagnose_once("SDMMC1: no kernel clock (RCC CCIPR2 SDMMCSEL and its source)");
        return;  // the command path does not run
    }
    if (!powered()) {
        raise(wait ? SDMMC_STA_CTIMEOUT : SDMMC_STA_CMDSENT);
        return;
    }
    // Without a card, or without CK and CMD on their pins, no card hears anything.
    if (!card.present() || !pin_routes(Signal::Sdmmc1Ck) || !pin_routes(Signal::Sdmmc1Cmd)) {
        raise(wait ? SDMMC_STA_CTIMEOUT : SDMMC_STA_CMDSENT);
        return;
    }
    if (!bus_fits_card(false)) {
        raise(wait ? SDMMC_STA_CCRCFAIL : SDMMC_STA_CMDSENT);
        return;
    }
    CardAnswer answer = card.command(index, regs.ARG.raw());
    if (wait == SDMMC_CMD_WAITRESP_NONE) {
        raise(SDMMC_STA_CMDSENT);
        return;
    }
    if (!answer.answered) {
        raise(SDMMC_STA_CTIMEOUT);
        return;
    }
    regs.RESPCMD.raw() = wait == SDMMC_CMD_WAITRESP_LONG ? 0x3F : index;
    regs.RESP1.raw() = answer.response[0];
    regs.RESP2.raw() = answer.response[1];
    regs.RESP3.raw() = answer.response[2];
    regs.RESP4.raw() = answer.response[3];
    if (answer.data != CardAnswer::Data::None &&
        ((cmd & SDMMC_CMD_CMDTRANS) || (regs.DCTRL.raw() & SDMMC_DCTRL_DTEN))) {
        start_data(answer);
    }
    raise(SDMMC_STA_CMDREND);
}

void SdmmcModel::start_data(const CardAnswer& answer) {
    const uint32_t bytes = regs.DLEN.raw() & 0x01FFFFFFu;
    if (!data_pins(width())) {
        fault_now(SDMMC_STA_DTIMEOUT);  // no start bit ever reaches the controller
        return;
    }
    if (!bus_fits_card(true)) {
        fault_now(SDMMC_STA_DCRCFAIL);
        return;
    }
    regs.STA.raw() |= SDMMC_STA_DPSMACT;
    if (answer.data == CardAnswer::Data::Register) {
        // Small registers go through the FIFO: the driver drains it word by word.
        std::vector<uint8_t> b = answer.bytes;
        b.resize(std::max<size_t>(bytes, 4), 0);
        fifo.clear();
        for (size_t i = 0; i + 4 <= std::min<size_t>(b.size(), bytes); i += 4) {
            uint32_t w;
            memcpy(&w, &b[i], 4);
            fifo.push_back(w);
        }
        regs.STA.raw() &= ~SDMMC_STA_DPSMACT;
        raise(SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND);
        return;
    }
    const uintptr_t buffer = (regs.IDMACTRL.raw() & SDMMC_IDMA_IDMAEN) ? regs.IDMABASE0.raw() : 0;
    const CardAnswer::Data kind = answer.data;
    const uint64_t block = answer.block;
    const bool multiple = answer.multiple;
    transfer = sim::schedule_in(transfer_ns(bytes) + slow_ns, [this, kind, block, bytes, buffer, multiple] {
        transfer = 0;
        finish_data(kind, block, bytes, buffer, multiple);
    });
}

void SdmmcModel::finish_data(CardAnswer::Data kind, uint64_t block, uint32_t bytes, uintptr_t buffer,
                             bool multiple) {
    regs.STA.raw() &= ~SDMMC_STA_DPSMACT;
    const bool reading = kind == CardAnswer::Data::ReadBlocks;
    transfers++;
    if (fault_count > 0 && fault_after > 0) {
        fault_after--;
    } else if (fault_count > 0) {
        fault_count--;
        raise(fault == DataFault::Timeout ? SDMMC_STA_DTIMEOUT : SDMMC_STA_DCRCFAIL);
        return;
    }
    if (!buffer || bytes % 512) {
        raise(reading ? SDMMC_STA_RXOVERR : SDMMC_STA_TXUNDERR);
        return;
    }
    uint8_t* data = reinterpret_cast<uint8_t*>(buffer);
    const bool ok = reading ? card.read(block, data, bytes / 512) : card.write(block, data, bytes / 512);
    if (!ok) {
        raise(SDMMC_STA_DTIMEOUT);
        return;
    }
    card.data_done(multiple);
    regs.DCOUNT.raw() = 0;
    raise(SDMMC_STA_DATAEND | SDMMC_STA_DBCKEND);
}

void SdmmcModel::init() {
    gate.cover(regs);
    regs.CMD.on_write([this](uint32_t, uint32_t written) {
        if (written & SDMMC_CMD_CPSMEN) send_command(written);
        return written & ~SDMMC_CMD_CPSMEN;
    });
    regs.ICR.on_write([this](uint32_t, uint32_t written) {
        regs.STA.raw() &= ~(written & SDMMC_STATIC_FLAGS);
        return 0u;
    });
    regs.MASK.on_write([this](uint32_t, uint32_t written) {
        regs.MASK.raw() = written;
        update_irq();
        return written;
    });
    regs.DCTRL.on_write([this](uint32_t, uint32_t written) {
        if (written & SDMMC_DCTRL_FIFORST) fifo.clear();
        return written & ~SDMMC_DCTRL_FIFORST;
    });
    regs.POWER.on_write([this](uint32_t old, uint32_t written) {
        if ((written & SDMMC_POWER_PWRCTRL) == SDMMC_POWER_PWRCTRL_ON &&
            (old & SDMMC_POWER_PWRCTRL) != SDMMC_POWER_PWRCTRL_ON) {
            card.power_up();
        }
        return written;
    });
    regs.STA.on_read([this](uint32_t& v) {
        v &= ~(SDMMC_STA_RXFIFOHF | SDMMC_STA_RXFIFOE);
        v |= fifo.empty() ? SDMMC_STA_RXFIFOE : 0;
        v |= fifo.size() >= 8 ? SDMMC_STA_RXFIFOHF : 0;
        // Waiting for the end of a transfer: jump to it in virtual time.
        settle_if(transfer != 0 && !(v & (SDMMC_STATIC_DATA_FLAGS | SDMMC_STA_CTIMEOUT)));
        return v;
    });
    regs.FIFO.on_read([this](uint32_t&) {
        if (fifo.empty()) return 0u;
        const uint32_t w = fifo.front();
        fifo.pop_front();
        return w;
    });
}

void open_board_card() {
    if (g_sdmmc->card_chosen || !sim::host::board_is_open()) return;
    std::string error;
    if (!g_sdmmc->card.open(sim::host::board_dir() + "/" + std::string(sim::host::kBoardCard),
                            kDefaultCardBytes, &error)) {
        fprintf(stderr, "sim/mcu: %s\n", error.c_str());
    }
    g_sdmmc->card_chosen = true;
}

// A decimal count of at least 1, nothing else on the word.
bool parse_count(const std::string& word, uint32_t* count) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(word.c_str(), &end, 10);
    if (word.empty() || word[0] == '-' || *end != '\0' || errno != 0 || value == 0 || value > UINT32_MAX) {
        return false;
    }
    *count = uint32_t(value);
    return true;
}

void sd_command(const sim::host::ControlCall& call) {
    const auto& a = call.args();
    static constexpr std::pair<const char*, CardType> kTypes[] = {
        {"emmc", CardType::Emmc}, {"sdhc", CardType::Sdhc}, {"sdsc", CardType::Sdsc}, {"none", CardType::None}};
    if (a.size() == 2 && a[0] == "card") {
        for (const auto& [name, type] : kTypes) {
            if (a[1] == name) {
                sdmmc_set_card(type);
                return;
            }
        }
    } else if ((a.size() == 2 || a.size() == 3 || a.size() == 5) && a[0] == "fail" &&
               (a[1] == "crc" || a[1] == "timeout")) {
        uint32_t count = 1, after = 0;
        const bool well_formed = (a.size() < 3 || parse_count(a[2], &count)) &&
                                 (a.size() < 5 || (a[3] == "after" && (a[4] == "0" || parse_count(a[4], &after))));
        if (!well_formed) {
            sim::host::control_usage_error(call, "sd");
            return;
        }
        sdmmc_inject_fault(a[1] == "crc" ? DataFault::Crc : DataFault::Timeout, count, after);
        return;
    } else if (a.size() == 2 && a[0] == "slow") {
        uint32_t ms = 0;
        if (a[1] == "0" || parse_count(a[1], &ms)) {
            g_sdmmc->slow_ns = uint64_t(ms) * 1000000u;
            return;
        }
    } else if (a.size() == 1 && a[0] == "transfers") {
        call.reply("ok " + std::to_string(sdmmc_transfers()));
        return;
    }
    sim::host::control_usage_error(call, "sd");
}

SdmmcModel& model() {
    if (!g_sdmmc) {
        g_sdmmc = new SdmmcModel;  // lives as long as the process image
        g_sdmmc->init();
        sim::host::control_register("sd", "card emmc|sdhc|sdsc|none | fail crc|timeout [COUNT [after N]] | slow MS | transfers",
                                    sd_command);
    }
    return *g_sdmmc;
}

}  // namespace

void sdmmc_init() {
    model();
    open_board_card();
}

bool sdmmc_card_open(const std::string& path, uint64_t bytes, std::string* error) {
    model().card_chosen = true;
    return model().card.open(path, bytes, error);
}

void sdmmc_card_close() {
    model().card_chosen = true;
    model().card.close();
}

uint64_t sdmmc_card_bytes() { return model().card.blocks() * 512; }
void sdmmc_set_card(CardType type) { model().card.set_type(type); }
CardType sdmmc_card() { return model().card.type(); }

void sdmmc_inject_fault(DataFault fault, uint32_t count, uint32_t after) {
    model().fault = fault;
    model().fault_count = fault == DataFault::None ? 0 : count;
    model().fault_after = after;
}

uint64_t sdmmc_transfers() { return model().transfers; }

const std::vector<CardCommand>& sdmmc_command_log() { return model().card.log; }
void sdmmc_clear_command_log() { model().card.log.clear(); }

}  // namespace sim::mcu

SDMMC_TypeDef* k31_sdmmc1(void) {
    sim::mcu::sdmmc_init();
    return &sim::mcu::model().regs;
}
