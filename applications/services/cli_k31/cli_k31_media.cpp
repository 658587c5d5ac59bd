// light_sensor and audio.
#include <stdio.h>

#include "audio.h"
#include "cli.h"
#include "cli_k31_i.h"
#include "storage.h"
#include "tavo_hal_i2c_config.h"
#include "tavo_hal_light.h"
#include "tavo_record.h"

void cli_k31_light_sensor(PipeSide*, TavoString*, void*) {
    uint16_t data0 = 0, data1 = 0;
    float lux = 0;
    // All three reads must succeed before anything is printed, so the output is either complete or
    // just the error line. The first failure skips the remaining reads.
    if(!tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1, TavoHalLightSensorLightWavelength600nm, &data0) ||
       !tavo_hal_light_sensor_read_raw(&tavo_hal_i2c_handle_1, TavoHalLightSensorLightWavelength840nm, &data1) ||
       !tavo_hal_light_sensor_read_lux(&tavo_hal_i2c_handle_1, &lux)) {
        printf("Error: Can't reach sensor via I2C.\r\n");
        return;
    }
    printf("data0: %d\r\n", data0);
    printf("data1: %d\r\n", data1);
    // The lux value comes from its own driver call; it is not computed here from the two raw
    // channels.
    printf("lux  : %.2f\r\n", static_cast<double>(lux));
}

namespace {

void audio_start(Audio* audio, TavoString* args) {
    if(tavo_string_empty(args)) return;
    // The rest of the line is the path, spaces included, because only the subcommand has been
    // taken off args.
    const char* path = tavo_string_get_cstr(args);
    Storage* storage = static_cast<Storage*>(tavo_record_open(RECORD_STORAGE));
    // Checking first tells a missing file apart from one that exists but will not play. A
    // successful start prints nothing.
    const bool exists = storage_file_exists(storage, path);
    tavo_record_close(RECORD_STORAGE);
    if(!exists) {
        printf("File %s does not exist\r\n", path);
    } else if(!audio_play_file(audio, path)) {
        printf("Failed to play file %s\r\n", path);
    }
}

} // namespace

void cli_k31_audio(PipeSide*, TavoString* args, void*) {
    TavoString* word = tavo_string_alloc();
    if(args_read_string_and_trim(args, word)) {
        // Opened once for either subcommand and closed after the branches, so audio_start may
        // return early without closing it.
        Audio* audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
        if(tavo_string_equal_str(word, "start")) {
            audio_start(audio, args);
        } else if(tavo_string_equal_str(word, "stop")) {
            audio_stop(audio);
        } else {
            printf("Invalid command %s\r\n", tavo_string_get_cstr(word));
            printf("Usage:\r\naudio start <path>\r\naudio stop\r\n");
        }
        tavo_record_close(RECORD_AUDIO);
    }
    tavo_string_free(word);
}
