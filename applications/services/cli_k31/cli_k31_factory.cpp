// The factory commands: gpio, factory_reset and otp (present only with the Debug flag).
#include <stdio.h>
#include <string.h>

#include "cli.h"
#include "cli_k31_i.h"
#include "k31_mcu.h"
#include "power.h"
#include "storage.h"
#include "tavo_hal_flash.h"
#include "tavo_hal_nvm.h"
#include "tavo_hal_resources.h"
#include "tavo_kernel.h"
#include "tavo_record.h"

namespace {

struct NamedPin {
    const char* name;
    const GpioPin* pin;
};

// The names are what the user types, and their order here is the order in the usage text.
const NamedPin gpios[] = {
    {"en_back_disp", &gpio_back_display_vcc_en},
    {"en_front_disp", &gpio_front_display_power_en},
    {"en_audio", &gpio_audio_en},
};

struct OtpRegion {
    const char* name;
    uint32_t address;
};

// 128 is 0x80, the distance between neighbouring addresses below, so the regions adjoin without
// overlapping. The usage text spells out both this limit and the region names, so it must change
// along with them.
constexpr size_t otp_region_size = 128;
constexpr OtpRegion otp_regions[] = {
    {"OTP1", 0x0BFA0000},
    {"OTP2", 0x0BFA0080},
    {"OTP3", 0x0BFA0100},
    {"OTP4", 0x0BFA0180},
};

constexpr const char* otp_dump_usage = "otp dump <OTP1/OTP2/OTP3/OTP4>";
constexpr const char* otp_program_usage = "otp program <OTP1/OTP2/OTP3/OTP4> <HEX_DATA, upper-case, 1-128 bytes>";

// Needs an exact match. The result points into the constant table, so it stays valid after the
// name is freed.
const NamedPin* find_pin(const TavoString* name) {
    for(const NamedPin& pin : gpios) {
        if(tavo_string_equal_str(name, pin.name)) return &pin;
    }
    return nullptr;
}

const OtpRegion* find_region(const TavoString* name) {
    for(const OtpRegion& region : otp_regions) {
        if(tavo_string_equal_str(name, region.name)) return &region;
    }
    return nullptr;
}

void gpio_usage() {
    printf("Usage:\r\ngpio <pin_name> <0|1>\t - Set gpio value\r\nPins: ");
    // The separator goes before each name except the first, giving "en_back_disp, en_front_disp,
    // en_audio".
    for(size_t i = 0; i < sizeof gpios / sizeof gpios[0]; i++) printf("%s%s", i ? ", " : "", gpios[i].name);
    printf("\r\n");
}

// Returns 0 to 15, or -1 for anything else, lower-case letters included; 'C' gives 12.
int hex_digit(char c) {
    if(c >= '0' && c <= '9') return c - '0';
    if(c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Upper-case hexadecimal digits only, an even number, 1 to 128 bytes; the byte count, or 0.
size_t parse_otp_data(const TavoString* word, uint8_t* data) {
    const size_t digits = tavo_string_size(word);
    // At most 256 digits pass, which bounds the writes below to the caller's 128 bytes. An odd
    // count would leave half a byte.
    if(digits == 0 || digits % 2 || digits > 2 * otp_region_size) return 0;
    const char* text = tavo_string_get_cstr(word);
    for(size_t i = 0; i < digits; i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        // Bytes before the bad digit are already in data, so the caller must go by the returned
        // count alone.
        if(high < 0 || low < 0) return 0;
        // Two digits make one byte: "3F" gives 3 << 4 | 15, which is 0x3F.
        data[i / 2] = static_cast<uint8_t>(high << 4 | low);
    }
    return digits / 2;
}

void otp_usage() {
    printf("Usage:\r\notp <cmd>\r\nCmd list:\r\n\tdump - dump OTP content\r\n\tprogram - program OTP\r\n");
}

// The caller lends word as scratch space; the region name replaces the subcommand in it.
void otp_dump(TavoString* args, TavoString* word) {
    args_read_string_and_trim(args, word);
    const OtpRegion* region = find_region(word);
    if(!region) {
        printf("Usage:\r\n%s\r\n", otp_dump_usage);
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(k31_memory(region->address, otp_region_size));
    for(size_t i = 0; i < otp_region_size; i++) {
        printf("%02X ", bytes[i]);
        // Ends a row after indexes 15, 31 and so on up to 127: eight rows of sixteen bytes, with
        // the last one closed too.
        if(i % 16 == 15) printf("\r\n");
    }
}

void otp_program(PipeSide* pipe, TavoString* args, TavoString* word) {
    args_read_string_and_trim(args, word);
    const OtpRegion* region = find_region(word);
    uint8_t data[otp_region_size];
    size_t length = 0;
    // The region is looked up before word is overwritten with the data, and stays valid because it
    // points into the table. Length stays 0 for an unknown region, missing data or malformed data,
    // so one test covers all three.
    if(region && args_read_string_and_trim(args, word)) length = parse_otp_data(word, data);
    if(length == 0) {
        printf("Usage:\r\n%s\r\n", otp_program_usage);
        return;
    }
    printf("Warning! This operation is irreversible! Are you sure? y/n\r\n");
    // Asked only after the whole input has been parsed, so what is confirmed is exactly what gets
    // written.
    if(!cli_k31_confirmed(pipe)) return;
    printf("Programming OTP...\r\n");
    fflush(stdout);
    const bool ok = tavo_hal_flash_program_otp(region->address, data, static_cast<uint16_t>(length));
    printf(ok ? "Done\r\n" : "Programming error\r\n");
}

} // namespace

bool cli_k31_confirmed(PipeSide* pipe) {
    // The callers' question may still sit in the output buffer, and the loop below waits for the
    // answer to it.
    fflush(stdout);
    char byte = 0;
    // The first deciding byte ends the wait: "yes" is accepted at its 'y' and the rest stays in
    // the pipe. A failed read falls through to false, so a lost connection never counts as
    // consent.
    while(pipe_receive(pipe, &byte, 1) == 1) {
        if(byte == 'y' || byte == 'Y') return true;
        if(byte == 'n' || byte == 'N') {
            printf("\r\nCancelled.");
            return false;
        }
    }
    return false;
}

void cli_k31_gpio(PipeSide*, TavoString* args, void*) {
    TavoString* name = tavo_string_alloc();
    int value = -1;
    args_read_string_and_trim(args, name);
    const NamedPin* pin = find_pin(name);
    tavo_string_free(name);
    // Tested left to right, so the value is read only for a known pin. The initial -1 is no valid
    // level either.
    if(!pin || !args_read_int_and_trim(args, &value) || (value != 0 && value != 1)) {
        gpio_usage();
        return;
    }
    // The set/reset register drives the level without touching the pin's mode.
    const uint32_t mask = pin->pin->pin;
    // The low half of BSRR sets pins and the high half resets them; zero bits change nothing. For
    // mask 0x0020, value 1 writes 0x00000020 and value 0 writes 0x00200000. One write is enough,
    // so the port's other outputs need no read and restore.
    pin->pin->port->BSRR = value ? mask : mask << 16;
    printf("Pin %s => %u", pin->name, static_cast<unsigned>(value));
}

void cli_k31_factory_reset(PipeSide* pipe, TavoString*, void*) {
    printf("Warning! This will wipe all the data from the device! Are you sure? y/n\r\n");
    if(!cli_k31_confirmed(pipe)) return;
    printf("Performing factory reset...\r\nFormat EMMC...\r\n");
    fflush(stdout);
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    // A format error is reported but does not stop the sequence: the NVM reset and the reboot
    // follow either way.
    const FS_Error error = storage_sd_format(storage, "/ext");
    tavo_record_close(RECORD_STORAGE);
    if(error == FSE_OK) {
        printf("EMMC was successfully formatted.\r\n");
    } else {
        printf("Error: %s\r\n", storage_error_get_desc(error));
    }
    tavo_hal_nvm_reset();
    printf("Done\r\nRebooting...\r\n");
    fflush(stdout);
    // Leaves the last lines time to reach the terminal before the reboot cuts the connection.
    tavo_delay_ms(100);
    power_reboot(static_cast<Power*>(tavo_record_open(POWER_RECORD)), PowerRebootNormal);
}

// Owns word for the whole command, so the subcommands can return early without freeing anything.
void cli_k31_otp(PipeSide* pipe, TavoString* args, void*) {
    TavoString* word = tavo_string_alloc();
    args_read_string_and_trim(args, word);
    if(tavo_string_equal_str(word, "dump")) {
        otp_dump(args, word);
    } else if(tavo_string_equal_str(word, "program")) {
        otp_program(pipe, args, word);
    } else {
        otp_usage();
    }
    tavo_string_free(word);
}
