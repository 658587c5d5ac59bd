// The ThorVG layer on rlottie: Lottie files read from the card through the POSIX file layer,
// frames rendered into premultiplied ARGB8888, slots rewritten, and hostile files refused.
#include <rlottie_capi.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memmgr.h"
#include "storage_fixture.hpp"
#include "tavo_fixture.hpp"
#include "thorvg.h"
#include "thorvg_lottie.h"
#include "toolbox/json_config.h"

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;
using Pixels = std::vector<uint32_t>;

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Read from the host's disk during static initialisation, before a test boots the kernel; the
// tests then put it on the simulated card.
const std::string wave = read_file(WAVE_JSON);

// A document of one layer: a filled square at `position`, tagged "spot".
std::string square_doc(int op = 20, const char* fr = "10", const char* w = "16") {
    // fr and w are pasted in as text, so a caller can pass values that a number type would not
    // carry, such as "1e999" or "8.5". op is used for the document and its layer alike, which
    // keeps the layer visible for the whole animation.
    return std::string(R"({"v":"5.7.0","fr":)") + fr + R"(,"ip":0,"op":)" + std::to_string(op) + R"(,"w":)" + w +
           R"(,"h":16,"layers":[{"ty":4,"ind":1,"ip":0,"op":)" + std::to_string(op) +
           R"(,"st":0,"ks":{"o":{"a":0,"k":100},"p":{"a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0}},)"
           R"("shapes":[{"ty":"gr","it":[{"ty":"rc","p":{"a":0,"k":[4,4]},"s":{"a":0,"k":[4,4]},"r":{"a":0,"k":0}},)"
           R"({"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}},)"
           R"({"ty":"tr","p":{"sid":"spot","a":0,"k":[0,0]},"a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},"o":{"a":0,"k":100}}]}]}]})";
}

// rlottie's own rendering of a document, the oracle for what the layer draws.
Pixels reference(const std::string& json, size_t frame, size_t w, size_t h) {
    // Starts as all zeros, which is also what comes back if rlottie refuses the document. EXPECT
    // is used because gtest's ASSERT cannot return from a function that has a result.
    Pixels px(w * h);
    Lottie_Animation* a = lottie_animation_from_data(json.c_str(), "reference", "");
    EXPECT_NE(a, nullptr);
    if(a) {
        // rlottie takes the line length in bytes, hence w * 4; the canvas target in Player takes
        // it in pixels.
        lottie_animation_render(a, frame, px.data(), w, h, w * 4);
        lottie_animation_destroy(a);
    }
    return px;
}

// Boots with the storage service on a card holding `files`, the engine initialised.
void run(const Files& files, const std::function<void()>& body) {
    // The card is filled on the host before the boot, so the storage service finds the files
    // already in place.
    storagetest::Boot boot{storagetest::make_card()};
    ASSERT_TRUE(storagetest::put_files(boot.image, files));
    storagetest::run(boot, [&](Storage*) {
        json_config_install_heap_hooks();
        ASSERT_EQ(tvg::Initializer::init(0, tvg::CanvasEngine::Sw), tvg::Result::Success);
        // What the body makes is local to it and gone before term() is called. A failed ASSERT
        // inside the body returns from the body alone, so the engine is still shut down.
        body();
        EXPECT_EQ(tvg::Initializer::term(tvg::CanvasEngine::Sw), tvg::Result::Success);
    });
}

// An animation of `path` pushed on a canvas of its own size, as the Lottie service sets it up.
struct Player {
    // gen() gives null until the engine is initialised, so a Player has to be made inside the body
    // passed to run().
    std::unique_ptr<tvg::LottieAnimation> animation = tvg::LottieAnimation::gen();
    std::unique_ptr<tvg::SwCanvas> canvas = tvg::SwCanvas::gen();
    // The canvas draws straight into this memory. If its size changes, target() must be called
    // again before the next draw.
    Pixels buffer;
    float w = 0, h = 0;

