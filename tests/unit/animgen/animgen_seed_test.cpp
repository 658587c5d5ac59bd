// The timer's animations in the staged card seed: each file the timer plays is there, a file the
// firmware's player takes, of the size in its name, with the frames the widgets play, and paced
// to the transitions and ticks it goes with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kFolder = CARD_SEED_DIR "/ext/apps_assets/vimo/animations/";

enum class Kind {
    Picture,   // shown as it is
    Multiply,  // a mask multiplied over the display: white keeps the picture
    Add,       // a mask added to the display: black keeps the picture
};

struct Expected {
    const char* name;
    uint32_t width, height;
    uint32_t min_frames;  // the highest frame a widget or scene plays, plus one
    Kind kind;
    uint32_t in_ms, out_ms;  // a transition's ways in and back; 0: not paced to one
};

const Expected kAnimations[] = {
    {"vimo_label_40x14", 40, 14, 1, Kind::Picture, 0, 0},
    {"rest_label_40x14", 40, 14, 1, Kind::Picture, 0, 0},
    {"vimo_label_70x14", 70, 14, 1, Kind::Picture, 0, 0},
    {"rest_label_70x14", 70, 14, 1, Kind::Picture, 0, 0},
    {"vimo_label_transition_70x14", 70, 14, 1, Kind::Picture, 666, 0},  // the indicator's narrowing
    {"transition_oval_72x16", 72, 16, 1, Kind::Multiply, 340, 340},
    {"transition_skip_72x16", 72, 16, 1, Kind::Add, 250, 250},
    {"transition_select_72x16", 72, 16, 1, Kind::Add, 100, 1000},
    {"transition_select_red_72x16", 72, 16, 1, Kind::Add, 100, 1000},
    {"transition_select_green_72x16", 72, 16, 1, Kind::Add, 100, 1000},
    {"transition_done_red_72x16", 72, 16, 1, Kind::Add, 134, 1000},
    {"transition_done_green_72x16", 72, 16, 1, Kind::Add, 134, 1000},
    {"transition_pause_72x16", 72, 16, 1, Kind::Add, 0, 0},
    {"progress_bar_vimo_71x1", 71, 1, 60, Kind::Picture, 0, 0},
    {"progress_bar_rest_71x1", 71, 1, 60, Kind::Picture, 0, 0},
    {"start_logo_41x16", 41, 16, 1, Kind::Picture, 0, 0},
    {"start_menu_31x16", 31, 16, 2 * (120 + 10), Kind::Picture, 0, 0},
    {"overview_72x16", 72, 16, 1, Kind::Picture, 0, 0},
    {"finish_waiting_72x16", 72, 16, 186, Kind::Picture, 0, 0},
    {"vimo_waiting_72x16", 72, 16, 186, Kind::Picture, 0, 0},
    {"rest_waiting_72x16", 72, 16, 186, Kind::Picture, 0, 0},
};

struct Anim {
    uint32_t fps = 0, bpp = 0, width = 0, height = 0, frame_count = 0;
    std::vector<std::vector<uint8_t>> frames;  // B, G, R
};

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The file as the player checks it; false with a failure when it would refuse it.
bool load(const std::string& path, Anim& a) {
    std::ifstream in(path, std::ios::binary);
    if(!in) {
        ADD_FAILURE() << path << " is missing";
        return false;
    }
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), {});
    if(file.size() < 28 || u32_at(file, 0) != 105 || u32_at(file, 4) != 0) {
        ADD_FAILURE() << path << ": not a .anim file";
        return false;
    }
    a.fps = u32_at(file, 8);
    a.bpp = u32_at(file, 12);
    a.width = u32_at(file, 16);
    a.height = u32_at(file, 20);
    a.frame_count = u32_at(file, 24);
    const uint64_t frame = uint64_t(a.width) * a.height * a.bpp;
    if(a.fps == 0 || a.fps > 100 || a.bpp != 3 || frame == 0 || file.size() != 28 + frame * a.frame_count) {
        ADD_FAILURE() << path << ": fps " << a.fps << ", " << a.bpp << " bytes a pixel, " << file.size() << " bytes";
        return false;
    }
    for(uint32_t f = 0; f < a.frame_count; f++) {
        auto at = file.begin() + long(28 + f * frame);
        a.frames.emplace_back(at, at + long(frame));
    }
    return true;
}

