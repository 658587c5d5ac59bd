/* The Lottie service's object, its tasks and its request messages. Only "LottieSrv" touches
 * tasks and the renderer. */
#pragma once

#include "lottie.h"

#include "tavo_api_lock.h"
#include "tavo_event_loop.h"
#include "tavo_message_queue.h"
#include "thorvg_lottie.h"

/* Larger pictures are refused: no display shows them, and each task keeps two frames. */
constexpr uint32_t lottie_service_max_side = 512;
constexpr size_t lottie_service_max_canvas_bytes = 256 * 1024;

struct LottieService {
    TavoEventLoop* event_loop;
    TavoMessageQueue* message_queue;
};

struct LottieServiceTask {
    LottieService* owner;
    TavoEventLoopTimer* timer;
    TavoEventLoopTimer* first_frame_timer;  // a 0 ms one-shot: freed with the task, unlike a pending call
    uint32_t* canvas_buf;
    tvg::Picture* tvg_paint;  // the animation's picture, shared with the canvas
    tvg::SwCanvas* tvg_canvas;
    tvg::LottieAnimation* tvg_anim;
    LottieServiceTaskCallback callback;
    void* callback_context;
    LottieServiceTaskInfo info;
    float fps;
    float max_frame;
    float current_frame;
    uint32_t last_frame_time;
    bool loaded;
};

typedef enum : uint8_t {
    LottieServiceRequestTypeAlloc = 0,
    LottieServiceRequestTypeFree = 1,
    LottieServiceRequestTypeSetSource = 2,
    LottieServiceRequestTypeOverrideSlot = 3,
    LottieServiceRequestTypeGetInfo = 4,
    LottieServiceRequestTypeStart = 5,
    LottieServiceRequestTypeCount,
} LottieServiceRequestType;

typedef struct {
    LottieServiceRequestType type;
    union {
        struct {
            LottieServiceTaskCallback callback;
            void* callback_context;
        } alloc;
        struct {
            LottieServiceTask* task;
            union {
                const char* file_path;
                const char* slot_str;
                LottieServiceTaskInfo* task_info;
            };
        } task;
    } request;
    void* result; /* bool*, or LottieServiceTask** for Alloc */
    TavoApiLock lock;
} LottieServiceMessage;

LottieService* lottie_service_alloc(void);

/* The frame `current_frame` moves to after `elapsed_ms`: real time at `fps`, wrapping past
 * `max_frame` back to the start (a stall of several loops lands inside the loop too). */
float lottie_service_next_frame(float current_frame, uint32_t elapsed_ms, float fps, float max_frame);

/* The render timer's period for `fps`, at least 1 ms. */
uint32_t lottie_service_frame_period_ms(float fps);