    // A refusal is returned before the canvas is touched, so tests can check the code and go on
    // using the Player. On success the order is size, buffer, target, push, since the target needs
    // the picture's size.
    tvg::Result load(const char* path) {
        const tvg::Result result = animation->picture()->load(path);
        if(result != tvg::Result::Success) return result;
        EXPECT_EQ(animation->picture()->size(&w, &h), tvg::Result::Success);
        // A filler that is not a plausible picture: a pixel that drawing leaves untouched shows up
        // as a difference from the reference.
        buffer.assign(size_t(w * h), 0xDEADBEEF);
        EXPECT_EQ(canvas->target(buffer.data(), uint32_t(w), uint32_t(w), uint32_t(h), tvg::SwCanvas::ARGB8888),
                  tvg::Result::Success);
        // The animation keeps using the picture after the push; canvas and animation share it.
        EXPECT_EQ(canvas->push(tvg::cast(animation->picture())), tvg::Result::Success);
        return result;
    }
    Pixels render(float frame) {
        // The result is not checked, because asking for the frame already set gives
        // InsufficientCondition, as when a test renders frame 0 twice.
        animation->frame(frame);
        EXPECT_EQ(canvas->update(), tvg::Result::Success);
        EXPECT_EQ(canvas->draw(true), tvg::Result::Success);
        // The pixels may be read once sync() has returned. The buffer is then returned as a copy,
        // so a later render does not change the one a test kept for comparison.
        EXPECT_EQ(canvas->sync(), tvg::Result::Success);
        return buffer;
    }
};

TEST(Thorvg, WaveLoadsWithThorvgsFrameCountDurationAndSize) {
    run(Files{{"/ext/wave.json", wave}}, [] {
        Player p;
        ASSERT_EQ(p.load("/ext/wave.json"), tvg::Result::Success);
        EXPECT_EQ(p.w, 72);
        EXPECT_EQ(p.h, 16);
        // ThorVG counts out point minus in point and their time at the frame rate.
        EXPECT_FLOAT_EQ(p.animation->totalFrame(), 30);
        EXPECT_FLOAT_EQ(p.animation->duration(), 1.0f);
    });
}

TEST(Thorvg, FramesAreRlottiesPremultipliedRenderingAndMove) {
    run(Files{{"/ext/a/wave.json", wave}}, [] {
        Player p;
        ASSERT_EQ(p.load("/ext/a/wave.json"), tvg::Result::Success);
        const Pixels first = p.render(0);
        EXPECT_EQ(first, reference(wave, 0, 72, 16));
        const Pixels middle = p.render(14.6f);  // rounds to 15
        EXPECT_EQ(middle, reference(wave, 15, 72, 16));
        // Shows that the animation moves; without it, a layer stuck on one picture could match if
        // the reference were still as well.
        EXPECT_NE(first, middle);
        size_t drawn = 0;
        for(uint32_t px : middle) {
            const uint32_t a = px >> 24;
            // In premultiplied pixels no colour channel exceeds alpha: 0x80800000 is
            // half-transparent red and passes, while 0x80FF0000 would fail.
            EXPECT_LE((px >> 16) & 0xFF, a);
            EXPECT_LE((px >> 8) & 0xFF, a);
            EXPECT_LE(px & 0xFF, a);
            drawn += a != 0;
        }
        // The picture has 72 * 16 = 1152 pixels; an empty frame would pass the channel checks
        // above, so some must be drawn.
        EXPECT_GT(drawn, 50u);
        // Past the end is the last frame.
        EXPECT_EQ(p.render(1000), reference(wave, 29, 72, 16));
        EXPECT_FLOAT_EQ(p.animation->curFrame(), 29);
    });
}

// An override rewrites the property tagged with the slot's name and shows at the next render,
// without loading the file again.
TEST(Thorvg, SlotOverrideMovesTheTaggedPropertyAndAddsUp) {
    run(Files{{"/ext/sq.json", square_doc()}}, [] {
        Player p;
        ASSERT_EQ(p.load("/ext/sq.json"), tvg::Result::Success);
        const Pixels before = p.render(0);
        ASSERT_EQ(p.animation->override(R"({"spot":{"p":{"a":0,"k":[3,5]}}})"), tvg::Result::Success);
        const Pixels moved = p.render(0);
        // The square (4,4)..(8,8) now sits 3 right and 5 down, pixel for pixel.
        for(int y = 0; y < 16; y++)
            for(int x = 0; x < 16; x++) {
                // Pixel (7,9) must equal the old pixel (4,4): (9 - 5) * 16 + 7 - 3 = 68. The 3
                // columns and 5 rows left free by the move have no source and must be empty.
                const uint32_t expected = (x >= 3 && y >= 5) ? before[size_t((y - 5) * 16 + x - 3)] : 0;
                ASSERT_EQ(moved[size_t(y * 16 + x)], expected) << x << "," << y;
            }
        // Guards against an empty picture, for which the comparison above would hold without
        // anything having moved.
        EXPECT_NE(before, moved);
        // A second override replaces the value again; the frame position is kept.
        ASSERT_EQ(p.animation->override(R"({"spot":{"p":{"a":0,"k":[0,0]}}})"), tvg::Result::Success);
        // Equal to the first rendering, so values replace each other: [0,0] puts the square back
        // instead of adding nothing to [3,5].
        EXPECT_EQ(p.render(0), before);
    });
}

