// The SD/eMMC block driver against the card model: bring-up of each kind of card, block I/O
// (aligned, unaligned, edges) and injected card errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diskio.h"
#include "sim/mcu/sdmmc.hpp"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "tavo_hal_sdmmc.h"

using sim::mcu::CardType;

namespace {

// 64 MiB are 67108864 bytes or 131072 blocks of 512, so the last valid block is 131071.
constexpr uint64_t kCardBytes = 64ull << 20;

// Boots with a fresh card of `type` and runs body after the clock and driver are set up.
void with_card(CardType type, const std::function<void()>& body) {
    // The folder is new and holds no image, so kCardBytes decides the size of the card.
    storagetest::run_on_card({storagetest::temp_dir() + "/card.img", type, kCardBytes}, body);
}

// The names become suffixes of the parameterized tests, so they must stay alphanumeric and differ
// from one another.
std::string card_name(CardType type) {
    switch (type) {
    case CardType::Emmc: return "Emmc";
    case CardType::Sdhc: return "Sdhc";
    case CardType::Sdsc: return "Sdsc";
    default: return "None";
    }
}

// The log grows until sdmmc_clear_command_log, so callers clear it just before the transfer they
// want to count.
size_t count_commands(uint8_t index) {
    size_t n = 0;
    for (const auto& c : sim::mcu::sdmmc_command_log()) n += c.index == index;
    return n;
}

struct InitCase {
    CardType card;
    bool up;
    TavoHalSdType type;
    const char* oem;
    const char* name;
    uint16_t year;
    uint32_t clkcr;  // bus width, data rate and divider the card ends up with
    TavoHalSdSpeed speed;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// type; without it a failing case is printed as raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) { *os << card_name(c.card); }

class SdmmcInit : public testing::TestWithParam<InitCase> {};

TEST_P(SdmmcInit, BringsUpTheCardAndDecodesItsIdentity) {
    const InitCase c = GetParam();
    with_card(c.card, [&] {
        tavotest::LogCapture log;
        ASSERT_EQ(tavo_hal_sdmmc_init_card(), c.up);
        EXPECT_EQ(tavo_hal_sd_alive(), c.up);
        // The row without a card ends here. Its type, names, year and clock value are fillers that
        // no check reads.
        if (!c.up) {
            EXPECT_NE(log.text.find("SD card init failed"), std::string::npos);
            char path[4];
            fatfs_init(path, 0);
            EXPECT_EQ(disk_status(0), STA_NOINIT);
            return;
        }
        TavoHalSdInfo info;
        ASSERT_TRUE(tavo_hal_sdmmc_get_card_info(&info));
        EXPECT_EQ(info.type, c.type);
        // The count is widened before the multiplication so that the product is formed in 64 bits:
        // 131072 * 512 = 67108864.
        EXPECT_EQ(uint64_t(info.logical_block_count) * 512, kCardBytes);
        EXPECT_EQ(info.logical_block_size, 512u);
        EXPECT_STREQ(info.oem_id, c.oem);
        EXPECT_STREQ(info.product_name, c.name);
        EXPECT_EQ(info.manufacturing_month, 6);
        EXPECT_EQ(info.manufacturing_year, c.year);
        EXPECT_EQ(info.manufacturer_id, 0x7E);
        EXPECT_EQ(info.speed, c.speed);
        // eMMC: 4-bit DDR at 40 MHz; SD: 4-bit at 20 MHz, within default speed without CMD6.
        EXPECT_EQ(SDMMC1->CLKCR.read() & (SDMMC_CLKCR_WIDBUS | SDMMC_CLKCR_DDR | SDMMC_CLKCR_CLKDIV), c.clkcr);
    });
}

// An eMMC identity has a one-character OEM id and a six-character product name, an SD identity two
// and five, so the same letters split as "S" + "ZSIMMC" and "ZS" + "SIMSD". The peripheral divides
// its kernel clock by twice CLKDIV: dividers 2 and 4 give 40 and 20 MHz from 160 MHz.
INSTANTIATE_TEST_SUITE_P(Cards, SdmmcInit,
                         testing::Values(InitCase{CardType::Emmc, true, TavoHalSdTypeMMCHighCapacity, "S", "ZSIMMC", 2024,
                                                  SDMMC_CLKCR_WIDBUS_4 | SDMMC_CLKCR_DDR | 2, TavoHalSdSpeedNormal},
                                         InitCase{CardType::Sdhc, true, TavoHalSdTypeHCXC, "ZS", "SIMSD", 2024,
                                                  SDMMC_CLKCR_WIDBUS_4 | 4, TavoHalSdSpeedHigh},
                                         InitCase{CardType::Sdsc, true, TavoHalSdTypeSC, "ZS", "SIMSD", 2024,
                                                  SDMMC_CLKCR_WIDBUS_4 | 4, TavoHalSdSpeedNormal},
                                         InitCase{CardType::None, false, TavoHalSdTypeSC, "", "", 0, 0,
                                                  TavoHalSdSpeedNormal}),
                         [](const auto& info) { return card_name(info.param.card); });

// The i / 512 term tells blocks apart. 512 * 7 = 3584 is a multiple of 256, so without it the
// blocks would be identical and a swapped or repeated block would go unnoticed. With seed 5 the
// three blocks start with 5, 6 and 7.
std::vector<uint8_t> pattern(size_t blocks, uint8_t seed) {
    std::vector<uint8_t> v(blocks * 512);
    for (size_t i = 0; i < v.size(); i++) v[i] = uint8_t(i * 7 + seed + i / 512);
    return v;
}

// Standard-capacity cards are addressed in bytes, the others in blocks: block 1000 becomes 1000 *
// 512 = 512000 for Sdsc and stays 1000 for the rest.
struct AddressCase {
    CardType card;
    uint32_t argument_of_block_1000;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << card_name(c.card); }

class SdmmcBlocks : public testing::TestWithParam<AddressCase> {};

TEST_P(SdmmcBlocks, MovesBlocksAlignedAndThroughTheBounceBuffer) {
    const AddressCase c = GetParam();
    with_card(c.card, [&] {
        ASSERT_TRUE(tavo_hal_sdmmc_init_card());
        TavoHalSdInfo info;
        tavo_hal_sdmmc_get_card_info(&info);
        const uint32_t last = info.logical_block_count - 1;

        const std::vector<uint8_t> data = pattern(3, 5);
        sim::mcu::sdmmc_clear_command_log();
        ASSERT_TRUE(tavo_hal_sdmmc_write_blocks(data.data(), 1000, 3, 1000));
        EXPECT_EQ(count_commands(25), 1u);  // aligned: one multi-block command
        // An empty log would let the loop below pass without checking an argument.
        ASSERT_FALSE(sim::mcu::sdmmc_command_log().empty());
        for (const auto& cmd : sim::mcu::sdmmc_command_log()) {
            if (cmd.index == 25) {
                EXPECT_EQ(cmd.argument, c.argument_of_block_1000);
            }
        }

        // One spare byte lets the read start at data() + 1, an odd address, which forces the path
        // through the bounce buffer. The comparison further down uses the same offset.
        std::vector<uint8_t> space(3 * 512 + 1);
        sim::mcu::sdmmc_clear_command_log();
        ASSERT_TRUE(tavo_hal_sdmmc_read_blocks(space.data() + 1, 1000, 3, 1000));
        EXPECT_EQ(count_commands(17), 3u);  // unaligned: one block at a time
        EXPECT_EQ(count_commands(18), 0u);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), space.begin() + 1));

