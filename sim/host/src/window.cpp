// The window's thread owns every SDL video call. Every 16 ms of host time (the front matrix's
// refresh period) it asks the core for both panels as the models render them and draws the
// newest copy; keys go to the coprocessor model as the control socket's key, switch and encoder
// commands do, so the firmware sees them over the link.
#include "sim/host/window.hpp"

#include "sound.hpp"

#include "sim/board/board.hpp"
#include "sim/board/front_matrix.hpp"
#include "sim/cpu_model.hpp"
#include "sim/host/board.hpp"
#include "sim/radio/link.hpp"

#include <SDL.h>
#include <X11/Xlib.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace sim::host {
namespace {

using sim::board::kFrontHeight;
using sim::board::kFrontWidth;
using sim::board::kOledHeight;
using sim::board::kOledWidth;

// The encoder's step up is the device's Up key, which lists take as the next row (the web page's
// "down" presses it too): host Down and Right turn it up, host Up and Left down.
constexpr const char* kTitle = "zelkora-sim: Enter ok, Backspace/Esc back, Space start, Down/Right encoder +1 "
                               "(device Up, next row), Up/Left encoder -1 (device Down), 1-5 switch";
constexpr uint32_t kFramePeriodMs = 16;
constexpr uint32_t kLightsPeriodMs = 250;

struct Rect {
    int x, y, w, h;
};
constexpr int kMargin = 24;
constexpr int kFrontScale = 8;
constexpr int kBackScale = 4;
constexpr int kWidth = kOledWidth * kBackScale + 2 * kMargin;
constexpr Rect kFrontRect{(kWidth - kFrontWidth * kFrontScale) / 2, kMargin, kFrontWidth * kFrontScale,
                          kFrontHeight * kFrontScale};
constexpr Rect kBackRect{kMargin, kFrontRect.y + kFrontRect.h + kMargin, kOledWidth * kBackScale,
                         kOledHeight * kBackScale};
constexpr Rect kLightRect{(kWidth - 64) / 2, kBackRect.y + kBackRect.h + kMargin / 2, 64, 12};
constexpr int kHeight = kLightRect.y + kLightRect.h + kMargin / 2;
constexpr std::array<uint8_t, 3> kBezel{40, 40, 44};

// The status-light command the coprocessor received last.
enum LightPreset : uint8_t { LightOff = 0, LightStatic = 1, LightFade = 2, LightRainbow = 3 };
struct Light {
    uint8_t preset = LightOff;
    std::array<uint8_t, 3> rgb{};
};

struct Panels {
    std::array<uint8_t, kFrontWidth * kFrontHeight * 3> front{};
    std::array<uint8_t, kOledWidth * kOledHeight> back{};
    Light light;
};

// ---- the keyboard
enum class Action : uint8_t { Button, Encoder, Switch };
struct Binding {
    SDL_Keycode key;
    Action action;
    const char* button;
    int value;  // encoder steps or switch position
};
constexpr Binding kKeyMap[] = {
    {SDLK_RETURN, Action::Button, "ok", 0},      {SDLK_KP_ENTER, Action::Button, "ok", 0},
    {SDLK_BACKSPACE, Action::Button, "back", 0}, {SDLK_ESCAPE, Action::Button, "back", 0},
    {SDLK_SPACE, Action::Button, "start", 0},    {SDLK_DOWN, Action::Encoder, nullptr, 1},
    {SDLK_RIGHT, Action::Encoder, nullptr, 1},   {SDLK_UP, Action::Encoder, nullptr, -1},
    {SDLK_LEFT, Action::Encoder, nullptr, -1},   {SDLK_1, Action::Switch, nullptr, 0},
    {SDLK_2, Action::Switch, nullptr, 1},        {SDLK_3, Action::Switch, nullptr, 2},
    {SDLK_4, Action::Switch, nullptr, 3},        {SDLK_5, Action::Switch, nullptr, 4},
};

// Xlib ends the process when its connection breaks (the X server went away, the window was
// killed); the board powers off instead, so its files are flushed.
std::function<void()> g_display_lost;

int display_lost(Display*) {
    g_display_lost();
    return 0;
}

void send_to_radio(std::string line) {
    sim::post_input([line = std::move(line)] {
        sim::radio::radio_control(line, [line](const std::string& answer) {
            if (answer.rfind("ok", 0) != 0) {
                fprintf(stderr, "zelkora-sim: window: %s: %s\n", line.c_str(), answer.c_str());
            }
        });
    });
}

class Window {
public:
    explicit Window(std::function<void()> on_close) : on_close_(std::move(on_close)) {}

