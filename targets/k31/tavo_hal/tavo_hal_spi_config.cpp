/*
 * Supplies the callbacks through which the generic SPI code works SPI1 and the back display on it.
 * The bus callback guards the bus with a mutex and switches the controller on and off; the handle
 * callback sets up the controller and drives CS. tavo_hal_spi_config_init_early must run before
 * the first acquire, since it creates the mutex and raises CS.
 */
#include "tavo_hal_spi_config.h"

#include "tavo_crash.h"
#include "tavo_hal_bus.h"
#include "tavo_hal_resources.h"
#include "tavo_log.h"
#include "tavo_mutex.h"

#define TAG "TavoHalSpiConfig"

namespace {

TavoMutex* tavo_hal_spi_bus_1_mutex;

void tavo_hal_spi_bus_1_event(TavoHalSpiBus* bus, TavoHalSpiBusEvent event) {
    switch(event) {
    case TavoHalSpiBusEventInit:
        tavo_hal_spi_bus_1_mutex = tavo_mutex_alloc(TavoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case TavoHalSpiBusEventDeinit:
        tavo_mutex_free(tavo_hal_spi_bus_1_mutex);
        tavo_hal_spi_bus_1_mutex = nullptr;
        break;
    case TavoHalSpiBusEventLock:
        tavo_check(tavo_mutex_acquire(tavo_hal_spi_bus_1_mutex, TavoWaitForever) == TavoStatusOk);
        break;
    case TavoHalSpiBusEventUnlock:
        tavo_check(tavo_mutex_release(tavo_hal_spi_bus_1_mutex) == TavoStatusOk);
        break;
    case TavoHalSpiBusEventActivate:
        tavo_hal_bus_enable(TavoHalBusSPI1);
        break;
    case TavoHalSpiBusEventDeactivate:
        tavo_hal_bus_disable(TavoHalBusSPI1);
        break;
    }
}

// The fields are already shifted into place, so they are simply combined. SPE must be clear,
// because the controller protects its configuration while it is enabled.
void tavo_hal_spi_write_cfg(SPI_TypeDef* spi, const TavoHalSpiBusCfg& cfg) {
    spi->CFG1 = cfg.data_width | cfg.baud_prescaller | cfg.crc_mode;
    spi->CFG2 = cfg.mode | cfg.transfer_dir | cfg.clk_polarity | cfg.clk_phase | cfg.nss_mode | cfg.bit_order;
    spi->CRCPOLY = cfg.crc_poly;
    // With software select a master takes its select level from SSI. Left low, it would look like
    // another master on the bus and raise a mode fault.
    if(cfg.mode == SPI_CFG2_MASTER && cfg.nss_mode == SPI_CFG2_SSM) SET_BIT(spi->CR1, SPI_CR1_SSI);
}

void tavo_hal_spi_back_display_event(TavoHalSpiBusHandle* handle, TavoHalSpiBusHandleEvent event) {
    SPI_TypeDef* spi = handle->bus->spi;
    const GpioPin* cs = handle->cs;
    switch(event) {
    case TavoHalSpiBusHandleEventInit:
        // The output level is set before the pin becomes an output, so the display is not selected
        // for a moment.
        cs->port->BSRR = cs->pin;
        tavo_hal_gpio_init(cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        tavo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        tavo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5SPI1);
        break;
    case TavoHalSpiBusHandleEventDeinit:
        cs->port->BSRR = cs->pin;
        tavo_hal_gpio_init(cs, GpioModeAnalog, GpioPullUp, GpioSpeedLow);
        break;
    case TavoHalSpiBusHandleEventActivate:
        // Deactivate clears SPE, so the set-up is normally written again at each acquire.
        if(!READ_BIT(spi->CR1, SPI_CR1_SPE)) tavo_hal_spi_write_cfg(spi, tavo_hal_spi_preset_back_display);
        SET_BIT(spi->CR1, SPI_CR1_SPE);
        if(tavo_hal_spi_preset_back_display.mode == SPI_CFG2_MASTER) SET_BIT(spi->CR1, SPI_CR1_CSTART);
        // The upper half of BSRR drives pins low and the lower half high: mask 0x0010 becomes
        // 0x00100000. CS falls last, once the controller is already driving the clock at its idle
        // level.
        cs->port->BSRR = static_cast<uint32_t>(cs->pin) << 16;
        break;
    case TavoHalSpiBusHandleEventDeactivate:
        // CS rises before the controller is switched off, so the display ignores what the clock
        // line does afterwards.
        cs->port->BSRR = cs->pin;
        CLEAR_BIT(spi->CR1, SPI_CR1_SPE);
        break;
    }
}

} // namespace

// DSIZE holds the number of bits less one, hence 7 for 8 bits. With crc_mode 0 the polynomial has
// no effect.
const TavoHalSpiBusCfg tavo_hal_spi_preset_back_display = {
    .mode = SPI_CFG2_MASTER,
    .transfer_dir = 1U << SPI_CFG2_COMM_Pos, // simplex transmitter
    .data_width = 7U << SPI_CFG1_DSIZE_Pos,  // 8 bits
    .clk_polarity = SPI_CFG2_CPOL,
    .clk_phase = SPI_CFG2_CPHA,
    .nss_mode = SPI_CFG2_SSM,
    .baud_prescaller = 0U << SPI_CFG1_MBR_Pos, // kernel clock / 2
    .bit_order = 0,
    .crc_mode = 0,
    .crc_poly = 7,
};

TavoHalSpiBus tavo_hal_spi_bus_1 = {SPI1, tavo_hal_spi_bus_1_event, nullptr};

TavoHalSpiBusHandle tavo_hal_spi_bus_handle_back_display = {
    .bus = &tavo_hal_spi_bus_1,
    .callback = tavo_hal_spi_back_display_event,
    .miso = nullptr,
    .mosi = &gpio_back_display_spi_sdin,
    .sck = &gpio_back_display_spi_sclk,
    .cs = &gpio_back_display_cs,
};

void tavo_hal_spi_config_init_early(void) {
    tavo_hal_spi_bus_init(&tavo_hal_spi_bus_1);
    tavo_hal_spi_bus_handle_init(&tavo_hal_spi_bus_handle_back_display);
}

void tavo_hal_spi_config_init(void) {
    TAVO_LOG_I(TAG, "Init OK");
}
