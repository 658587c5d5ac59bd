/* The subset of ThorVG's C++ API that the Lottie service uses, rendered by rlottie.
 *
 * Semantics follow ThorVG's documentation, with these differences (README.md):
 * - Picture::load takes a C string (a std::string would need the host's global new) and reads
 *   Lottie JSON only, through the POSIX file layer;
 * - the software canvas renders into ARGB8888 (premultiplied) targets only;
 * - paints are pictures; a picture is drawn at its own size at the canvas's top-left.
 * Objects live on the runtime heap; gen() returns null when the engine is not initialised. */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace tvg {

enum class Result {
    Success = 0,
    InvalidArguments,
    InsufficientCondition,
    FailedAllocation,
    MemoryCorruption,
    NonSupport,
    Unknown,
};

enum class CanvasEngine {
    All = 0,
    Sw = (1 << 1),
};

// Objects of the API come from the runtime heap, also when a std::unique_ptr deletes them.
struct HeapObject {
    static void* operator new(std::size_t size) noexcept;
    static void operator delete(void* pointer) noexcept;
};

class Canvas;

// Something a canvas draws. Shared by reference count between its canvas and its animation.
class Paint : public HeapObject {
public:
    virtual ~Paint();
    Paint(const Paint&) = delete;
    Paint& operator=(const Paint&) = delete;

protected:
    Paint() = default;

private:
    friend class Canvas;
    friend class Animation;
    // Draws into an ARGB8888 target of w x h pixels, `stride` pixels a row.
    virtual Result render(uint32_t* buffer, uint32_t stride, uint32_t w, uint32_t h) = 0;
    void ref() { refs++; }
    static void unref(Paint* paint);
    uint32_t refs = 0;
};

// A Lottie document and the frame it shows.
class Picture final : public Paint {
public:
    ~Picture() override;
    Result load(const char* path) noexcept;
    Result size(float* w, float* h) const noexcept;
    static std::unique_ptr<Picture> gen() noexcept;

private:
    friend class Animation;
    friend class LottieAnimation;
    struct Impl;
    Picture() = default;
    Result render(uint32_t* buffer, uint32_t stride, uint32_t w, uint32_t h) override;
    Impl* impl = nullptr;
};

class Canvas : public HeapObject {
public:
    virtual ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;
    Result push(std::unique_ptr<Paint> target) noexcept;
    Result update(Paint* paint = nullptr) noexcept;
    // Renders every pushed paint; `clear` zeroes the target first.
    Result draw(bool clear = false) noexcept;
    Result sync() noexcept;

protected:
    Canvas() = default;
    uint32_t* buffer = nullptr;
    uint32_t stride = 0;
    uint32_t width = 0;
    uint32_t height = 0;

private:
    static constexpr size_t max_paints = 8;
    Paint* paints[max_paints] = {};
    size_t paint_count = 0;
};

class SwCanvas final : public Canvas {
public:
    enum Colorspace {
        ABGR8888 = 0,
        ARGB8888,   // premultiplied, bytes B, G, R, A in memory
        ABGR8888S,
        ARGB8888S,
    };
    ~SwCanvas() override;
    // `stride` counts pixels. Only ARGB8888 is supported.
    Result target(uint32_t* buffer, uint32_t stride, uint32_t w, uint32_t h, Colorspace cs) noexcept;
    static std::unique_ptr<SwCanvas> gen() noexcept;

private:
    SwCanvas() = default;
};

class Animation : public HeapObject {
public:
    virtual ~Animation();
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;
    // The picture stays the animation's; push it with tvg::cast(animation->picture()).
    Picture* picture() const noexcept;
    // Frame number from 0 to totalFrame(); fractions are rounded to the nearest frame.
    Result frame(float no) noexcept;
    float curFrame() const noexcept;
    float totalFrame() const noexcept;
    // Seconds.
    float duration() const noexcept;
    static std::unique_ptr<Animation> gen() noexcept;

protected:
    Animation() = default;
    bool init();
    Picture* pic = nullptr;
};

struct Initializer {
    // Only the software engine; `threads` must be 0 (rendering runs on the calling thread).
    static Result init(uint32_t threads, CanvasEngine engine = CanvasEngine::All) noexcept;
    static Result term(CanvasEngine engine = CanvasEngine::All) noexcept;
};

template <typename T = Paint>
std::unique_ptr<T> cast(Paint* paint) {
    return std::unique_ptr<T>(static_cast<T*>(paint));
}

}  // namespace tvg