    bool open(std::string* error) {
        // SDL would fall back to a window nobody sees.
        if (!getenv("SDL_VIDEODRIVER") && !getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY")) {
            *error = "no display (DISPLAY is not set)";
            return false;
        }
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");  // SIGINT and SIGTERM stay the simulator's
        // The window's own pixels, without a GL renderer (and its threads) behind them.
        SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
        if (SDL_Init(SDL_INIT_VIDEO) != 0) {
            *error = SDL_GetError();
            return false;
        }
        const std::string_view driver = SDL_GetCurrentVideoDriver();
        if (driver == "offscreen" || driver == "dummy") {
            *error = "no display";
            return false;
        }
        window_ = SDL_CreateWindow(kTitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, kWidth, kHeight, 0);
        if (!window_) {
            *error = SDL_GetError();
            return false;
        }
        if (driver == "x11") {
            g_display_lost = on_close_;
            XSetIOErrorHandler(display_lost);
        }
        canvas_.assign(size_t(kWidth) * kHeight * 3, 0);
        sound_.start();
        return true;
    }

    SoundSink& sound() { return sound_; }

    void run() {
        uint64_t next_frame = SDL_GetTicks64();
        uint64_t next_lights = next_frame;
        for (;;) {
            const uint64_t now = SDL_GetTicks64();
            SDL_Event e;
            if (SDL_WaitEventTimeout(&e, int(next_frame > now ? next_frame - now : 0))) {
                do handle(e);
                while (SDL_PollEvent(&e));
            }
            if (SDL_GetTicks64() < next_frame) continue;
            next_frame = std::max(next_frame + kFramePeriodMs, SDL_GetTicks64());
            if (next_frame >= next_lights) {
                ask_lights();
                next_lights = next_frame + kLightsPeriodMs;
            }
            ask_panels();
            draw();
            sound_.service();
        }
    }

private:
    void handle(const SDL_Event& e) {
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE)) {
            on_close_();
            return;
        }
        if (e.type == SDL_WINDOWEVENT) redraw_ = true;  // shown, exposed, moved: the surface may be new
        if (e.type != SDL_KEYDOWN && e.type != SDL_KEYUP) return;
        const bool down = e.type == SDL_KEYDOWN;
        for (const Binding& b : kKeyMap) {
            if (b.key != e.key.keysym.sym) continue;
            if (b.action == Action::Encoder && down) send_to_radio("encoder " + std::to_string(b.value));
            if (b.action == Action::Switch && down && !e.key.repeat) {
                send_to_radio("switch " + std::to_string(b.value));
            }
            if (b.action == Action::Button && !e.key.repeat) button(b.button, down);
        }
    }

    // Two keys on one button: it is pressed by the first and released with the last.
    void button(const std::string& name, bool down) {
        int& held = held_[name];
        if (down && held++ == 0) send_to_radio("key " + name + " press");
        if (!down && held > 0 && --held == 0) send_to_radio("key " + name + " release");
    }

    // One request on the core at a time: a busy or held core gets no queue of them.
    void ask_panels() {
        if (panels_asked_.exchange(true)) return;
        sim::post_input([this] {
            auto front = sim::board::front_render();
            auto back = sim::board::oled_render();
            std::lock_guard lk(mtx_);
            panels_.front = front;
            panels_.back = back;
            panels_asked_ = false;
        });
    }

    void ask_lights() {
        if (lights_asked_.exchange(true)) return;
        sim::post_input([this] {
            sim::radio::radio_control("lights", [this](const std::string& answer) {
                // "ok" and the commands oldest first, each eight hex digits: preset, b, g, r.
                const size_t last = answer.rfind(' ');
                unsigned long word = 0;
                if (answer.rfind("ok ", 0) == 0 && answer.size() - last == 9) {
                    word = strtoul(answer.c_str() + last + 1, nullptr, 16);
                }
                std::lock_guard lk(mtx_);
                panels_.light = {uint8_t(word >> 24), {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16)}};
                lights_asked_ = false;
            });
        });
    }

    void fill(const Rect& r, std::array<uint8_t, 3> rgb) {
        for (int y = r.y; y < r.y + r.h; y++) {
            uint8_t* row = &canvas_[(size_t(y) * kWidth + size_t(r.x)) * 3];
            for (int x = 0; x < r.w; x++) std::copy(rgb.begin(), rgb.end(), row + size_t(x) * 3);
        }
    }

    // Each panel pixel as a square of `scale` canvas pixels.
    void blit(const Rect& r, int scale, int width, int height, const uint8_t* pixels, int channels) {
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                const uint8_t* p = pixels + (size_t(y) * width + x) * channels;
                std::array<uint8_t, 3> rgb{p[0], p[channels > 1 ? 1 : 0], p[channels > 1 ? 2 : 0]};
                fill({r.x + x * scale, r.y + y * scale, scale, scale}, rgb);
            }
        }
    }

    std::array<uint8_t, 3> light_colour(const Light& light) const {
        const double t = double(SDL_GetTicks64()) / 1000.0;
        if (light.preset == LightFade || light.preset == LightStatic) {
            const double level = light.preset == LightFade ? 0.5 + 0.5 * std::cos(t * M_PI) : 1.0;
            return {uint8_t(light.rgb[0] * level), uint8_t(light.rgb[1] * level), uint8_t(light.rgb[2] * level)};
        }
        if (light.preset != LightRainbow) return {0, 0, 0};
        std::array<uint8_t, 3> rgb{};
        for (int c = 0; c < 3; c++) rgb[size_t(c)] = uint8_t(127.5 + 127.5 * std::cos(t + c * 2 * M_PI / 3));
        return rgb;
    }

    // Only what changed since the last frame is drawn again.
    void draw() {
        Panels panels;
        {
            std::lock_guard lk(mtx_);
            panels = panels_;
        }
        const std::array<uint8_t, 3> light = light_colour(panels.light);
        if (!redraw_ && panels.front == shown_.front && panels.back == shown_.back && light == shown_light_) return;
        redraw_ = false;
        shown_ = panels;
        shown_light_ = light;
        fill({0, 0, kWidth, kHeight}, kBezel);
        blit(kFrontRect, kFrontScale, kFrontWidth, kFrontHeight, panels.front.data(), 3);
        blit(kBackRect, kBackScale, kOledWidth, kOledHeight, panels.back.data(), 1);
        fill(kLightRect, light);
        SDL_Surface* target = SDL_GetWindowSurface(window_);
        SDL_Surface* source = SDL_CreateRGBSurfaceWithFormatFrom(canvas_.data(), kWidth, kHeight, 24, kWidth * 3,
                                                                 SDL_PIXELFORMAT_RGB24);
        if (target && source && SDL_BlitSurface(source, nullptr, target, nullptr) == 0) {
            SDL_UpdateWindowSurface(window_);
        }
        SDL_FreeSurface(source);
    }

    std::function<void()> on_close_;
    SDL_Window* window_ = nullptr;
    std::vector<uint8_t> canvas_;
    bool redraw_ = true;
    Panels shown_;
    std::array<uint8_t, 3> shown_light_{};
    std::map<std::string, int> held_;
    SoundSink sound_;
    std::mutex mtx_;
    Panels panels_;
    std::atomic<bool> panels_asked_{false};
    std::atomic<bool> lights_asked_{false};
};

}  // namespace

bool window_start(std::function<void()> on_close, std::string* error) {
    // Never destroyed: the process ends with the window's thread still in it.
    auto* window = new Window(std::move(on_close));
    std::promise<std::string> opened;
    std::future<std::string> result = opened.get_future();
    std::thread([window, &opened] {
        mark_host_thread();
        std::string reason;
        if (!window->open(&reason)) {
            SDL_Quit();
            return opened.set_value(reason.empty() ? "no window" : reason);
        }
        opened.set_value("");
        window->run();
    }).detach();
    *error = result.get();
    if (!error->empty()) return false;
    sim::board::speaker_set_listener(
        [window](std::span<const int16_t> frames, uint32_t rate_hz) { window->sound().feed(frames, rate_hz); });
    return true;
}

}  // namespace sim::host
