// The USB-C PHY sends on the CC line PHYCCSEL selects, and the OTG_HS FIFOs live where their
// size registers put them in the core's 4 KB: a wrong line reaches no partner, a FIFO sharing
// words with another one corrupts its data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <k31_mcu.h>
#include <k31_ucpd.h>
#include <k31_usb.h>
#include <sim/mcu/strict.hpp>
#include <sim/mcu/ucpd.hpp>
#include <sim/mcu/usb.hpp>

#include "board_fixture.hpp"
#include "tavo_hal_bus.h"
#include "tavo_hal_gpio.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_usb.h"
#include "tavo_kernel.h"

namespace {

bool diagnosed(const std::string& part) {
    return sim::mcu::take_diagnostics(part);
}

// A partner with its pull-up on CC2 (a flipped plug); what it heard.
std::vector<std::vector<uint8_t>> heard;

void sink_with_partner_on_cc2() {
    sim::mcu::ucpd_set_partner({[](const std::vector<uint8_t>& m) { heard.push_back(m); }, {}});
    sim::mcu::ucpd_set_cc(0, 3);
    tavo_hal_gpio_init_simple(&gpio_ucpd_cc1, GpioModeAnalog);
    tavo_hal_gpio_init_simple(&gpio_ucpd_cc2, GpioModeAnalog);
    tavo_hal_bus_enable(TavoHalBusUCPD1);
    SET_BIT(UCPD1->CFGR1, UCPD_CFGR1_UCPDEN);
    MODIFY_REG(UCPD1->CR, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE, UCPD_CR_ANAMODE | UCPD_CR_CCENABLE);
    tavo_delay_ms(1);
}

void send_on(uint32_t phyccsel) {
    MODIFY_REG(UCPD1->CR, UCPD_CR_PHYCCSEL, phyccsel);
    const uint8_t message[] = {0x41, 0x10, 0x2C, 0x91, 0x01, 0x10};
    UCPD1->TX_ORDSETR = UCPD_TX_ORDSET_SOP;
    UCPD1->TX_PAYSZR = sizeof message;
    SET_BIT(UCPD1->CR, UCPD_CR_TXSEND);
    tavo_delay_ms(1);
    for(uint8_t byte : message) UCPD1->TXDR = byte;
    tavo_delay_ms(2);
    EXPECT_TRUE(UCPD1->SR.read() & UCPD_SR_TXMSGSENT);
    UCPD1->ICR = UCPD_SR_TXMSGSENT;
}

TEST(StrictUcpdTest, MessagesGoOutOnTheSelectedCcLine) {
    boardtest::run([] {
        heard.clear();
        sink_with_partner_on_cc2();
        send_on(0);  // CC1: the partner is not there
        EXPECT_TRUE(heard.empty());
        EXPECT_TRUE(diagnosed("UCPD1: sent on CC1 (PHYCCSEL), the partner is on CC2"));
        send_on(UCPD_CR_PHYCCSEL);
        ASSERT_EQ(heard.size(), 1U);
        EXPECT_EQ(heard[0].size(), 6U);
    });
}

// The FIFO layout of the device stack: receive FIFO words 0-0x13F, then the IN FIFOs.
struct FifoLayout {
    const char* name;
    uint32_t rx_words;
    uint32_t tx0;    // DIEPTXF0: depth << 16 | start
    uint32_t tx1;
    const char* diagnostic;
};

const FifoLayout layouts[] = {
    {"the device stack's", 0x140, 0x0020U << 16 | 0x140, 0x0010U << 16 | 0x160, nullptr},
    {"IN 0 inside the receive FIFO", 0x140, 0x0020U << 16 | 0x120, 0x0010U << 16 | 0x160,
     "transmit FIFO 0 overlaps the receive FIFO"},
    {"IN 0 and IN 1 sharing words", 0x140, 0x0020U << 16 | 0x140, 0x0010U << 16 | 0x150,
     "transmit FIFO 0 overlaps transmit FIFO 1"},
    {"IN 0 past the FIFO RAM", 0x140, 0x0020U << 16 | 0x3F0, 0x0010U << 16 | 0x160,
     "transmit FIFO 0 ends past the 4 KB FIFO RAM"},
};

class StrictUsbFifo : public testing::TestWithParam<FifoLayout> {};

// One IN packet on endpoint 0 through its FIFO, as the host reads it.
TEST_P(StrictUsbFifo, OverlappingFifoCorruptsThePacketTheStacksLayoutDoesNot) {
    boardtest::run([] {
        const FifoLayout& f = GetParam();
        tavo_hal_usb_init();
        sim::mcu::usb_host_attach(true);
        CLEAR_BIT(USB_OTG_HS_DEVICE->DCTL, USB_OTG_DCTL_SDIS);
        ASSERT_TRUE(sim::mcu::usb_device_connected());
        USB_OTG_HS->GRXFSIZ = f.rx_words;
        USB_OTG_HS_DIEPTXF(0) = f.tx0;
        USB_OTG_HS_DIEPTXF(1) = f.tx1;
        USB_OTG_HS_INEP(1)->DIEPCTL = USB_OTG_EPCTL_USBAEP | 64U;
        USB_OTG_HS_INEP(0)->DIEPTSIZ = (1U << USB_OTG_EPTSIZ_PKTCNT_Pos) | 8U;
        USB_OTG_HS_INEP(0)->DIEPCTL = USB_OTG_EPCTL_EPENA | USB_OTG_EPCTL_CNAK;
        USB_OTG_HS_DFIFO(0) = 0x04030201U;
        USB_OTG_HS_DFIFO(0) = 0x08070605U;
        std::vector<uint8_t> packet;
        ASSERT_EQ(sim::mcu::usb_in(0, 0, packet), sim::mcu::UsbHandshake::Ack);
        const std::vector<uint8_t> sent = {1, 2, 3, 4, 5, 6, 7, 8};
        if(f.diagnostic) {
            EXPECT_NE(packet, sent);
            EXPECT_TRUE(diagnosed(f.diagnostic));
        } else {
            EXPECT_EQ(packet, sent);
            EXPECT_TRUE(sim::mcu::diagnostics().empty());
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Layouts, StrictUsbFifo, testing::ValuesIn(layouts),
                         [](const testing::TestParamInfo<FifoLayout>& info) {
                             std::string name;
                             for(const char* c = info.param.name; *c; c++) {
                                 if(isalnum(static_cast<unsigned char>(*c))) name += *c;
                             }
                             return name;
                         });

}  // namespace