TEST(Thorvg, WaveOffsetSlotShiftsTheWave) {
    run(Files{{"/ext/wave.json", wave}}, [] {
        Player p;
        ASSERT_EQ(p.load("/ext/wave.json"), tvg::Result::Success);
        const Pixels before = p.render(3);
        // The text the Lottie player builds for an offset of 2.
        ASSERT_EQ(p.animation->override("{ \"wave_offset\": {  \"p\": {   \"a\": 0,   \"k\": [     0.000000,     2.000000   ]}}}"),
                  tvg::Result::Success);
        const Pixels after = p.render(3);
        // Starts at row 2, because the two rows above it have no source in the old frame. Pixel
        // (0,2), index 144, must equal the old index 0.
        for(int y = 2; y < 16; y++)
            for(int x = 0; x < 72; x++) ASSERT_EQ(after[size_t(y * 72 + x)], before[size_t((y - 2) * 72 + x)]);
    });
}

// An override is applied whole or not at all, so every refused one is followed by a rendering that
// must match the first.
TEST(Thorvg, RefusedOverridesChangeNothing) {
    run(Files{{"/ext/sq.json", square_doc()}}, [] {
        Player p;
        ASSERT_EQ(p.load("/ext/sq.json"), tvg::Result::Success);
        const Pixels before = p.render(0);
        // Well-formed JSON that names the right slot and property; what sets it apart from an
        // accepted override is its length of over 5000 characters.
        const std::string long_slot = R"({"spot":{"p":{"a":0,"k":[1,1],"x":")" + std::string(5000, 'x') + "\"}}}";
        for(const char* slot : {R"({"other":{"p":{"a":0,"k":[3,5]}}})",  // no such slot
                                R"({"spot":{"c":{"a":0,"k":[3,5]}}})",   // the slot holds a "p"
                                R"({"spot":{"p":{"a":0,"k":[3,5]}},"other":{"p":{"k":0}}})",  // one unknown
                                R"({"spot":{"p":[3,5]}})", R"({"spot":{}})", R"({})", "[1]", "{\"spot\":", "",
                                long_slot.c_str()}) {
            EXPECT_EQ(p.animation->override(slot), tvg::Result::InvalidArguments) << slot;
            // Catches an override that was applied in part before it was refused, such as the one
            // that pairs the valid "spot" with an unknown slot.
            EXPECT_EQ(p.render(0), before) << slot;
        }
        // Null has a result of its own, unlike the empty string in the list above.
        EXPECT_EQ(p.animation->override(nullptr), tvg::Result::NonSupport);
    });
}

