// The Lottie document as the picture keeps it: the parsed JSON, checked before rlottie sees it,
// and the slot overrides, which rewrite the properties tagged with "sid". Documents come from
// the card and may be hostile, so sizes, nesting and the animation's numbers are bounded here.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;

namespace lottie_doc {

constexpr size_t max_file_size = 256 * 1024;
constexpr size_t max_slot_size = 4096;
constexpr int max_depth = 64;
constexpr double max_side = 1024;
constexpr double max_frames = 100000;
constexpr double min_frame_rate = 0.1;
constexpr double max_frame_rate = 1000;
// What one document may build in rlottie, which makes every layer, shape and repeater copy up
// front: layers count once per precomposition that shows them, shapes once per copy and layer.
constexpr uint32_t max_layers = 256;
constexpr uint32_t max_shapes = 4096;
constexpr uint32_t max_repeater_copies = 256;
constexpr int max_precomp_nesting = 8;

struct Info {
    uint32_t width;
    uint32_t height;
    float frames;      // out point minus in point
    float frame_rate;  // frames a second
};

// Parses `size` bytes of `text`: null unless it is one JSON object, nested at most max_depth
// deep, with a width and height of 1 .. max_side, a frame rate within the bounds above, an out
// point 1 .. max_frames frames after the in point, and a layer array, within the budget above.
// On a refusal of a parsed document, `refusal` (when given) says why.
cJSON* parse(const char* text, size_t size, Info* info, const char** refusal = nullptr);

// A copy of `doc` with the slot data applied (see LottieAnimation::override), or null when the
// slot data is not such an object, names a slot or key the document lacks, takes the document
// over the budget, or memory runs out.
cJSON* apply_slots(const cJSON* doc, const char* slot);

// Null when `doc` is within the budget, else why not.
const char* over_budget(const cJSON* doc);

}  // namespace lottie_doc
