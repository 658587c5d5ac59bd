// The models refuse what the silicon refuses: for each rule, the wrong set-up fails the way the
// chip would and the right one works.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <k31_ll.h>
#include <sim/board/board.hpp>
#include <sim/mcu/mcu.hpp>
#include <sim/mcu/strict.hpp>

#include "board_fixture.hpp"
#include "bq25798.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_clock.h"
#include "tavo_hal_dma.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_i2c.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_serial.h"
#include "tavo_hal_spi.h"
#include "tavo_hal_spi_config.h"
#include "tavo_kernel.h"

namespace {

using ::testing::ExitedWithCode;

constexpr uint8_t light_sensor = 0x29 << 1;  // the layer takes the address as on the wire

bool diagnosed(const std::string& part) { return sim::mcu::take_diagnostics(part); }

// Only the success of the read counts; the value in id is dropped. The callers hold the bus while
// they ask.
bool light_sensor_answers() {
    uint8_t id = 0;
    return tavo_hal_i2c_read_reg_8(&tavo_hal_i2c_handle_1, light_sensor, 0x92, &id, 10);
}

// Sets up SCL again with pull and speed fixed, so that a case differs from the working pin only in
// mode or alternate function. It is called after the bus is acquired, and the right setting is put
// back before the release.
void scl_as(GpioMode mode, uint8_t alt_fn) {
    tavo_hal_gpio_init_ex(&gpio_i2c_scl, mode, GpioPullNo, GpioSpeedLow, static_cast<GpioAltFn>(alt_fn));
}

// The command byte the OLED took from one frame sent in the controller's current mode.
uint8_t oled_takes(uint8_t byte) {
    // Clearing the record first makes the last transfer the one sent here. A result of 0 also
    // means that nothing was recorded, so callers send bytes other than 0.
    sim::board::oled_record_transfers(true);
    sim::board::oled_clear_transfers();
    EXPECT_TRUE(tavo_hal_spi_bus_tx(&tavo_hal_spi_bus_handle_back_display, &byte, 1, 10));
    const auto& transfers = sim::board::oled_transfers();
    if(transfers.empty() || transfers.back().empty() || transfers.back().back().bytes.empty()) return 0;
    return transfers.back().back().bytes.back();
}

// Flips a CFG2 bit of the preset the layer activated (configuration takes writes only while
// the controller is off).
void flip_spi_cfg2(uint32_t bit) {
    // The XOR makes a second call with the same bit restore the preset, which is how the cases get
    // from wrong to right. Disabling the controller also ends the running master transfer, so
    // CSTART has to be set again after SPE.
    CLEAR_BIT(SPI1->CR1, SPI_CR1_SPE);
    SPI1->CFG2 = SPI1->CFG2.read() ^ bit;
    SET_BIT(SPI1->CR1, SPI_CR1_SPE);
    SET_BIT(SPI1->CR1, SPI_CR1_CSTART);
}

// One function holds both halves of a rule, so the right set-up is tried on the same board state
// that the wrong one left.
struct Rule {
    const char* name;
    void (*wrong_then_right)();
};

const Rule rules[] = {
    {"unclocked peripheral", [] {
         // The bus set-up left SPI1 unclocked and in reset: writes are lost, reads give reset values.
         SPI1->CFG2 = SPI_CFG2_MASTER;
         EXPECT_EQ(SPI1->CFG2.read(), 0U);
         EXPECT_TRUE(diagnosed("SPI1: register access while held in reset"));
         // Clocks SPI1 and takes it out of reset, so the same write now stays.
         tavo_hal_bus_enable(TavoHalBusSPI1);
         SPI1->CFG2 = SPI_CFG2_MASTER;
         EXPECT_EQ(SPI1->CFG2.read(), SPI_CFG2_MASTER);
     }},
    {"wrong alternate function", [] {
         tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
         // The mode is right and only the alternate function is wrong, 5 instead of 4, so the
         // failure has one cause.
         scl_as(GpioModeAltFunctionOpenDrain, 5);
         EXPECT_FALSE(light_sensor_answers());
         EXPECT_TRUE(diagnosed("I2C1_SCL needs PB8 in alternate function 4"));
         scl_as(GpioModeAltFunctionOpenDrain, GpioAltFn4I2C1);
         EXPECT_TRUE(light_sensor_answers());
         tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
     }},
    {"I2C line not open-drain", [] {
         tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
         // Here the alternate function is right and only the output type is wrong.
         scl_as(GpioModeAltFunctionPushPull, GpioAltFn4I2C1);
         EXPECT_FALSE(light_sensor_answers());
         EXPECT_TRUE(diagnosed("I2C1_SCL needs PB8 in alternate function 4, open-drain"));
         scl_as(GpioModeAltFunctionOpenDrain, GpioAltFn4I2C1);
         EXPECT_TRUE(light_sensor_answers());
         tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
     }},
    {"SPI mode the chip does not take", [] {
         tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
         flip_spi_cfg2(SPI_CFG2_CPHA);
         // With the clock phase flipped, the test asks only that the byte arrives wrong, not which
         // value it becomes.
         EXPECT_NE(oled_takes(0xA5), 0xA5);
         EXPECT_TRUE(diagnosed("SSD1320: SPI mode"));
         flip_spi_cfg2(SPI_CFG2_CPHA);
         EXPECT_EQ(oled_takes(0xA5), 0xA5);
         tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
     }},
    {"SPI bit order the chip does not take", [] {
         tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
         flip_spi_cfg2(SPI_CFG2_LSBFRST);
         // 0x01 sent in the other bit order arrives as 0x80. The 0xA5 of the case above would not
         // do here: 10100101 reads the same in both directions.
         EXPECT_EQ(oled_takes(0x01), 0x80);
         EXPECT_TRUE(diagnosed("SSD1320: SPI bit order"));
         flip_spi_cfg2(SPI_CFG2_LSBFRST);
         EXPECT_EQ(oled_takes(0x01), 0x01);
         tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
     }},
    {"cycle counter not enabled", [] {
         CLEAR_BIT(DWT->CTRL, DWT_CTRL_CYCCNTENA_Msk);
         // A stopped counter keeps its value, so the delay below must leave it exactly equal.
         const uint32_t stood = DWT->CYCCNT.read();
         tavo_delay_ms(1);
         EXPECT_EQ(DWT->CYCCNT.read(), stood);
         SET_BIT(DWT->CTRL, DWT_CTRL_CYCCNTENA_Msk);
         tavo_delay_ms(1);
         // 1 ms at 160 MHz is 160000 cycles. The unsigned difference stays right even if the
         // counter wraps in between.
         EXPECT_GE(DWT->CYCCNT.read() - stood, 160000U);
     }},
    {"serial configuration while enabled", [] {
         TavoHalSerialHandle handle = {TavoHalSerialIdUsart2, true};
         tavo_hal_serial_init(&handle, 115200);
         const uint32_t brr = USART2->BRR.read();
         // The initialisation left UE set, so this write is dropped and BRR keeps its old value.
         // brr + 1 serves only as a value that differs from the current one.
         USART2->BRR = brr + 1;
         EXPECT_EQ(USART2->BRR.read(), brr);
         EXPECT_TRUE(diagnosed("USART2: BRR configuration written while UE is set"));
         CLEAR_BIT(USART2->CR1, USART_CR1_UE);
         USART2->BRR = brr + 1;
         EXPECT_EQ(USART2->BRR.read(), brr + 1);
         tavo_hal_serial_deinit(&handle);
     }},
    {"DMA channel reset while it runs", [] {
         uint32_t channel = 0;
         ASSERT_TRUE(tavo_hal_dma_allocate_gpdma_channel(&channel));
         // The block is long enough for the channel to be still running when the reset below
         // comes. Static storage keeps the addresses valid for the controller.
         static uint8_t from[4096], to[4096];
         LL_DMA_InitTypeDef init;
         LL_DMA_StructInit(&init);
         init.Direction = LL_DMA_DIRECTION_MEMORY_TO_MEMORY;
         init.SrcAddress = reinterpret_cast<uintptr_t>(from);
         init.DestAddress = reinterpret_cast<uintptr_t>(to);
         init.SrcIncMode = LL_DMA_SRC_INCREMENT;
         init.DestIncMode = LL_DMA_DEST_INCREMENT;
         init.BlkDataLength = sizeof from;
         LL_DMA_Init(GPDMA1, channel, &init);
         LL_DMA_EnableChannel(GPDMA1, channel);
         LL_DMA_ResetChannel(GPDMA1, channel);
         EXPECT_EQ(LL_DMA_IsEnabledChannel(GPDMA1, channel), 1U);
         EXPECT_TRUE(diagnosed("RESET while running is ignored"));
         // A running channel has to be suspended before it takes a reset, and the suspension is
         // not immediate: the loop waits for SUSP, as a reset before that could be ignored like
         // the first one.
         LL_DMA_SuspendChannel(GPDMA1, channel);
         while(!LL_DMA_IsActiveFlag_SUSP(GPDMA1, channel)) {
         }
         LL_DMA_ResetChannel(GPDMA1, channel);
         EXPECT_EQ(LL_DMA_IsEnabledChannel(GPDMA1, channel), 0U);
         tavo_hal_dma_free_gpdma_channel(channel);
     }},
    {"DMA control written with its reset value after its interrupt", [] {
         uint32_t channel = 0;
         ASSERT_TRUE(tavo_hal_dma_allocate_gpdma_channel(&channel));
         static uint8_t from[64], to[64];
         // Static, so the handler can reach it without a capture; it is therefore set to zero
         // explicitly for each run.
         static volatile uint32_t completions;
         completions = 0;
         tavo_hal_interrupt_set_isr_ex(
             tavo_hal_dma_get_gpdma_interrupt_id(channel), TavoHalInterruptPriorityNormal,
             [](void* context) {
                 // The context pointer carries the channel number itself, not an address to read
                 // from.
                 const auto n = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
                 if(!LL_DMA_IsActiveFlag_TC(GPDMA1, n)) return;
                 // The flag must be cleared here, or the interrupt would stay pending and the
                 // handler would be entered again.
                 LL_DMA_ClearFlag_TC(GPDMA1, n);
                 completions = completions + 1;
             },
             reinterpret_cast<void*>(uintptr_t(channel)));
         LL_DMA_InitTypeDef init;
         LL_DMA_StructInit(&init);
         init.Direction = LL_DMA_DIRECTION_MEMORY_TO_MEMORY;
         init.SrcAddress = reinterpret_cast<uintptr_t>(from);
         init.DestAddress = reinterpret_cast<uintptr_t>(to);
         init.SrcIncMode = LL_DMA_SRC_INCREMENT;
         init.DestIncMode = LL_DMA_DEST_INCREMENT;
         init.BlkDataLength = sizeof from;
         auto run_to_idle = [channel] {
             LL_DMA_EnableChannel(GPDMA1, channel);
             // IDLE shows that the channel has finished; the extra 1 ms gives a pending interrupt
             // time to be handled before the count is checked.
             while(!LL_DMA_IsActiveFlag_IDLE(GPDMA1, channel)) {
             }
             tavo_delay_ms(1);
         };
         // The interrupt enabled first: the reset value written after it clears the enable.
         LL_DMA_EnableIT_TC(GPDMA1, channel);
         // This is a write of the whole register, not of single bits, so TCIE goes with the rest.
         k31_gpdma1_channel(channel)->CCR = DMA_CCR_RESET;
         EXPECT_EQ(READ_BIT(k31_gpdma1_channel(channel)->CCR, DMA_CCR_TCIE), 0U);
         LL_DMA_Init(GPDMA1, channel, &init);
         run_to_idle();
         // The transfer ran, but nobody was told: the count stays 0 and no handler cleared the TC
         // flag.
         EXPECT_EQ(completions, 0U);
         // Reset, set up, then the interrupt and EN.
         k31_gpdma1_channel(channel)->CCR = DMA_CCR_RESET;
         LL_DMA_Init(GPDMA1, channel, &init);
         // Drops the TC flag left by the first run. With it still set, enabling the interrupt
         // would fire at once and be counted as a completion of its own.
         LL_DMA_ClearFlag_TC(GPDMA1, channel);
         LL_DMA_EnableIT_TC(GPDMA1, channel);
         run_to_idle();
         EXPECT_EQ(completions, 1U);
         tavo_hal_dma_free_gpdma_channel(channel);
     }},
    {"charger watchdog left enabled", [] {
         // The data sheet's default: 40 s from power-up, expiring unfed.
         tavo_delay_ms(41000);
         // After 41 s the 40 s watchdog has run out, and the model shows it in bit 0x20 of this
         // register.
         EXPECT_NE(sim::board::charger_register(0x22) & 0x20, 0);
         tavo_hal_i2c_acquire(&tavo_hal_i2c_handle_1);
         EXPECT_TRUE(bq25798_set_cfg(&tavo_hal_i2c_handle_1));  // the driver switches it off
         tavo_hal_i2c_release(&tavo_hal_i2c_handle_1);
         // Clears the old expiry, so the last check sees only a new one. The 200 s that follow are
         // five watchdog periods.
         sim::board::charger_set_register(0x22, 0);
         tavo_delay_ms(200000);
         EXPECT_EQ(sim::board::charger_register(0x22) & 0x20, 0);
     }},
};

class StrictRule : public testing::TestWithParam<Rule> {};

TEST_P(StrictRule, WrongSetUpFailsAsTheChipWouldRightOneWorks) {
    boardtest::run(GetParam().wrong_then_right);
}

INSTANTIATE_TEST_SUITE_P(Models, StrictRule, testing::ValuesIn(rules),
                         [](const testing::TestParamInfo<Rule>& info) {
                             std::string name;
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "I2C line not open-drain" becomes I2Clinenotopendrain.
                             // Two rules whose names differ only in spaces or punctuation would
                             // collide. The cast keeps isalnum defined for negative char values.
                             for(const char* c = info.param.name; *c; c++) {
                                 if(isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

// The core fetches from flash: a clock beyond what the wait states, the voltage range or the
// booster allow is a hard fault, reported as the hardware layer reports faults.
struct ClockRule {
    // after_full_speed runs inside the board fixture, with the layer's 160 MHz set-up already in
    // place, and spoils one condition of it.
    const char* name;
    void (*after_full_speed)();
};

const ClockRule clock_rules[] = {
    {"too few flash wait states", [] { MODIFY_REG(FLASH->ACR, FLASH_ACR_LATENCY, 3U); }},
    {"booster off", [] { CLEAR_BIT(PWR->VOSR, PWR_VOSR_BOOSTEN); }},
    {"voltage range 2", [] { MODIFY_REG(PWR->VOSR, PWR_VOSR_VOS, 2U << PWR_VOSR_VOS_Pos); }},
};

TEST(StrictClockDeathTest, FullSpeedBeyondTheFlashAndSupplyIsAHardFault) {
    for(const ClockRule& r : clock_rules) {
        SCOPED_TRACE(r.name);
        // Each rule gets its own child process, so a fault ends only that child and the spoiled
        // register does not reach the next rule. The delay keeps the core running on the altered
        // set-up.
        EXPECT_EXIT(boardtest::run([&r] {
                        r.after_full_speed();
                        tavo_delay_ms(1);
                    }),
                    ExitedWithCode(3), "HardFault");
    }
}

TEST(StrictClockTest, TheLayersOwnSetUpRunsAtFullSpeed) {
    boardtest::run([] {
        EXPECT_EQ(sim::mcu::rcc_hclk_hz(), 160000000U);
        // Both bits are compared: the booster must be requested and also report ready.
        EXPECT_EQ(READ_BIT(PWR->VOSR, PWR_VOSR_BOOSTEN | PWR_VOSR_BOOSTRDY), PWR_VOSR_BOOSTEN | PWR_VOSR_BOOSTRDY);
        tavo_delay_ms(1);
    });
}

}  // namespace

namespace {

// The back display's chip select gets its pull-up in the early set-up, before the backup
// record's step clocks the power controller: the mirror into PWR must not be lost.
TEST(StrictPinTest, PullsReachThePowerControllerFromTheFirstPinSetUp) {
    // The pin field is a bit mask, not a number, so it can be tested directly against the pull-up
    // register, which has one bit a pin.
    boardtest::run([] { EXPECT_NE(PWR->PUCR[0].read() & gpio_back_display_cs.pin, 0U); });
}

}  // namespace
