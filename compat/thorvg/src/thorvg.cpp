// ThorVG's objects over rlottie. rlottie is a host library with the host's allocator; the
// document, its copies and the rendering buffers stay on the runtime heap.
#include "thorvg.h"
#include "thorvg_lottie.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <rlottie.h>
#include <rlottie_capi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lottie_doc.h"
#include "memmgr.h"
#include "storage_posix.h"
#include "tavo_log.h"

// Plays Lottie files through rlottie behind ThorVG's object API. Picture::load reads a file, has
// lottie_doc check it and builds a player, and Impl keeps the document and the player together.
// Animation::frame only stores the wanted frame; the pixels are made when Canvas::draw calls
// render on the pushed paints. A picture is shared by reference count between its animation and
// its canvases, so a new frame, document or slot override shows at the next draw.
// Initializer::init has to come first, since the gen functions return null while engine_users is
// 0, and draw needs a target.
#define TAG "ThorVG"

namespace tvg {
namespace {

// Counts init calls not yet matched by term. It gates the creation of objects only; those that
// already exist keep working after it drops to 0.
uint32_t engine_users = 0;

// The whole file, NUL-terminated, or null when it cannot be read or is larger than `cap`.
char* read_file(const char* path, size_t cap, size_t* size) {
    const int fd = _open(path, O_RDONLY);
    if(fd < 0) return nullptr;
    struct stat st = {};
    char* text = nullptr;
    // The size is checked before the allocation, so an empty or oversized file costs no memory and
    // leaves text null, which also skips the read loop.
    if(_fstat(fd, &st) == 0 && st.st_size > 0 && (size_t)st.st_size <= cap) {
        *size = (size_t)st.st_size;
        text = static_cast<char*>(memmgr_try_alloc(*size + 1));
    }
    for(size_t done = 0; text && done < *size;) {
        const int got = _read(fd, text + done, *size - done);
        // A read may return less than asked, hence the loop. An end of file before the measured
        // size counts as a failure, so a file that shrinks meanwhile is never returned half read.
        if(got <= 0) {
            free(text);
            text = nullptr;
        } else {
            done += (size_t)got;
        }
    }
    _close(fd);
    return text;
}

}  // namespace

// Being noexcept, this makes a new expression yield null when malloc fails, without running the
// constructor, instead of throwing.
void* HeapObject::operator new(std::size_t size) noexcept {
    return malloc(size);
}

void HeapObject::operator delete(void* pointer) noexcept {
    free(pointer);
}

Paint::~Paint() = default;

// The count starts at 0 and the owners call ref themselves, so a paint that was never pushed still
// belongs to its unique_ptr. Null is accepted because an Animation whose init failed has no
// picture.
void Paint::unref(Paint* paint) {
    if(paint && --paint->refs == 0) delete paint;
}

struct Picture::Impl : HeapObject {
    cJSON* doc = nullptr;
    Lottie_Animation* player = nullptr;
    // Taken from the document at load and not changed by slot overrides.
    lottie_doc::Info info = {};
    float frame = 0;

