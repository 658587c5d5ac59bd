/*
 * Brings up the high-speed USB controller and its PHY and installs the interrupt handler. Clocks,
 * pins and supply are prepared before the PHY is enabled.
 */
#include "tavo_hal_usb.h"

#include <k31_usb.h>

#include "tavo_hal_bus.h"
#include "tavo_hal_resources.h"

void tavo_hal_usb_init(void) {
    MODIFY_REG(RCC->CCIPR2, RCC_CCIPR2_OTGHSSEL, RCC_CCIPR2_OTGHSSEL_HSE << RCC_CCIPR2_OTGHSSEL_Pos);
    // The PHY is told that its reference runs at 16 MHz, so the HSE selected above must have that
    // frequency.
    MODIFY_REG(SYSCFG->OTGHSPHYCR, SYSCFG_OTGHSPHYCR_CLKSEL,
               SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ << SYSCFG_OTGHSPHYCR_CLKSEL_Pos);
    tavo_hal_gpio_init_ex(&gpio_usb_dm, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB);
    tavo_hal_gpio_init_ex(&gpio_usb_dp, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedHigh, GpioAltFn10USB);
    tavo_hal_bus_enable(TavoHalBusOTG_HS);
    tavo_hal_bus_enable(TavoHalBusUSBPHY);
    SET_BIT(PWR->SVMCR, PWR_SVMCR_USV);
    SET_BIT(PWR->VOSR, PWR_VOSR_USBPWREN | PWR_VOSR_USBBOOSTEN);
    SET_BIT(SYSCFG->OTGHSPHYCR, SYSCFG_OTGHSPHYCR_EN);
    // The port always behaves as connected.
    CLEAR_BIT(USB_OTG_HS->GCCFG, USB_OTG_GCCFG_VBDEN);
    // With VBUS detection off, the override supplies the session-valid state.
    SET_BIT(USB_OTG_HS->GOTGCTL, USB_OTG_GOTGCTL_BVALOEN | USB_OTG_GOTGCTL_BVALOVAL);
}

void tavo_hal_usb_set_irq(TavoHalInterruptISR isr, void* context) {
    tavo_hal_interrupt_set_isr_ex(TavoHalInterruptIdUSBHS, TavoHalInterruptPriorityNormal, isr, context);
}
