/*
 * Boots the simulated board with a prepared card, starts the power, light sensor, display and gui
 * services on it, and hands the test body a rig to drive them. The card image is built before the
 * boot, and the input channel exists before the gui thread starts. The other helpers work on that
 * running rig: they publish keys, poll in simulated time and copy frame buffers. Those that touch
 * gui objects take the gui lock themselves, so a caller must not hold it across a helper that
 * waits for the gui to route or draw.
 */
#include "gui_fixture.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <sim/board/board.hpp>

#include "audio.h"
#include "back_display.h"
#include "front_display.h"
#include "label.h"
#include "light_sensor.h"
#include "power.h"
#include "storage_fixture.hpp"
#include "tavo_hal_i2c.h"
#include "tavo_hal_interrupt.h"
#include "tavo_hal_sai.h"
#include "tavo_hal_spi_config.h"
#include "tavo_kernel.h"
#include "tavo_record.h"
#include "toolbox/json_config.h"

namespace guitest {
namespace {

// Writes each file to a host directory first and then copies it into the image, because the card
// tool takes its data from a host path.
std::string card_with(const Files& files) {
    const std::string image = storagetest::make_card();
    const std::string dir = storagetest::temp_dir();
    for(size_t i = 0; i < files.size(); i++) {
        const std::string host = dir + "/file" + std::to_string(i);
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before the tool reads them.
        std::ofstream(host, std::ios::binary) << files[i].second;
        const std::string& path = files[i].first;
        // Creates the parent directories one level at a time. Searching from index 5 skips the
        // mount prefix: "/ext/a/b.txt" yields just "/ext/a". The result of mkdir is ignored, since
        // an earlier file may have made the directory already.
        for(size_t slash = path.find('/', 5); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            storagetest::cardtool("mkdir " + image + " " + path.substr(0, slash) + " >/dev/null 2>&1");
        }
        EXPECT_EQ(storagetest::cardtool("put " + image + " " + host + " " + path), 0);
    }
    return image;
}

}  // namespace

void start(const char* name, const char* appid, int32_t (*entry)(void*)) {
    storagetest::start_thread(name, appid, [entry] { entry(nullptr); });
}

void run(const std::function<void(Rig&)>& body, const Files& files, const Extras& extras) {
    storagetest::Boot boot;
    boot.image = card_with(files);
    boot.before_scheduler = [&] {
        // The board models come up first, so a test's own hook can change or extend them before
        // any service runs.
        sim::board::board_init();
        if(extras.before_scheduler) extras.before_scheduler();
    };
    storagetest::run(boot, [&](Storage* storage) {
        json_config_install_heap_hooks();
        tavo_hal_interrupt_init();
        tavo_hal_spi_config_init();
        tavo_hal_i2c_init();
        TavoPubSub* input_events = nullptr;
        if(extras.input_events) {
            input_events = extras.input_events();
        } else {
            input_events = tavo_pubsub_alloc();
            tavo_record_create(RECORD_INPUT_EVENTS, input_events);
        }
        start("PowerSrv", "power", power_srv_app);
        start("LightSensorSrv", "light_sensor", light_sensor_srv);
        start("BackDisplaySrv", "back_display", back_display_srv);
        start("FrontDisplaySrv", "front_display", front_display_srv);
        start("Gui", "gui", gui_srv);
        Rig rig{static_cast<Gui*>(tavo_record_open(RECORD_GUI)), storage, input_events};
        body(rig);
    });
}

void publish(Rig& rig, InputKey key, InputType type) {
    InputEvent event{key, type, 0, 0};
    tavo_pubsub_publish(rig.input_events, &event);
    // The gui thread routes under the lock: taking it afterwards waits for the routing.
    tavo_delay_ms(1);
    gui_lock(rig.gui);
    gui_unlock(rig.gui);
}

// Tests the condition before sleeping, so a max_ms of 0 still checks once. With 100 it checks at
// 0, 5 and so on up to 100 ms.
bool wait_for(const std::function<bool()>& done, uint32_t max_ms) {
    for(uint32_t waited = 0; waited <= max_ms; waited += 5) {
        if(done()) return true;
        tavo_delay_ms(5);
    }
    return false;
}

void start_audio() {
    tavo_hal_sai_init();
    start("AudioSrv", "audio", audio_srv);
}

Bytes frame_of(Rig& rig, GuiDisplayId display) {
    gui_lock(rig.gui);
    const uint8_t* buffer = gui_display_get_frame_buffer(rig.gui, display);
    // The front buffer holds three bytes a pixel (3456 in all), the back one a single byte
    // (12800).
    Bytes copy(buffer, buffer + (display == GuiDisplayIdFront ? front_size : back_width * back_height));
    gui_unlock(rig.gui);
    return copy;
}

void refresh() {
    tavo_delay_ms(40);
}

std::pair<Bytes, Bytes> centred_text(Rig& rig, const char* text) {
    gui_lock(rig.gui);
    GuiLayer* layer = gui_get_layer(rig.gui, GuiLayerIdMain);
    Label* labels[GuiDisplayIdMax];
    for(int d = 0; d < GuiDisplayIdMax; d++) {
        labels[d] = label_alloc(gui_layer_get_root_widget(layer, GuiDisplayId(d)));
        label_set_text(labels[d], text);
        widget_set_align(label_get_base(labels[d]), AlignCenter);
    }
    // The lock is given back before the wait so that the gui thread can draw the labels.
    gui_unlock(rig.gui);
    refresh();
    std::pair<Bytes, Bytes> shown{frame_of(rig, GuiDisplayIdFront), frame_of(rig, GuiDisplayIdBack)};
    gui_lock(rig.gui);
    for(Label* label : labels) label_free(label);
    gui_unlock(rig.gui);
    // Waits once more so that the next caller does not find these labels still in the frame
    // buffers.
    refresh();
    return shown;
}

bool blank(const Bytes& frame) {
    for(uint8_t b : frame)
        if(b) return false;
    return true;
}

}  // namespace guitest