    // Either pointer may be null; cJSON_Delete accepts that itself, the player is tested here.
    ~Impl() {
        if(player) lottie_animation_destroy(player);
        cJSON_Delete(doc);
    }
};

namespace {

// A document and its player, or an error; the caller owns both on success.
Result open_player(cJSON* doc, const char* text, Lottie_Animation** player) {
    // load passes the file's own text and saves a second copy in memory. override passes null,
    // because its changed document exists only as a tree and has to be printed for rlottie.
    char* printed = text ? nullptr : cJSON_PrintUnformatted(doc);
    if(!text && !printed) return Result::FailedAllocation;
    *player = lottie_animation_from_data(text ? text : printed, "", "");
    free(printed);
    return *player ? Result::Success : Result::NonSupport;
}

}  // namespace

Picture::~Picture() {
    delete impl;
}

std::unique_ptr<Picture> Picture::gen() noexcept {
    if(engine_users == 0) return nullptr;
    return std::unique_ptr<Picture>(new Picture);
}

Result Picture::load(const char* path) noexcept {
    if(!path) return Result::InvalidArguments;
    size_t size = 0;
    char* text = read_file(path, lottie_doc::max_file_size, &size);
    if(!text) return Result::InvalidArguments;
    lottie_doc::Info info;
    const char* refusal = nullptr;
    cJSON* doc = lottie_doc::parse(text, size, &info, &refusal);
    if(refusal) TAVO_LOG_E(TAG, "Refused %s: %s", path, refusal);
    Lottie_Animation* player = nullptr;
    // The text must outlive this call, since the player is built from it; the parsed tree is kept
    // for later overrides.
    const Result result = doc ? open_player(doc, text, &player) : Result::NonSupport;
    free(text);
    if(result != Result::Success) {
        cJSON_Delete(doc);
        return result;
    }
    // A picture that loads again keeps its old document until the new one is ready.
    delete impl;
    // The fresh Impl starts at frame 0, so loading again also rewinds. The Picture itself stays
    // the same object, and canvases holding it draw the new document.
    impl = new Impl;
    impl->doc = doc;
    impl->player = player;
    impl->info = info;
    return Result::Success;
}

Result Picture::size(float* w, float* h) const noexcept {
    if(!impl) return Result::InsufficientCondition;
    if(w) *w = (float)impl->info.width;
    if(h) *h = (float)impl->info.height;
    return Result::Success;
}

Result Picture::render(uint32_t* buffer, uint32_t stride, uint32_t w, uint32_t h) {
    if(!impl) return Result::InsufficientCondition;
    const size_t frame = (size_t)std::lround(impl->frame);
    const uint32_t pw = impl->info.width, ph = impl->info.height;
    // The picture fits, so rlottie draws straight into the target, and pixels right of and below
    // the picture are left alone. Strides count pixels here but bytes in rlottie, hence the factor
    // 4.
    if(pw <= w && ph <= h) {
        lottie_animation_render(impl->player, frame, buffer, pw, ph, (size_t)stride * 4);
        return Result::Success;
    }
    // rlottie scales to the surface it is given; a smaller target shows the picture's corner.
    uint32_t* whole = static_cast<uint32_t*>(memmgr_try_alloc((size_t)pw * ph * 4));
    if(!whole) return Result::FailedAllocation;
    lottie_animation_render(impl->player, frame, whole, pw, ph, (size_t)pw * 4);
    // Only the overlap is copied. A 100 x 100 picture on an 80 x 120 target gives 100 rows of 80
    // pixels, read 100 pixels apart and written stride pixels apart.
    for(uint32_t y = 0; y < h && y < ph; y++)
        std::memcpy(buffer + (size_t)y * stride, whole + (size_t)y * pw, (size_t)std::min(w, pw) * 4);
    free(whole);
    return Result::Success;
}

Canvas::~Canvas() {
    for(size_t i = 0; i < paint_count; i++) Paint::unref(paints[i]);
}

Result Canvas::push(std::unique_ptr<Paint> target) noexcept {
    Paint* paint = target.release();
    if(!paint) return Result::InvalidArguments;
    if(paint_count == max_paints) {
        // The canvas has taken the pointer out of the unique_ptr, so a paint it cannot keep must
        // be freed here, unless an animation or a canvas still holds a reference.
        if(paint->refs == 0) delete paint;
        return Result::NonSupport;
    }
    // A picture borrowed from an animation goes from one reference to two, so the canvas and the
    // animation can be destroyed in either order.
    paint->ref();
    paints[paint_count++] = paint;
    return Result::Success;
}

// Nothing is prepared ahead: draw reads the picture's current state, so there is no work for
// update, nor for sync afterwards.
Result Canvas::update(Paint*) noexcept {
    return Result::Success;
}

Result Canvas::draw(bool clear) noexcept {
    if(!buffer) return Result::InsufficientCondition;
    if(clear) std::memset(buffer, 0, (size_t)stride * height * 4);
    Result result = Result::Success;
    for(size_t i = 0; i < paint_count; i++) {
        const Result drawn = paints[i]->render(buffer, stride, width, height);
        // A picture with no document loaded is skipped without an error. Other failures do not
        // stop the loop; the last one is returned.
        if(drawn != Result::Success && drawn != Result::InsufficientCondition) result = drawn;
    }
    return result;
}

Result Canvas::sync() noexcept {
    return Result::Success;
}

Result SwCanvas::target(uint32_t* target, uint32_t target_stride, uint32_t w, uint32_t h, Colorspace cs) noexcept {
    // A refused call leaves the previous target in place. The canvas keeps only the pointer, so
    // the pixels must outlive its draws.
    if(!target || w == 0 || h == 0 || target_stride < w) return Result::InvalidArguments;
    if(cs != ARGB8888) return Result::NonSupport;
    buffer = target;
    stride = target_stride;
    width = w;
    height = h;
    return Result::Success;
}

SwCanvas::~SwCanvas() = default;

std::unique_ptr<SwCanvas> SwCanvas::gen() noexcept {
    if(engine_users == 0) return nullptr;
    return std::unique_ptr<SwCanvas>(new SwCanvas);
}

Animation::~Animation() {
    Paint::unref(pic);
}

bool Animation::init() {
    if(engine_users == 0) return false;
    // The animation holds its own reference from the start, so the picture survives a canvas that
    // is destroyed first.
    pic = new Picture;
    pic->ref();
    return true;
}

std::unique_ptr<Animation> Animation::gen() noexcept {
    std::unique_ptr<Animation> animation(new Animation);
    return animation->init() ? std::move(animation) : nullptr;
}

Picture* Animation::picture() const noexcept {
    return pic;
}

Result Animation::frame(float no) noexcept {
    Picture::Impl* impl = pic->impl;
    if(!impl) return Result::InsufficientCondition;
    if(!std::isfinite(no)) return Result::InvalidArguments;
    // The last frame is frames - 1: with 60 frames, a request for 75 becomes 59. parse guarantees
    // at least one frame, so the upper bound is never below 0.
    no = std::clamp(no, 0.0f, impl->info.frames - 1);
    // Render rounds too, so a step within the same whole frame would redraw identical pixels. From
    // frame 10, 10.4 is refused and 10.6 is stored, then drawn as 11.
    if(std::lround(no) == std::lround(impl->frame)) return Result::InsufficientCondition;
    impl->frame = no;
    return Result::Success;
}

float Animation::curFrame() const noexcept {
    return pic->impl ? pic->impl->frame : 0;
}

float Animation::totalFrame() const noexcept {
    return pic->impl ? pic->impl->info.frames : 0;
}

// 90 frames at 30 a second last 3 seconds. parse keeps the rate at min_frame_rate or above, so the
// division is never by 0.
float Animation::duration() const noexcept {
    return pic->impl ? pic->impl->info.frames / pic->impl->info.frame_rate : 0;
}

LottieAnimation::~LottieAnimation() = default;

std::unique_ptr<LottieAnimation> LottieAnimation::gen() noexcept {
    std::unique_ptr<LottieAnimation> animation(new LottieAnimation);
    return animation->init() ? std::move(animation) : nullptr;
}

Result LottieAnimation::override(const char* slot) noexcept {
    Picture::Impl* impl = pic->impl;
    if(!impl) return Result::InsufficientCondition;
    if(!slot) return Result::NonSupport;
    // The slots go onto a copy of the current document, which already holds earlier overrides;
    // that is how they add up.
    cJSON* doc = lottie_doc::apply_slots(impl->doc, slot);
    if(!doc) return Result::InvalidArguments;
    Lottie_Animation* player = nullptr;
    const Result result = open_player(doc, nullptr, &player);
    if(result != Result::Success) {
        cJSON_Delete(doc);
        // The original document did load, so a player that cannot be built now is blamed on the
        // slot data.
        return result == Result::NonSupport ? Result::InvalidArguments : result;
    }
    // The old pair is released only once the new one is complete, so every failure above leaves
    // the picture as it was. The current frame is kept.
    lottie_animation_destroy(impl->player);
    cJSON_Delete(impl->doc);
    impl->player = player;
    impl->doc = doc;
    return Result::Success;
}

Result Initializer::init(uint32_t threads, CanvasEngine engine) noexcept {
    if(threads != 0 || (engine != CanvasEngine::All && engine != CanvasEngine::Sw)) return Result::NonSupport;
    // A reloaded document must never come back from rlottie's cache of earlier ones.
    if(engine_users++ == 0) rlottie::configureModelCacheSize(0);
    return Result::Success;
}

// Only the count changes: objects still alive are not destroyed, and their owners release them as
// usual.
Result Initializer::term(CanvasEngine) noexcept {
    if(engine_users == 0) return Result::InsufficientCondition;
    engine_users--;
    return Result::Success;
}

}  // namespace tvg