TEST(Thorvg, HostileFilesFailCleanlyAndLeakNothing) {
    std::string deep = R"({"w":8,"h":8,"fr":10,"ip":0,"op":1,"layers":[)";
    // With the outer object and the layers array, this nests 72 levels deep, while the text itself
    // stays small and balanced.
    for(int i = 0; i < 70; i++) deep += "[";
    for(int i = 0; i < 70; i++) deep += "]";
    deep += "]}";
    // Most of these are square_doc() with one value changed, so that value is the reason for the
    // refusal. big.json is a good document followed by 300 KiB of spaces, so its size alone is at
    // fault; 1e999 is valid JSON but too large for a double.
    const Files files{
        {"/ext/empty.json", ""},
        {"/ext/text.json", "not json at all"},
        {"/ext/other.json", R"({"a":1})"},
        {"/ext/nolayers.json", R"({"w":8,"h":8,"fr":10,"ip":0,"op":10})"},
        {"/ext/zero_w.json", square_doc(20, "10", "0")},
        {"/ext/huge_w.json", square_doc(20, "10", "100000")},
        {"/ext/frac_w.json", square_doc(20, "10", "8.5")},
        {"/ext/no_frames.json", square_doc(0)},
        {"/ext/zero_fps.json", square_doc(20, "0")},
        {"/ext/nan_fps.json", square_doc(20, "1e999")},
        {"/ext/deep.json", deep},
        {"/ext/big.json", square_doc() + std::string(300 * 1024, ' ')},
        {"/ext/good.json", square_doc()},
    };
    run(files, [&] {
        {
            Player warm_up;  // the storage service's first use allocates for good
            ASSERT_EQ(warm_up.load("/ext/good.json"), tvg::Result::Success);
        }
        // Measured after the warm-up Player is gone, so that lasting first-use allocations do not
        // count as a leak.
        const size_t heap = memmgr_get_free_heap();
        {
            // The scope ends the Player before the heap is measured again; while it lived, its
            // picture would count as lost memory.
            Player p;
            // The two codes tell the cases apart: InvalidArguments for a file that is missing,
            // empty or too big, NonSupport for one whose content is refused.
            EXPECT_EQ(p.animation->picture()->load("/ext/missing.json"), tvg::Result::InvalidArguments);
            EXPECT_EQ(p.animation->picture()->load("/ext/empty.json"), tvg::Result::InvalidArguments);
            EXPECT_EQ(p.animation->picture()->load("/ext/big.json"), tvg::Result::InvalidArguments);
            for(const char* path : {"/ext/text.json", "/ext/other.json", "/ext/nolayers.json", "/ext/zero_w.json",
                                    "/ext/huge_w.json", "/ext/frac_w.json", "/ext/no_frames.json",
                                    "/ext/zero_fps.json", "/ext/nan_fps.json", "/ext/deep.json"})
                EXPECT_EQ(p.animation->picture()->load(path), tvg::Result::NonSupport) << path;
            // Nothing loaded: no size, no frames, no override.
            float w = 1;
            // Either output pointer may be null. With nothing loaded the call fails before that
            // matters.
            EXPECT_EQ(p.animation->picture()->size(&w, nullptr), tvg::Result::InsufficientCondition);
            EXPECT_EQ(p.animation->totalFrame(), 0);
            EXPECT_EQ(p.animation->frame(1), tvg::Result::InsufficientCondition);
            EXPECT_EQ(p.animation->override(R"({"spot":{"p":{"k":1}}})"), tvg::Result::InsufficientCondition);
            // A good file after the refusals, and a refused one after it keeps the good one.
            ASSERT_EQ(p.load("/ext/good.json"), tvg::Result::Success);
            EXPECT_EQ(p.animation->picture()->load("/ext/text.json"), tvg::Result::NonSupport);
            // The refused load left the good document in place: 20 frames at 10 per second last 2
            // seconds.
            EXPECT_FLOAT_EQ(p.animation->totalFrame(), 20);
            EXPECT_FLOAT_EQ(p.animation->duration(), 2.0f);
        }
        // Exact equality: a refused document that kept even a small block would show here.
        EXPECT_EQ(memmgr_get_free_heap(), heap);
    });
}

// A 16x16 document of `layers` (JSON array items) and `assets`.
std::string doc_of(const std::string& layers, const std::string& assets = "") {
    // Both arguments are pasted between brackets as they are, so several items need commas between
    // them and none at the end.
    return R"({"v":"5.7.0","fr":10,"ip":0,"op":10,"w":16,"h":16,"assets":[)" + assets + R"(],"layers":[)" + layers +
           "]}";
}

// A shape layer of a square and its fill repeated `copies` times (a JSON property value), in
// `groups` nested groups that each repeat it so.
std::string repeated_layer(const std::string& copies, int groups = 1) {
    // The square and its fill come first in the group, as a Lottie repeater acts on the items that
    // stand before it.
    std::string items = R"({"ty":"rc","p":{"a":0,"k":[4,4]},"s":{"a":0,"k":[2,2]},"r":{"a":0,"k":0}},)"
                        R"({"ty":"fl","c":{"a":0,"k":[1,0,0,1]},"o":{"a":0,"k":100}})";
    const std::string repeater = R"({"ty":"rp","c":)" + copies +
                                 R"(,"o":{"a":0,"k":0},"m":1,"tr":{"ty":"tr","p":{"a":0,"k":[1,0]},)"
                                 R"("a":{"a":0,"k":[0,0]},"s":{"a":0,"k":[100,100]},"r":{"a":0,"k":0},)"
                                 R"("so":{"a":0,"k":100},"eo":{"a":0,"k":100}}})";
    // Each round wraps the result so far in a group with its own repeater, so copies multiply: 200
    // copies in 2 groups make 200 * 200 = 40000 squares.
    for(int i = 0; i < groups; i++) items = R"({"ty":"gr","it":[)" + items + "," + repeater + "]}";
    return R"({"ty":4,"ind":1,"ip":0,"op":10,"st":0,"ks":{},"shapes":[)" + items + "]}";
}

