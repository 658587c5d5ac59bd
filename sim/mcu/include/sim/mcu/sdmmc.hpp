// The model side of SDMMC1 and its card: what the simulator's main, its control socket and
// tests use (the hardware layer uses k31_sdmmc.h only). Host code; runs on the core.
#pragma once

#include "k31_sdmmc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sim::mcu {

// The card in the slot. The identities and registers the card answers with are invented
// (marked as simulated), laid out as the SD and eMMC standards lay them out.
enum class CardType { None, Emmc, Sdhc, Sdsc };

inline constexpr uint64_t kDefaultCardBytes = uint64_t(1) << 30;

// Builds the model; with the board folder open and no image chosen yet, the card is the
// board's card.img (created sparse, 1 GiB, when missing). Registers the "sd" control command.
void sdmmc_init();

// Uses the image at `path` (created sparse of `bytes` when missing; an existing file keeps its
// size) and takes its exclusive flock. False with a reason when it cannot.
bool sdmmc_card_open(const std::string& path, uint64_t bytes, std::string* error);
void sdmmc_card_close();
uint64_t sdmmc_card_bytes();      // capacity the card reports (the image, in whole blocks)

// The kind of card inserted (eMMC by default); None answers no command. A change takes
// effect at the card's next power-up.
void sdmmc_set_card(CardType type);
CardType sdmmc_card();

// Faults of `count` data transfers, after the next `after` have gone well: a CRC failure or a
// data time-out.
enum class DataFault { None, Crc, Timeout };
void sdmmc_inject_fault(DataFault fault, uint32_t count = 1, uint32_t after = 0);
// Data transfers ended since the model started, failed ones included.
uint64_t sdmmc_transfers();

// Every command the card received since the last clear (application commands included).
struct CardCommand {
    uint8_t index;
    uint32_t argument;
};
const std::vector<CardCommand>& sdmmc_command_log();
void sdmmc_clear_command_log();

}  // namespace sim::mcu
