/* USB Power Delivery sink engine: a protocol core over a PHY (the UCPD1 one on the board).
 * Its events run on the power service's thread through the queue that alloc returns. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "power.h"
#include "tavo_message_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PowerUsbPd PowerUsbPd;

#define POWER_USB_PD_MESSAGE_MAX 32

typedef enum : uint8_t {
    PdEventIdCCState = 0,
    PdEventIdRxDone = 1,
    PdEventIdRxError = 2,
    PdEventIdHrst = 3,
    PdEventIdCCPoll = 4,
    PdEventIdStart = 5,
    PdEventIdRequest = 6,
    PdEventIdPpsKeepAlive = 7,
} PdEventId;

/* Type-C voltage states of a CC line as the sink sees the source's pull-up. */
typedef enum : uint8_t {
    PdCClineLevelNC = 0,
    PdCClineLevelUsb500ma = 1,
    PdCClineLevel1500ma = 2,
    PdCClineLevel3000ma = 3,
} PdCClineLevel;

typedef enum : uint8_t {
    PdOrderedSetSop = 0,
    PdOrderedSetHardReset = 5,
} PdOrderedSet;

typedef struct {
    PdEventId event;
    union {
        struct {
            uint8_t cc1;
            uint8_t cc2;
        } cc_state;
        struct {
            uint8_t ord_set_type;
            uint8_t size; /* bytes received, header first */
            uint8_t data[POWER_USB_PD_MESSAGE_MAX];
        } rx_done;
        struct {
            uint32_t voltage_mv;
            uint32_t current_ma;
        } request_power;
    };
} PdMessage;

typedef struct {
    uint32_t passive_mode_current;
    uint8_t cap_number;
    uint8_t cc_line;
    uint8_t cap_id_current;
    PowerPdCapability cap[POWER_PD_CAPABILITIES_MAX];
} PowerUsbPdCapability;

/* The physical layer the core drives, from the service thread. */
typedef struct {
    /* Set-up; waits for the first Type-C event and returns the CC states. */
    void (*start)(void* phy, PowerUsbPd* pd, uint8_t* cc1, uint8_t* cc2);
    /* Line 1 or 2: receive on it and arm the message interrupts; 0: receiver off. */
    void (*set_cc_line)(void* phy, uint8_t line);
    /* The Type-C detectors on or off (the interrupt handler turns them off after each event). */
    void (*set_detectors)(void* phy, bool enable);
    void (*send_hard_reset)(void* phy);
    /* Receiver and message interrupts off; the line stays selected. */
    void (*passive)(void* phy);
    /* One SOP message; the caller holds the transmitter. */
    void (*transmit)(void* phy, const uint8_t* data, uint32_t size);
} PowerUsbPdPhy;

typedef void (*PowerUsbPdUpdateCallback)(uint32_t voltage_mv, uint32_t current_ma, void* context);

/* The engine on the board's UCPD1. */
PowerUsbPd* power_usb_pd_alloc(TavoMessageQueue** queue);
PowerUsbPd* power_usb_pd_alloc_with_phy(TavoMessageQueue** queue, const PowerUsbPdPhy* phy, void* phy_context);
void power_usb_pd_set_update_callback(PowerUsbPd* pd, PowerUsbPdUpdateCallback callback, void* context);
void power_usb_pd_start(PowerUsbPd* pd);
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* caps);
/* The queue's handler on the service's loop. */
void power_usb_pd_msg_handler(void* object, void* context);
/* One event, as the handler runs it. */
void power_usb_pd_handle(PowerUsbPd* pd, const PdMessage* message);

/* From the PHY's interrupt handler. */
void power_usb_pd_isr_cc_event(PowerUsbPd* pd, uint8_t cc1, uint8_t cc2);
/* Queues a received message; true with `goodcrc` (two bytes) when the PHY must answer it. */
bool power_usb_pd_isr_rx(PowerUsbPd* pd, uint8_t ord_set, const uint8_t* data, uint32_t size, uint8_t* goodcrc);
void power_usb_pd_isr_rx_error(PowerUsbPd* pd);
void power_usb_pd_isr_hard_reset(PowerUsbPd* pd);
/* The transmitter: taken without waiting by the PHY for GoodCRC, given back when sent. */
bool power_usb_pd_isr_tx_take(PowerUsbPd* pd);
void power_usb_pd_isr_tx_done(PowerUsbPd* pd);

#ifdef __cplusplus
}
#endif
