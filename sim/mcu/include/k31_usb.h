// The USB OTG_HS controller in device mode: global, device and endpoint registers and the
// endpoint FIFOs (slave mode; the model is in sim/mcu/src/usb.cpp, its host side in usb.hpp).
#pragma once

#include "k31_mcu.h"

// Splits the controller into one global block, one device block and a block per endpoint and
// direction, which the macros at the end reach through accessor calls, so driver code reads as if
// the registers were memory-mapped. Received data is announced by RXFLVL, described by an entry
// popped from GRXSTSP, then read from the FIFO window. To send, the driver sets DIEPTSIZ, enables
// the endpoint in DIEPCTL and writes words to its FIFO while DTXFSTS shows room.
struct USB_OTG_GlobalTypeDef {
    Reg32 GOTGCTL;
    Reg32 GOTGINT;
    Reg32 GAHBCFG;
    Reg32 GUSBCFG;
    Reg32 GRSTCTL;
    Reg32 GINTSTS;
    Reg32 GINTMSK;
    // Reading GRXSTSR leaves the entry at the head of the queue; reading GRXSTSP removes it, so
    // read that once per entry and decode the saved value.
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

struct USB_OTG_DeviceTypeDef {
    Reg32 DCFG;
    Reg32 DCTL;
    Reg32 DSTS;
    Reg32 DIEPMSK;
    Reg32 DOEPMSK;
    Reg32 DAINT;
    Reg32 DAINTMSK;
    // One bit per IN endpoint lets its TXFE raise an interrupt; DIEPMSK does not gate that flag.
    Reg32 DIEPEMPMSK;
};

struct USB_OTG_INEndpointTypeDef {
    Reg32 DIEPCTL;
    Reg32 DIEPINT;
    Reg32 DIEPTSIZ;
    // Free space is counted in 32-bit words, so a 64-byte packet needs 16.
    Reg32 DTXFSTS;
};

struct USB_OTG_OUTEndpointTypeDef {
    Reg32 DOEPCTL;
    Reg32 DOEPINT;
    Reg32 DOEPTSIZ;
};

#define USB_OTG_ENDPOINTS 9u

#define USB_OTG_GAHBCFG_GINT (1u << 0)
#define USB_OTG_GAHBCFG_DMAEN (1u << 5)
#define USB_OTG_GUSBCFG_FDMOD (1u << 30)
#define USB_OTG_GRSTCTL_CSRST (1u << 0)
#define USB_OTG_GRSTCTL_RXFFLSH (1u << 4)
#define USB_OTG_GRSTCTL_TXFFLSH (1u << 5)
#define USB_OTG_GRSTCTL_TXFNUM_Pos 6u
#define USB_OTG_GRSTCTL_TXFNUM (0x1Fu << USB_OTG_GRSTCTL_TXFNUM_Pos)
#define USB_OTG_GRSTCTL_AHBIDL (1u << 31)
#define USB_OTG_GOTGINT_SEDET (1u << 2)

#define USB_OTG_GINTSTS_OTGINT (1u << 2)
#define USB_OTG_GINTSTS_RXFLVL (1u << 4)
#define USB_OTG_GINTSTS_USBSUSP (1u << 11)
#define USB_OTG_GINTSTS_USBRST (1u << 12)
#define USB_OTG_GINTSTS_ENUMDNE (1u << 13)
#define USB_OTG_GINTSTS_IEPINT (1u << 18)
#define USB_OTG_GINTSTS_OEPINT (1u << 19)
#define USB_OTG_GINTSTS_WKUINT (1u << 31)

#define USB_OTG_GRXSTSP_EPNUM (0xFu << 0)
// Example: 0x000C0080 decodes to endpoint 0, BCNT 8 and PKTSTS 6, which is SETUP data.
#define USB_OTG_GRXSTSP_BCNT_Pos 4u
#define USB_OTG_GRXSTSP_BCNT (0x7FFu << USB_OTG_GRXSTSP_BCNT_Pos)
#define USB_OTG_GRXSTSP_PKTSTS_Pos 17u
#define USB_OTG_GRXSTSP_PKTSTS (0xFu << USB_OTG_GRXSTSP_PKTSTS_Pos)
#define USB_OTG_PKTSTS_OUT_DATA 2u
#define USB_OTG_PKTSTS_OUT_DONE 3u
#define USB_OTG_PKTSTS_SETUP_DONE 4u
#define USB_OTG_PKTSTS_SETUP_DATA 6u

#define USB_OTG_DCFG_DSPD (3u << 0)
#define USB_OTG_DCFG_DSPD_FULL 3u
#define USB_OTG_DCFG_DAD_Pos 4u
#define USB_OTG_DCFG_DAD (0x7Fu << USB_OTG_DCFG_DAD_Pos)
#define USB_OTG_DCTL_SDIS (1u << 1)
#define USB_OTG_DSTS_SUSPSTS (1u << 0)
#define USB_OTG_DSTS_ENUMSPD_Pos 1u
#define USB_OTG_DSTS_ENUMSPD (3u << USB_OTG_DSTS_ENUMSPD_Pos)
// Compare these speeds after shifting the field down: full speed appears in DSTS as 3 << 1 = 6.
#define USB_OTG_DSTS_ENUMSPD_HIGH 0u
#define USB_OTG_DSTS_ENUMSPD_FULL 3u

/* DIEPCTL / DOEPCTL */
#define USB_OTG_EPCTL_MPSIZ (0x7FFu << 0)
#define USB_OTG_EPCTL_USBAEP (1u << 15)
#define USB_OTG_EPCTL_NAKSTS (1u << 17)
#define USB_OTG_EPCTL_EPTYP_Pos 18u
#define USB_OTG_EPCTL_STALL (1u << 21)
#define USB_OTG_EPCTL_TXFNUM_Pos 22u
// CNAK and SNAK are write-one requests; NAKSTS reports the resulting state.
#define USB_OTG_EPCTL_CNAK (1u << 26)
#define USB_OTG_EPCTL_SNAK (1u << 27)
#define USB_OTG_EPCTL_SD0PID (1u << 28)
#define USB_OTG_EPCTL_EPDIS (1u << 30)
#define USB_OTG_EPCTL_EPENA (1u << 31)
/* DIEPINT / DOEPINT */
#define USB_OTG_EPINT_XFRC (1u << 0)
#define USB_OTG_EPINT_EPDISD (1u << 1)
#define USB_OTG_DOEPINT_STUP (1u << 3)
// Follows the FIFO's fill level, so mask it in DIEPEMPMSK once nothing is left to write.
#define USB_OTG_DIEPINT_TXFE (1u << 7)
/* DIEPTSIZ / DOEPTSIZ */
#define USB_OTG_EPTSIZ_XFRSIZ (0x7FFFFu << 0)
// Example: 130 bytes in 64-byte packets take 3 packets, giving (3 << 19) | 130 = 0x00180082.
#define USB_OTG_EPTSIZ_PKTCNT_Pos 19u
#define USB_OTG_EPTSIZ_PKTCNT (0x3FFu << USB_OTG_EPTSIZ_PKTCNT_Pos)
#define USB_OTG_DOEPTSIZ_STUPCNT_Pos 29u
#define USB_OTG_DOEPTSIZ_STUPCNT (3u << USB_OTG_DOEPTSIZ_STUPCNT_Pos)

/* The clock and reset bit of the controller (RCC AHB2ENR1 / AHB2RSTR1). */
#define RCC_AHB2ENR1_OTGEN (1u << 14)

// Each override value bit counts only while its matching enable bit is set.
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
USB_OTG_DeviceTypeDef* k31_usb_otg_hs_device(void);
USB_OTG_INEndpointTypeDef* k31_usb_otg_hs_in(unsigned ep);
USB_OTG_OUTEndpointTypeDef* k31_usb_otg_hs_out(unsigned ep);
/* The transmit FIFO sizes: index 0 is DIEPTXF0_HNPTXFSIZ, 1.. DIEPTXFx (start, depth in words). */
Reg32* k31_usb_otg_hs_txfsiz(unsigned ep);
/* The FIFO window of endpoint ep: writes fill its transmit FIFO, reads pop the receive FIFO. */
Reg32* k31_usb_otg_hs_fifo(unsigned ep);
#define USB_OTG_HS (k31_usb_otg_hs())
#define USB_OTG_HS_DEVICE (k31_usb_otg_hs_device())
#define USB_OTG_HS_INEP(ep) (k31_usb_otg_hs_in(ep))
#define USB_OTG_HS_OUTEP(ep) (k31_usb_otg_hs_out(ep))
#define USB_OTG_HS_DIEPTXF(ep) (*k31_usb_otg_hs_txfsiz(ep))
// Dereferenced, unlike the block macros, so it is used as a register. Access is by whole words: 10
// bytes take 3.
#define USB_OTG_HS_DFIFO(ep) (*k31_usb_otg_hs_fifo(ep))
