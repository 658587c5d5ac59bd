/*
 * Checks the random number generator twice over: by raw register access, then through the hardware
 * layer's fill call. Register tests switch the bus clock on themselves, because writes are lost
 * without it. The seeded tests share one helper that resets, seeds and draws, so equal seed and
 * boot must give equal bytes.
 */
#include <cstring>
#include <optional>
#include <vector>

#include <k31_rng.h>

#include "sim/mcu/mcu.hpp"
#include "tavo_fixture.hpp"
#include "tavo_hal_bus.h"
#include "tavo_hal_random.h"

namespace {

TEST(Rng, InertWhileItsClockIsOff) {
    tavotest::run_hal([] {
        RNG->CR = RNG_CR_RNGEN;
        EXPECT_EQ(RNG->CR.read() & RNG_CR_RNGEN, 0u);
        EXPECT_EQ(RNG->SR.read(), 0u);
        EXPECT_EQ(RNG->DR.read(), 0u);
    });
}

TEST(Rng, WordsComeOncePerRoundAndDiffer) {
    tavotest::run_hal([] {
        tavo_hal_bus_enable(TavoHalBusRNG);
        RNG->CR = RNG_CR_RNGEN;
        EXPECT_EQ(RNG->DR.read(), 0u);  // the first round has not ended
        while(!(RNG->SR.read() & RNG_SR_DRDY)) {
        }
        // Taking the word must also drop DRDY, or the next loop would end at once on the same
        // word.
        uint32_t first = RNG->DR.read();
        while(!(RNG->SR.read() & RNG_SR_DRDY)) {
        }
        EXPECT_NE(RNG->DR.read(), first);
        tavo_hal_bus_reset(TavoHalBusRNG);
        EXPECT_EQ(RNG->CR.read() & RNG_CR_RNGEN, 0u);
    });
}

TEST(Rng, FillStartsTheGeneratorAndCoversOddLengths) {
    tavotest::run_hal([] {
        // Seven bytes make one full word and three bytes of a second.
        uint8_t a[7] = {}, b[7] = {}, zero[7] = {};
        // Neither clock nor RNGEN is set here, so the fill must do both.
        ASSERT_TRUE(tavo_hal_random_fill(a, sizeof(a)));
        ASSERT_TRUE(tavo_hal_random_fill(b, sizeof(b)));
        EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
        EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
    });
}

// Words as the hardware layer draws them, with the generator seeded for the given boot; the
// reset first drops any word made before.
std::vector<uint8_t> draw(std::optional<uint64_t> seed, unsigned boot) {
    tavo_hal_bus_reset(TavoHalBusRNG);
    sim::mcu::rng_set_seed(seed, boot);
    std::vector<uint8_t> words(16);
    EXPECT_TRUE(tavo_hal_random_fill(words.data(), words.size()));
    return words;
}

TEST(Rng, ASeedGivesTheSameWordsOnEveryRunAndOthersOnTheNextBoot) {
    tavotest::run_hal([] {
        const std::vector<uint8_t> first = draw(7, 1);
        EXPECT_EQ(draw(7, 1), first);
        EXPECT_NE(draw(7, 2), first);
        EXPECT_NE(draw(8, 1), first);
        EXPECT_NE(draw(std::nullopt, 1), draw(std::nullopt, 1));  // host entropy
    });
}

}  // namespace