        // Edges: nothing to do, the last block, one past it.
        sim::mcu::sdmmc_clear_command_log();
        // A count of zero succeeds without a command reaching the card.
        EXPECT_TRUE(tavo_hal_sdmmc_read_blocks(space.data(), 0, 0, 1000));
        EXPECT_TRUE(sim::mcu::sdmmc_command_log().empty());
        EXPECT_TRUE(tavo_hal_sdmmc_write_blocks(data.data(), last, 1, 1000));
        tavotest::LogCapture log;
        EXPECT_FALSE(tavo_hal_sdmmc_read_blocks(space.data(), last + 1, 1, 1000));
        // In 32 bits 2 + 0xFFFFFFFF is 1, which would look like a valid end. The range check must
        // not be fooled by that sum.
        EXPECT_FALSE(tavo_hal_sdmmc_read_blocks(space.data(), 2, 0xFFFFFFFFu, 1000));  // no wrap-around
        EXPECT_NE(log.text.find("Address out of range"), std::string::npos);
        // A refused range is the caller's mistake and must not mark the card dead, unlike the
        // failed transfers in SdmmcFaults.
        EXPECT_TRUE(tavo_hal_sd_alive());
    });
}

INSTANTIATE_TEST_SUITE_P(Cards, SdmmcBlocks,
                         testing::Values(AddressCase{CardType::Emmc, 1000}, AddressCase{CardType::Sdhc, 1000},
                                         AddressCase{CardType::Sdsc, 512000}),
                         [](const auto& info) { return card_name(info.param.card); });