uint64_t brightness(const std::vector<uint8_t>& frame) {
    uint64_t sum = 0;
    for(uint8_t b : frame) sum += b;
    return sum;
}

bool all_at_least(const std::vector<uint8_t>& frame, uint8_t v) {
    return std::all_of(frame.begin(), frame.end(), [v](uint8_t b) { return b >= v; });
}

bool all_black(const std::vector<uint8_t>& frame) {
    return std::all_of(frame.begin(), frame.end(), [](uint8_t b) { return b == 0; });
}

TEST(AnimgenSeed, EveryTimerAnimationIsThereAsTheTimerPlaysIt) {
    for(const Expected& e : kAnimations) {
        SCOPED_TRACE(e.name);
        Anim a;
        if(!load(std::string(kFolder) + e.name + ".anim", a)) continue;
        EXPECT_EQ(a.width, e.width);
        EXPECT_EQ(a.height, e.height);
        EXPECT_GE(a.frame_count, e.min_frames);
        const uint32_t period = 1000 / a.fps;  // the player's frame timer
        const uint32_t length = period * a.frame_count;
        if(e.kind == Kind::Picture) {
            EXPECT_GT(brightness(a.frames.back()), 0u);  // something to see where it stops
        } else if(e.kind == Kind::Multiply) {
            EXPECT_TRUE(all_at_least(a.frames.back(), 250));  // the new picture left as it is
        } else {
            EXPECT_TRUE(all_black(a.frames.back()));
        }
        if(e.in_ms == 0) continue;
        // Played once from the start: over when the transition is, within a frame.
        EXPECT_GE(length + period, e.in_ms + e.out_ms);
        EXPECT_LE(length, e.in_ms + e.out_ms + period);
        if(e.kind == Kind::Picture) continue;
        // The mask covers most at the end value, when the new picture takes the old one's place;
        // the frames, read from the card as they play, may come up to three frames late.
        const size_t at_end = e.in_ms / period, late = 3;
        const size_t earliest = at_end > late ? at_end - late : 0;
        if(e.kind == Kind::Multiply) {
            for(size_t f = earliest; f <= at_end && f < a.frames.size(); f++)
                EXPECT_TRUE(all_black(a.frames[f])) << "frame " << f;  // nothing of the old picture
        } else {
            std::vector<uint64_t> levels;
            for(const auto& frame : a.frames) levels.push_back(brightness(frame));
            const size_t brightest = size_t(std::max_element(levels.begin(), levels.end()) - levels.begin());
            EXPECT_GE(brightest + 1, earliest);
            EXPECT_LE(brightest, at_end + 1);
        }
    }
}

// A bar's frames 0..59 are played on each tick of the countdown and must be over before the next.
TEST(AnimgenSeed, ProgressBarsPlayTheirSixtyFramesWithinASecond) {
    for(const char* name : {"progress_bar_vimo_71x1", "progress_bar_rest_71x1"}) {
        Anim a;
        ASSERT_TRUE(load(std::string(kFolder) + name + ".anim", a)) << name;
        EXPECT_LE(60 * (1000 / a.fps), 1000u) << name;
    }
}

// The start menu's two items look different, and each idle loop joins up with its transition.
TEST(AnimgenSeed, StartMenuShowsTwoItemsJoinedByItsTransitions) {
    Anim a;
    ASSERT_TRUE(load(std::string(kFolder) + "start_menu_31x16.anim", a));
    ASSERT_EQ(a.frame_count, 260u);
    EXPECT_NE(a.frames[0], a.frames[130]);
    EXPECT_EQ(a.frames[119], a.frames[120]);  // item 0's idle loop leads into its transition
    EXPECT_EQ(a.frames[249], a.frames[250]);
    EXPECT_EQ(a.frames[0], a.frames[119]);    // a seamless loop
    EXPECT_EQ(a.frames[130], a.frames[249]);
}

}  // namespace
