// The settings application as the loader starts it, on the gui's rig with the audio and display
// services: what its screens say, read from the texts of the labels on the front display.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "audio.h"
#include "back_display.h"
#include "gui_fixture.hpp"
#include "loader.h"
#include "lvgl.h"
#include "widget.h"
#include "tavo_record.h"

namespace {

// Of LVGL's label class or one derived from it.
bool is_label(const lv_obj_t* obj) {
    for(const lv_obj_class_t* c = lv_obj_get_class(obj); c; c = c->base_class)
        if(c == &lv_label_class) return true;
    return false;
}

void collect_texts(const lv_obj_t* obj, std::string& texts) {
    if(is_label(obj) && !lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) {
        texts += lv_label_get_text(obj);
        texts += '|';
    }
    if(lv_obj_has_flag(obj, LV_OBJ_FLAG_HIDDEN)) return;
    for(uint32_t i = 0; i < lv_obj_get_child_count(obj); i++) collect_texts(lv_obj_get_child(obj, int32_t(i)), texts);
}

// The texts of the shown labels on the Main layer of the display, in tree order, each ended by '|'.
std::string texts_on(guitest::Rig& rig, GuiDisplayId display) {
    guitest::refresh();
    gui_lock(rig.gui);
    std::string texts;
    collect_texts(&gui_layer_get_root_widget(gui_get_layer(rig.gui, GuiLayerIdMain), display)->base, texts);
    gui_unlock(rig.gui);
    return texts;
}

void with_settings(const guitest::Files& files, const std::function<void(guitest::Rig&, Loader*)>& body) {
    guitest::run(
        [&](guitest::Rig& rig) {
            guitest::start_audio();
            guitest::start("LoaderSrv", "loader", loader_srv);
            auto* loader = static_cast<Loader*>(tavo_record_open(RECORD_LOADER));
            TavoString* error = tavo_string_alloc();
            ASSERT_EQ(loader_start(loader, "Settings", nullptr, error), LoaderStatusOk);
            tavo_string_free(error);
            guitest::refresh();
            body(rig, loader);
            EXPECT_EQ(loader_stop(loader), LoaderStatusOk);
            EXPECT_TRUE(guitest::wait_for([&] { return !loader_is_locked(loader); }, 2000));
        },
        files);
}

void press(guitest::Rig& rig, InputKey key) {
    guitest::publish(rig, key, InputTypeShort);
    guitest::refresh();
}

// A stored volume of 0.33 reads 33% and steps by 5 from there; the brightness line reads Auto.
TEST(SettingsApp, TheMenuShowsTheRoundedVolumeAndAutoAndTheSliderStepsFromIt) {
    with_settings({{"/ext/apps_data/audio/audio.json", R"({"volume": 0.33})"}}, [](guitest::Rig& rig, Loader*) {
        EXPECT_NE(texts_on(rig, GuiDisplayIdFront).find("SETTINGS|"), std::string::npos);
        press(rig, InputKeyBack);
        EXPECT_NE(texts_on(rig, GuiDisplayIdFront).find("SETTINGS|"), std::string::npos);
        press(rig, InputKeyOk);
        const std::string menu = texts_on(rig, GuiDisplayIdFront);
        EXPECT_NE(menu.find("Sound|33%|"), std::string::npos) << menu;
        EXPECT_NE(menu.find("Brightness|Auto|"), std::string::npos) << menu;
        EXPECT_NE(menu.find("Apps debug|"), std::string::npos) << menu;
        EXPECT_NE(texts_on(rig, GuiDisplayIdBack).find("SOUND|33%|"), std::string::npos);

        press(rig, InputKeyOk);
        EXPECT_NE(texts_on(rig, GuiDisplayIdFront).find("<|33%|>|"), std::string::npos);
        EXPECT_NE(texts_on(rig, GuiDisplayIdBack).find("<|33%|>|"), std::string::npos);
        press(rig, InputKeyUp);
        EXPECT_NE(texts_on(rig, GuiDisplayIdFront).find("<|38%|>|"), std::string::npos);
        EXPECT_NE(texts_on(rig, GuiDisplayIdBack).find("<|38%|>|"), std::string::npos);
        auto* audio = static_cast<Audio*>(tavo_record_open(RECORD_AUDIO));
        EXPECT_NEAR(audio_get_volume(audio), 0.38F, 1e-6F);
        tavo_record_close(RECORD_AUDIO);

        // Back rebuilds the menu with the new volume.
        press(rig, InputKeyBack);
        EXPECT_NE(texts_on(rig, GuiDisplayIdFront).find("Sound|38%|"), std::string::npos);
    });
}

// A level off the Level row's grid (set through the service, as the shell and the API do) shows as
// the nearest step, and nothing is sent until the user changes it.
TEST(SettingsApp, ABrightnessOffTheGridShowsTheNearestStepAndStaysUntilChanged) {
    struct Case {
        uint8_t stored;
        const char* shown;
    };
    with_settings({}, [&](guitest::Rig& rig, Loader*) {
        auto* back = static_cast<BackDisplaySrv*>(tavo_record_open(RECORD_BACK_DISPLAY));
        press(rig, InputKeyOk);
        for(const Case& c : {Case{33, "35 %"}, Case{2, "5 %"}, Case{0, "5 %"}, Case{100, "100 %"}}) {
            SCOPED_TRACE(int(c.stored));
            back_display_set_brightness(back, c.stored);
            // The menu is built again at each return, its first row focused.
            press(rig, InputKeyUp);
            press(rig, InputKeyOk);
            const std::string shown = texts_on(rig, GuiDisplayIdBack);
            EXPECT_NE(shown.find("Manual|"), std::string::npos) << shown;
            EXPECT_NE(shown.find(std::string("Level|<|") + c.shown + "|"), std::string::npos) << shown;
            EXPECT_EQ(back_display_get_brightness(back), c.stored);
            press(rig, InputKeyBack);
        }
        tavo_record_close(RECORD_BACK_DISPLAY);
    });
}

}  // namespace