struct FaultCase {
    sim::mcu::DataFault fault;
    bool write;
    const char* error_bits;  // as the driver logs them
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.error_bits << (c.write ? " write" : " read"); }

class SdmmcFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(SdmmcFaults, AFailedTransferKillsTheCardUntilItIsBroughtUpAgain) {
    const FaultCase c = GetParam();
    with_card(CardType::Emmc, [&] {
        char path[4];
        fatfs_init(path, 0);
        ASSERT_TRUE(tavo_hal_sdmmc_init_card());
        EXPECT_EQ(disk_status(0), 0);
        std::vector<uint8_t> buffer = pattern(4, 1);
        tavotest::LogCapture log;
        // Injected after the bring-up, so the fault hits the four-block transfer and not the
        // reading of the card's identity.
        sim::mcu::sdmmc_inject_fault(c.fault);
        EXPECT_FALSE(c.write ? tavo_hal_sdmmc_write_blocks(buffer.data(), 8, 4, 1000)
                             : tavo_hal_sdmmc_read_blocks(buffer.data(), 8, 4, 1000));
        EXPECT_NE(log.text.find(std::string("DMA operation error ") + c.error_bits), std::string::npos) << log.text;
        EXPECT_FALSE(tavo_hal_sd_alive());
        EXPECT_EQ(disk_status(0), STA_NOINIT);
        EXPECT_EQ(disk_initialize(0), STA_NOINIT);  // FatFs cannot revive it
        BYTE block[512];
        EXPECT_EQ(disk_read(0, block, 0, 1), RES_NOTRDY);
        // A new tavo_hal_sdmmc_init_card is what ends the dead state. Until then disk_status,
        // disk_initialize and disk_read all refuse, and afterwards the same read works.
        ASSERT_TRUE(tavo_hal_sdmmc_init_card());
        EXPECT_EQ(disk_status(0), 0);
        EXPECT_EQ(disk_read(0, block, 0, 1), RES_OK);
    });
}

// The card pulled while the bus runs at its transfer clock: commands go unanswered, with no
// card there to mind the clock.
TEST(SdmmcPulledCard, TransfersTimeOutAndTheCardStaysDown) {
    with_card(CardType::Emmc, [] {
        ASSERT_TRUE(tavo_hal_sdmmc_init_card());
        // Taken out after a successful bring-up, so the driver still believes in the card when the
        // read starts. The later bring-up must fail too, because the slot is still empty.
        sim::mcu::sdmmc_set_card(CardType::None);
        std::vector<uint8_t> buffer = pattern(4, 1);
        tavotest::LogCapture log;
        EXPECT_FALSE(tavo_hal_sdmmc_read_blocks(buffer.data(), 8, 4, 1000));
        EXPECT_FALSE(tavo_hal_sd_alive());
        EXPECT_FALSE(tavo_hal_sdmmc_init_card());
    });
}

INSTANTIATE_TEST_SUITE_P(Faults, SdmmcFaults,
                         testing::Values(FaultCase{sim::mcu::DataFault::Crc, false, "0x00000002"},
                                         FaultCase{sim::mcu::DataFault::Timeout, false, "0x00000008"},
                                         FaultCase{sim::mcu::DataFault::Crc, true, "0x00000002"}),
                         [](const auto& info) {
                             // Fault and direction together form the suffix: CrcRead, TimeoutRead
                             // and CrcWrite. A second row with the same pair would clash.
                             return std::string(info.param.fault == sim::mcu::DataFault::Crc ? "Crc" : "Timeout") +
                                    (info.param.write ? "Write" : "Read");
                         });

}  // namespace
