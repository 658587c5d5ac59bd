// The USB OTG_HS controller's registers: plain words that keep what the hardware layer writes.
#include "k31_usb.h"

USB_OTG_GlobalTypeDef* k31_usb_otg_hs(void) {
    static USB_OTG_GlobalTypeDef* regs = new USB_OTG_GlobalTypeDef;
    return regs;
}
