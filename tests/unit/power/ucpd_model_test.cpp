// UCPD1's model is as strict as the silicon: no clock or reset held means no registers, the CC
// lines count only on analog pins in sink mode, and messages arrive only with the receiver on.
#include <gtest/gtest.h>

#include <k31_mcu.h>
#include <sim/mcu/ucpd.hpp>

#include "power_fixture.hpp"
#include "tavo_hal_bus.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"

namespace {

uint32_t cc1_state() {
    return (UCPD1->SR.read() & UCPD_SR_TYPEC_VSTATE_CC1) >> UCPD_SR_TYPEC_VSTATE_CC1_Pos;
}

void sink_mode() {
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_UCPDEN | UCPD_CFGR1_RXORDSETEN_SOP);
    MODIFY_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE);
    tavo_delay_ms(1);
}

TEST(UcpdModelTest, InertWithoutClockOrInReset) {
    powertest::run([] {
        sim::mcu::ucpd_set_cc(3, 0);
        UCPD1->CFGR1 = UCPD_CFGR1_UCPDEN;
        EXPECT_EQ(UCPD1->CFGR1.read(), 0U);
        tavo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
        tavo_hal_bus_enable(TavoHalBusUCPD1);
        sink_mode();
        EXPECT_EQ(cc1_state(), 3U);
        tavo_hal_bus_reset(TavoHalBusUCPD1);  // back to reset values, and held meanwhile
        EXPECT_EQ(UCPD1->CFGR1.read(), 0U);
        EXPECT_EQ(UCPD1->SR.read(), 0U);
    });
}

TEST(UcpdModelTest, CcLinesOnlyOnAnalogPinsInSinkMode) {
    powertest::run([] {
        tavo_hal_bus_enable(TavoHalBusUCPD1);
        tavo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeInput);
        sim::mcu::ucpd_set_cc(2, 0);
        sink_mode();
        EXPECT_EQ(cc1_state(), 0U);
        tavo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
        sim::mcu::ucpd_set_cc(3, 0);
        EXPECT_EQ(cc1_state(), 3U);
        EXPECT_TRUE(UCPD1->SR.read() & UCPD_SR_TYPECEVT1);
        // A disabled detector keeps its reading; enabled again it reports the change.
        UCPD1->ICR = UCPD_SR_TYPECEVT1;
        SET_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS);
        sim::mcu::ucpd_set_cc(2, 0);
        EXPECT_EQ(cc1_state(), 3U);
        EXPECT_FALSE(UCPD1->SR.read() & UCPD_SR_TYPECEVT1);
        CLEAR_BIT(UCPD1->CR, UCPD_CR_CC1TCDIS);
        tavo_delay_ms(1);
        EXPECT_EQ(cc1_state(), 2U);
        EXPECT_TRUE(UCPD1->SR.read() & UCPD_SR_TYPECEVT1);
        EXPECT_TRUE(sim::mcu::ucpd_presents_rd());
    });
}

TEST(UcpdModelTest, MessagesNeedTheReceiverAndOverrunWhenNotRead) {
    powertest::run([] {
        tavo_hal_bus_enable(TavoHalBusUCPD1);
        tavo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
        sim::mcu::ucpd_set_cc(3, 0);
        sink_mode();
        sim::mcu::ucpd_receive_message({0xA1, 0x11, 1, 2, 3, 4});
        tavo_delay_ms(2);
        EXPECT_FALSE(UCPD1->SR.read() & UCPD_SR_RXMSGEND);
        SET_BIT(UCPD1->CR, UCPD_CR_PHYRXEN);
        sim::mcu::ucpd_receive_message({0xA1, 0x11, 1, 2, 3, 4});
        tavo_delay_ms(2);
        const uint32_t sr = UCPD1->SR.read();
        EXPECT_TRUE(sr & UCPD_SR_RXORDDET);
        EXPECT_TRUE(sr & UCPD_SR_RXMSGEND);
        EXPECT_TRUE(sr & UCPD_SR_RXOVR);  // no DMA took the bytes
        EXPECT_EQ(UCPD1->RX_PAYSZR.read(), 6U);
        EXPECT_EQ(UCPD1->RXDR.read(), 4U);
    });
}

} // namespace
