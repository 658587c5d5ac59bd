// The Lottie files render with the host's Lottie renderer at their size and frame count, move
// from frame to frame, and carry the slot the Lottie player overrides.
#include <cjson/cJSON.h>
#include <rlottie_capi.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Whether some property of the tree names the slot through "sid".
bool uses_slot(const cJSON* node, const char* slot) {
    const cJSON* sid = cJSON_GetObjectItemCaseSensitive(node, "sid");
    if(cJSON_IsString(sid) && std::string(sid->valuestring) == slot) return true;
    for(const cJSON* child = node->child; child != nullptr; child = child->next) {
        if(uses_slot(child, slot)) return true;
    }
    return false;
}

TEST(Lottie, WaveRendersAndCarriesItsSlot) {
    const fs::path path = fs::path(CARD_SEED_DIR) / "ext/apps_assets/lottie_player/wave.json";
    std::ifstream in(path);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(text.empty()) << path;

    cJSON* root = cJSON_Parse(text.c_str());
    ASSERT_NE(root, nullptr);
    for(const char* key : {"v", "fr", "ip", "op", "w", "h", "layers"}) {
        EXPECT_TRUE(cJSON_HasObjectItem(root, key)) << key;
    }
    const cJSON* slot = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "slots"), "wave_offset");
    EXPECT_TRUE(cJSON_HasObjectItem(slot, "p"));
    EXPECT_TRUE(uses_slot(cJSON_GetObjectItemCaseSensitive(root, "layers"), "wave_offset"));
    cJSON_Delete(root);

    Lottie_Animation* anim = lottie_animation_from_data(text.c_str(), "wave", "");
    ASSERT_NE(anim, nullptr);
    size_t w = 0, h = 0;
    lottie_animation_get_size(anim, &w, &h);
    EXPECT_EQ(w, 72u);
    EXPECT_EQ(h, 16u);
    EXPECT_EQ(lottie_animation_get_totalframe(anim), 30u);
    EXPECT_DOUBLE_EQ(lottie_animation_get_framerate(anim), 30.0);
    std::vector<uint32_t> first(w * h), middle(w * h);
    lottie_animation_render(anim, 0, first.data(), w, h, w * 4);
    lottie_animation_render(anim, 15, middle.data(), w, h, w * 4);
    lottie_animation_destroy(anim);
    size_t drawn = 0;
    for(uint32_t px : first) drawn += (px >> 24) != 0;
    EXPECT_GT(drawn, w);  // a line across the whole width
    EXPECT_NE(first, middle);
}

}  // namespace
