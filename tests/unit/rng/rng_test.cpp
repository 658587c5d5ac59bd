#include <cstring>

#include <k31_rng.h>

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
        uint8_t a[7] = {}, b[7] = {}, zero[7] = {};
        ASSERT_TRUE(tavo_hal_random_fill(a, sizeof(a)));
        ASSERT_TRUE(tavo_hal_random_fill(b, sizeof(b)));
        EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
        EXPECT_NE(memcmp(a, zero, sizeof(a)), 0);
    });
}

}  // namespace