std::string layers_of(const std::string& layer, int count) {
    // Commas go between items only, so the result fits into a JSON array for any count, and a
    // count of 0 gives an empty one.
    std::string layers;
    for(int i = 0; i < count; i++) layers += (i ? "," : "") + layer;
    return layers;
}

// The budget applies to what a document would build, not to its length: a few hundred bytes can
// ask for a billion shapes. A refusal must give NonSupport and log the path with the reason.
TEST(Thorvg, DocumentsThatWouldBuildTooMuchAreRefusedWithALogLine) {
    // Layers that show a precomposition by its id: this one shows "p", and the next one shows "q",
    // which lets the last case nest two levels.
    const std::string precomp = R"({"ty":0,"refId":"p","ind":1,"ip":0,"op":10,"st":0,"w":16,"h":16,"ks":{}})";
    const std::string inner = R"({"ty":0,"refId":"q","ind":1,"ip":0,"op":10,"st":0,"w":16,"h":16,"ks":{}})";
    const std::string null_layer = R"({"ty":3,"ind":1,"ip":0,"op":10,"st":0,"ks":{}})";
    struct Case {
        const char* name;
        std::string doc;
        const char* refusal;  // null: it loads
    };
    // Products count, not just single values: 40 layers of 100 copies make 4000 squares, though
    // one such layer loads. An animated count is judged by its highest keyframe value, here
    // 100000, not by the 2 it starts with. The image asset is refused though no layer refers to
    // it. The last case writes 41 layers, but showing 20 in each of 20 builds 400 of the innermost
    // kind.
    const Case cases[] = {
        {"100 copies", doc_of(repeated_layer(R"({"a":0,"k":100})")), nullptr},
        {"a billion copies", doc_of(repeated_layer(R"({"a":0,"k":1e9})")), "too many repeater copies"},
        {"copies animated up to 100000",
         doc_of(repeated_layer(R"({"a":1,"k":[{"t":0,"s":[2],"e":[100000]},{"t":10,"s":[3]}]})")),
         "too many repeater copies"},
        {"200 copies of 200 copies", doc_of(repeated_layer(R"({"a":0,"k":200})", 2)), "too many shapes"},
        {"40 layers of 100 copies", doc_of(layers_of(repeated_layer(R"({"a":0,"k":100})"), 40)),
         "too many shapes"},
        {"300 layers", doc_of(layers_of(null_layer, 300)),
         "too many layers"},
        {"a precomposition shown 20 times", doc_of(layers_of(precomp, 20),
                                                   R"({"id":"p","layers":[)" + repeated_layer("{\"a\":0,\"k\":10}") + "]}"),
         nullptr},
        {"an image asset", doc_of(null_layer, R"({"id":"i","w":30000,"h":30000,"u":"/etc/","p":"passwd"})"),
         "image assets are not supported"},
        {"a precomposition showing itself", doc_of(precomp, R"({"id":"p","layers":[)" + precomp + "]}"),
         "precompositions nested too deep"},
        {"a precomposition of 20 showing one of 20", doc_of(precomp, R"({"id":"p","layers":[)" + layers_of(inner, 20) +
                                                                       R"(]},{"id":"q","layers":[)" + layers_of(null_layer, 20) + "]}"),
         "too many layers"},
    };
    // The case's index comes from its address, so c must refer to an element of cases itself; a
    // copy would give a meaningless number.
    auto path_of = [&](const Case& c) { return "/ext/budget" + std::to_string(&c - cases) + ".json"; };
    Files files;
    for(const Case& c : cases) files.push_back({path_of(c), c.doc});
    files.push_back({"/ext/tagged.json", doc_of(repeated_layer(R"({"sid":"n","a":0,"k":100})"))});
    run(files, [&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string path = path_of(c);
            // Made anew for each case, so the text holds what this case logged and nothing from
            // the one before.
            tavotest::LogCapture log;
            Player p;
            if(c.refusal) {
                EXPECT_EQ(p.animation->picture()->load(path.c_str()), tvg::Result::NonSupport);
                EXPECT_NE(log.text.find("Refused " + path + ": " + c.refusal), std::string::npos) << log.text;
            } else {
                ASSERT_EQ(p.load(path.c_str()), tvg::Result::Success);
                // Renders as well, so that an accepted document is shown to be built and drawn,
                // not just parsed.
                p.render(1);
                EXPECT_EQ(log.text, "");
            }
        }
        // A slot may not raise a repeater past the budget either.
        Player p;
        ASSERT_EQ(p.load("/ext/tagged.json"), tvg::Result::Success);
        // The limit is checked on the changed document: the same slot is refused with 100000
        // copies and accepted with 50.
        EXPECT_EQ(p.animation->override(R"({"n":{"c":{"a":0,"k":100000}}})"), tvg::Result::InvalidArguments);
        EXPECT_EQ(p.animation->override(R"({"n":{"c":{"a":0,"k":50}}})"), tvg::Result::Success);
    });
}

