// The speaker hears what the amplifier decodes from SAI1 block A's lines (I2S, the NS4168's
// input): a framing it cannot decode plays garbage or silence, the driver's own plays the
// samples as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <k31_sai.h>
#include <sim/board/board.hpp>
#include <sim/mcu/strict.hpp>

#include "board_fixture.hpp"
#include "tavo_hal_sai.h"
#include "tavo_kernel.h"

namespace {

constexpr uint32_t kDepth = 64;
int16_t buffer[kDepth];

bool diagnosed(const std::string& part) {
    return sim::mcu::take_diagnostics(part);
}

// The driver's block set-up, as its initialisation (once per boot) left it.
struct SetUp {
    uint32_t cr1, frcr, slotr;
};

void set_up_block() {
    static bool done = false;
    static SetUp drivers;
    SAI_Block_TypeDef* a = SAI1_Block_A;
    if(!done) {
        ASSERT_TRUE(tavo_hal_sai_init());
        drivers = {a->CR1.read(), a->FRCR.read(), a->SLOTR.read()};
        done = true;
    }
    a->CR1 = drivers.cr1;
    a->FRCR = drivers.frcr;
    a->SLOTR = drivers.slotr;
}

// What the speaker plays of the looping buffer when `alter` changes the driver's set-up
// before the start.
std::vector<int16_t> heard(void (*alter)(SAI_Block_TypeDef*)) {
    for(uint32_t i = 0; i < kDepth; i++) buffer[i] = int16_t(0x1234 + i * 0x0F3B);
    std::vector<int16_t> played;
    sim::board::speaker_set_listener([&played](std::span<const int16_t> frames, uint32_t) {
        played.insert(played.end(), frames.begin(), frames.end());
    });
    set_up_block();
    alter(SAI1_Block_A);
    tavo_hal_sai_set_buffer(buffer, kDepth);
    EXPECT_TRUE(tavo_hal_sai_start());
    tavo_delay_ms(20);
    tavo_hal_sai_stop();
    sim::board::speaker_set_listener({});
    return played;
}

bool plays_buffer(const std::vector<int16_t>& played) {
    return std::search(played.begin(), played.end(), buffer, buffer + kDepth) != played.end();
}

struct Framing {
    const char* name;
    void (*alter)(SAI_Block_TypeDef* a);
    const char* diagnostic = nullptr;  // the amplifier's, when it names the fault
};

const Framing framings[] = {
    {"data size 8 bits", [](SAI_Block_TypeDef* a) { MODIFY_REG(a->CR1, SAI_xCR1_DS, 2U << SAI_xCR1_DS_Pos); }},
    {"LSB first", [](SAI_Block_TypeDef* a) { SET_BIT(a->CR1, SAI_xCR1_LSBFIRST); }},
    {"lines change on the rising edge", [](SAI_Block_TypeDef* a) { CLEAR_BIT(a->CR1, SAI_xCR1_CKSTR); },
     "NS4168: SAI1 changes its lines on BCLK's rising edge"},
    {"stereo slots from a mono buffer", [](SAI_Block_TypeDef* a) { CLEAR_BIT(a->CR1, SAI_xCR1_MONO); }},
    {"frame sync on the first bit", [](SAI_Block_TypeDef* a) { CLEAR_BIT(a->FRCR, SAI_xFRCR_FSOFF); }},
    {"frame sync one bit long", [](SAI_Block_TypeDef* a) { MODIFY_REG(a->FRCR, SAI_xFRCR_FSALL, 0U); }},
    {"frame sync active high", [](SAI_Block_TypeDef* a) {
         SET_BIT(a->FRCR, SAI_xFRCR_FSPOL);
         CLEAR_BIT(a->CR1, SAI_xCR1_MONO);  // the left channel now is slot 1
     }},
    {"first bit offset", [](SAI_Block_TypeDef* a) { MODIFY_REG(a->SLOTR, SAI_xSLOTR_FBOFF, 1U); }},
    {"slot 0 disabled", [](SAI_Block_TypeDef* a) { CLEAR_BIT(a->SLOTR, 1U << SAI_xSLOTR_SLOTEN_Pos); }},
    {"one slot of 32 bits", [](SAI_Block_TypeDef* a) {
         MODIFY_REG(a->SLOTR, SAI_xSLOTR_SLOTSZ | SAI_xSLOTR_NBSLOT, 2U << SAI_xSLOTR_SLOTSZ_Pos);
         MODIFY_REG(a->SLOTR, SAI_xSLOTR_FBOFF, 16U);
     }},
};

class SaiFraming : public testing::TestWithParam<Framing> {};

TEST_P(SaiFraming, AmplifierCannotDecodeItTheDriversOwnPlaysTheSamples) {
    boardtest::run([] {
        const Framing& f = GetParam();
        EXPECT_FALSE(plays_buffer(heard(f.alter)));
        if(f.diagnostic) {
            EXPECT_TRUE(diagnosed(f.diagnostic));
        }
        EXPECT_TRUE(plays_buffer(heard([](SAI_Block_TypeDef*) {})));
        EXPECT_TRUE(sim::mcu::diagnostics().empty());
    });
}

INSTANTIATE_TEST_SUITE_P(Models, SaiFraming, testing::ValuesIn(framings),
                         [](const testing::TestParamInfo<Framing>& info) {
                             std::string name;
                             for(const char* c = info.param.name; *c; c++) {
                                 if(isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// The master clock divides into frames of a power of two bits, 8 to 256: another length sets
// WCKCFG and the block does not start.
TEST(SaiFrameLengthTest, NotAPowerOfTwoIsAWrongClockConfiguration) {
    boardtest::run([] {
        ASSERT_TRUE(tavo_hal_sai_init());
        MODIFY_REG(SAI1_Block_A->FRCR, SAI_xFRCR_FRL, 47U);
        SET_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN);
        EXPECT_EQ(READ_BIT(SAI1_Block_A->CR1, SAI_xCR1_SAIEN), 0U);
        EXPECT_NE(READ_BIT(SAI1_Block_A->SR, SAI_xSR_WCKCFG), 0U);
        EXPECT_TRUE(diagnosed("SAI1 A: a frame of 48 bits does not fit the master clock"));
        SAI1_Block_A->CLRFR = SAI_xCLRFR_CWCKCFG;
        MODIFY_REG(SAI1_Block_A->FRCR, SAI_xFRCR_FRL, 31U);
        EXPECT_TRUE(tavo_hal_sai_enable());
        EXPECT_EQ(READ_BIT(SAI1_Block_A->SR, SAI_xSR_WCKCFG), 0U);
        EXPECT_TRUE(tavo_hal_sai_disable());
    });
}

}  // namespace
