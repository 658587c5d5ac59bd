/* ThorVG's Lottie extension, as far as the Lottie service uses it: slot overrides. */
#pragma once

#include "thorvg.h"

namespace tvg {

class LottieAnimation final : public Animation {
public:
    ~LottieAnimation() override;
    // Applies slot data, a JSON object of slot ids ("sid" of the document's properties), each
    // holding its property by key: {"wave_offset": {"p": {"a": 0, "k": [0, 4]}}}. Every slot and
    // key named must exist; otherwise nothing changes and InvalidArguments is returned.
    // Overrides add up; a null slot (reset) is not supported.
    Result override(const char* slot) noexcept;
    static std::unique_ptr<LottieAnimation> gen() noexcept;

private:
    LottieAnimation() = default;
};

}  // namespace tvg
