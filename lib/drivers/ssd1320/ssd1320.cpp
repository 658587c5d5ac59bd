/*
 * Brings up the OLED controller and sends it commands and whole frames over SPI, with a separate
 * data/command pin telling the controller how to take the bytes. Commands go through
 * `ssd1320_command`, which the start-up table also uses; pixels go through `ssd1320_frame`, which
 * sets the address window before each frame. `ssd1320_init` has to run before the other calls,
 * since it sets up the pins and the controller. No copy of the frame or the contrast is kept here.
 */
#include "ssd1320.h"

#include <stddef.h>

#include "tavo_crash.h"
#include "tavo_hal_resources.h"
#include "tavo_hal_spi_config.h"
#include "tavo_kernel.h"

namespace {

constexpr uint32_t ssd1320_timeout_ms = 100;
constexpr size_t ssd1320_clear_piece = 32;
// Lengths are stored less one, so 15 stands for 16 command bytes, as in the grey-scale entry: 0xBE
// and its 15 levels. The delay and end markers lie above this limit and cannot be mistaken for a
// length.
constexpr uint8_t ssd1320_entry_max = 15;
constexpr uint8_t ssd1320_entry_delay = 0xFE;
constexpr uint8_t ssd1320_entry_end = 0xFF;

constexpr uint8_t ssd1320_cmd_display_off = 0xAE;
constexpr uint8_t ssd1320_cmd_display_on = 0xAF;
constexpr uint8_t ssd1320_cmd_contrast = 0x81;

// Columns 0..0x4F, rows 0..0x9F.
constexpr uint8_t ssd1320_window[] = {0x21, 0x00, 0x4F, 0x22, 0x00, 0x9F};

// Entries: a length byte n and n+1 command bytes; 0xFE and a delay in ms; 0xFF ends.
constexpr uint8_t display_init_table_ssd1320[] = {
    0x00, 0xAE,                   // display off
    0x01, 0xD5, 0x22,             // clock divider, oscillator frequency
    0x01, 0xA8, 0x4F,             // multiplex ratio 80
    0x01, 0xD3, 0x78,             // display offset
    0x01, 0xA2, 0x00,             // start line 0
    0x00, 0xA1,                   // segment re-map
    0x00, 0xC0,                   // COM scan direction
    0x01, 0xDA, 0x32,             // COM pins
    0x01, 0x81, 0x27,             // contrast
    0x01, 0xBC, 0x10,             // pre-charge voltage
    0x01, 0xD9, 0x42,             // pre-charge period
    0x01, 0xDB, 0x30,             // VCOMH
    0x01, 0xAD, 0x10,             // current reference
    0x03, 0xD8, 0xD5, 0xF0, 0x21, //
    0x0F, 0xBE, 0x00, 0x02, 0x04, 0x06, 0x09, 0x0D, 0x11, 0x15, 0x19, 0x1E, 0x24, 0x2A, 0x31, 0x38,
    0x3F,                         // grey-scale table
    0x01, 0x20, 0x00,             // horizontal addressing
    0x00, 0xA4,                   // display follows RAM
    0x00, 0xA6,                   // not inverted
    0xFF,
};
// Catches a byte lost or added while editing the table, which would make the parser take a command
// byte for a length. Update the number together with the table.
static_assert(sizeof(display_init_table_ssd1320) == 66);

void ssd1320_dc(bool data) {
    const GpioPin& dc = gpio_back_display_dc;
    dc.port->BSRR = data ? dc.pin : static_cast<uint32_t>(dc.pin) << 16;
}

void ssd1320_tx(const uint8_t* bytes, size_t size) {
    tavo_hal_spi_bus_tx(&tavo_hal_spi_bus_handle_back_display, bytes, size, ssd1320_timeout_ms);
}

void ssd1320_command(const uint8_t* bytes, size_t size) {
    ssd1320_dc(false);
    tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
    ssd1320_tx(bytes, size);
    tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
}

// Walks the table entry by entry. The checks stop the system on a table that lacks its end marker
// or is cut off inside an entry, before a byte past `size` is read.
void ssd1320_run_table(const uint8_t* table, size_t size) {
    size_t at = 0;
    for(;;) {
        tavo_check(at < size);
        const uint8_t length = table[at++];
        if(length == ssd1320_entry_end) return;
        if(length == ssd1320_entry_delay) {
            tavo_check(at < size);
            tavo_delay_ms(table[at++]);
            continue;
        }
        // `at` is at most `size` here, so the subtraction cannot wrap; with nothing left it gives
        // 0 and the check fails.
        tavo_check(length <= ssd1320_entry_max && size - at >= static_cast<size_t>(length) + 1);
        ssd1320_command(&table[at], length + 1U);
        at += length + 1U;
    }
}

// Window, then the frame's bytes as data, under one acquire.
template <typename Send>
void ssd1320_frame(Send send) {
    // Held across both transfers so that no other user of the bus gets between the window and its
    // pixels. The data/command pin changes only between them, because it applies to the bytes
    // being clocked out.
    tavo_hal_spi_acquire(&tavo_hal_spi_bus_handle_back_display);
    ssd1320_dc(false);
    ssd1320_tx(ssd1320_window, sizeof(ssd1320_window));
    ssd1320_dc(true);
    send();
    tavo_hal_spi_release(&tavo_hal_spi_bus_handle_back_display);
}

void ssd1320_clear(void) {
    // Static, so the lambda can use it without a capture and the zeros take no stack.
    static const uint8_t zeros[ssd1320_clear_piece] = {};
    ssd1320_frame([] {
        // 6400 / 32 gives 200 full pieces. The frame size has to stay a multiple of the piece, or
        // the last one would run past the frame.
        for(size_t sent = 0; sent < SSD1320_FRAME_SIZE; sent += sizeof(zeros)) {
            ssd1320_tx(zeros, sizeof(zeros));
        }
    });
}

} // namespace

void ssd1320_init(void) {
    const GpioPin& vcc = gpio_back_display_vcc_en;
    // The panel supply is latched off before its pin becomes an output, so it stays off while the
    // controller is being configured.
    vcc.port->BSRR = static_cast<uint32_t>(vcc.pin) << 16;
    tavo_hal_gpio_init(&vcc, GpioModeOutputPushPull, GpioPullNo, GpioSpeedMedium);
    ssd1320_dc(true);
    tavo_hal_gpio_init(&gpio_back_display_dc, GpioModeOutputPushPull, GpioPullUp, GpioSpeedLow);
    tavo_delay_ms(1);
    ssd1320_run_table(display_init_table_ssd1320, sizeof(display_init_table_ssd1320));
    // The table has switched the display off, so the RAM is blanked before the panel supply and
    // the display come on; otherwise its power-up contents would show.
    ssd1320_clear();
    vcc.port->BSRR = vcc.pin;
    tavo_delay_ms(5);
    // Display on comes last, once the supply has had 5 ms to rise.
    ssd1320_sleep_mode(false);
    tavo_delay_ms(10);
}

void ssd1320_sleep_mode(bool sleep) {
    const uint8_t command = sleep ? ssd1320_cmd_display_off : ssd1320_cmd_display_on;
    ssd1320_command(&command, 1);
}

void ssd1320_set_contrast(uint8_t contrast) {
    const uint8_t command[] = {ssd1320_cmd_contrast, contrast};
    ssd1320_command(command, sizeof(command));
}

void ssd1320_draw(const uint8_t frame[SSD1320_FRAME_SIZE]) {
    tavo_check(frame);
    ssd1320_frame([frame] { ssd1320_tx(frame, SSD1320_FRAME_SIZE); });
}