// The target is 20 by 10 pixels and the picture 72 by 16, so the canvas must clip it on the right
// and at the bottom without scaling.
TEST(Thorvg, CanvasChecksItsTargetAndShowsTheCornerOfALargerPicture) {
    run(Files{{"/ext/wave.json", wave}}, [] {
        auto canvas = tvg::SwCanvas::gen();
        Pixels small(20 * 10, 0xDEADBEEF);
        // There is no target yet, so there is nowhere to draw.
        EXPECT_EQ(canvas->draw(true), tvg::Result::InsufficientCondition);
        EXPECT_EQ(canvas->target(small.data(), 20, 20, 10, tvg::SwCanvas::ABGR8888), tvg::Result::NonSupport);
        // The stride comes first and counts pixels: 19 cannot hold a line of 20.
        EXPECT_EQ(canvas->target(small.data(), 19, 20, 10, tvg::SwCanvas::ARGB8888), tvg::Result::InvalidArguments);
        EXPECT_EQ(canvas->target(nullptr, 20, 20, 10, tvg::SwCanvas::ARGB8888), tvg::Result::InvalidArguments);
        ASSERT_EQ(canvas->target(small.data(), 20, 20, 10, tvg::SwCanvas::ARGB8888), tvg::Result::Success);
        auto animation = tvg::Animation::gen();
        ASSERT_EQ(animation->picture()->load("/ext/wave.json"), tvg::Result::Success);
        ASSERT_EQ(canvas->push(tvg::cast(animation->picture())), tvg::Result::Success);
        EXPECT_EQ(animation->frame(7), tvg::Result::Success);
        // 7.2 rounds to 7, the frame already set, and setting the same frame again is reported as
        // InsufficientCondition.
        EXPECT_EQ(animation->frame(7.2f), tvg::Result::InsufficientCondition);  // the same frame
        ASSERT_EQ(canvas->draw(true), tvg::Result::Success);
        const Pixels whole = reference(wave, 7, 72, 16);
        // The same pixel lies at different indices because the line lengths differ: (5,2) is 2 *
        // 20 + 5 = 45 in the small buffer and 2 * 72 + 5 = 149 in the whole picture.
        for(int y = 0; y < 10; y++)
            for(int x = 0; x < 20; x++) ASSERT_EQ(small[size_t(y * 20 + x)], whole[size_t(y * 72 + x)]);
        // The canvas and the animation share the picture: either may go first.
        animation.reset();
        EXPECT_EQ(canvas->draw(true), tvg::Result::Success);
    });
}

TEST(Thorvg, NothingIsMadeBeforeTheEngineStarts) {
    storagetest::Boot boot{storagetest::make_card()};
    // Boots through the storage fixture directly, since this file's run() would initialise the
    // engine first.
    storagetest::run(boot, [](Storage*) {
        EXPECT_EQ(tvg::SwCanvas::gen(), nullptr);
        EXPECT_EQ(tvg::LottieAnimation::gen(), nullptr);
        EXPECT_EQ(tvg::Picture::gen(), nullptr);
        // A term() without a matching init() is reported, not ignored.
        EXPECT_EQ(tvg::Initializer::term(), tvg::Result::InsufficientCondition);
        // The first argument is the number of worker threads; 4 is refused, and the other tests
        // pass 0.
        EXPECT_EQ(tvg::Initializer::init(4), tvg::Result::NonSupport);
    });
}

}  // namespace
