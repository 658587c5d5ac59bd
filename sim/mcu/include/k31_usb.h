// The USB OTG_HS controller's global registers as the hardware layer sets them up. Plain words:
// the USB device itself is the virtual network of the simulator, not a register model.
#pragma once

#include "k31_mcu.h"

struct USB_OTG_GlobalTypeDef {
    Reg32 GOTGCTL;
    Reg32 GOTGINT;
    Reg32 GAHBCFG;
    Reg32 GUSBCFG;
    Reg32 GRSTCTL;
    Reg32 GINTSTS;
    Reg32 GINTMSK;
    Reg32 GRXSTSR;
    Reg32 GRXSTSP;
    Reg32 GRXFSIZ;
    Reg32 DIEPTXF0_HNPTXFSIZ;
    Reg32 HNPTXSTS;
    Reg32 GI2CCTL;
    Reg32 reserved;
    Reg32 GCCFG;
    Reg32 CID;
};

#define USB_OTG_GOTGCTL_VBVALOEN (1u << 2)
#define USB_OTG_GOTGCTL_VBVALOVAL (1u << 3)
#define USB_OTG_GOTGCTL_AVALOEN (1u << 4)
#define USB_OTG_GOTGCTL_AVALOVAL (1u << 5)
#define USB_OTG_GOTGCTL_BVALOEN (1u << 6)
#define USB_OTG_GOTGCTL_BVALOVAL (1u << 7)
#define USB_OTG_GCCFG_VBDEN (1u << 21)

// The PHY's reference clock (SYSCFG OTGHSPHYCR) and the controller's kernel clock (RCC).
#define SYSCFG_OTGHSPHYCR_EN (1u << 0)
#define SYSCFG_OTGHSPHYCR_CLKSEL_Pos 2u
#define SYSCFG_OTGHSPHYCR_CLKSEL (0xFu << SYSCFG_OTGHSPHYCR_CLKSEL_Pos)
#define SYSCFG_OTGHSPHYCR_CLKSEL_16MHZ 3u
#define RCC_CCIPR2_OTGHSSEL_Pos 30u
#define RCC_CCIPR2_OTGHSSEL (3u << RCC_CCIPR2_OTGHSSEL_Pos)
#define RCC_CCIPR2_OTGHSSEL_HSE 0u

USB_OTG_GlobalTypeDef* k31_usb_otg_hs(void);
#define USB_OTG_HS (k31_usb_otg_hs())
