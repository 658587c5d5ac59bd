/* The Lottie service: renders Lottie (JSON vector) animations in real time on its own thread,
 * one task per animation, each into its own premultiplied ARGB8888 buffer, and hands every
 * finished frame to the task's callback (on the service's thread). */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_LOTTIE "lottie"

typedef struct LottieService LottieService;
typedef struct LottieServiceTask LottieServiceTask;

/* A finished frame: info.canvas_buf_size bytes, valid until the callback returns. */
typedef void (*LottieServiceTaskCallback)(const void* canvas_buf, void* context);

typedef struct {
    int32_t canvas_width;
    int32_t canvas_height;
    size_t canvas_buf_size;
} LottieServiceTaskInfo;

/* Each request waits until the service has handled it; null arguments are misuse (fatal). */
LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback,
                                             void* context);
void lottie_service_task_free(LottieServiceTask* task);
/* Loads a Lottie file. False when it cannot be read or parsed (the task keeps its source), or
 * when it is too large or has no frames or duration (the task then has no source). */
bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path);
/* Slot data in JSON, such as {"wave_offset": {"p": {"a": 0, "k": [0, 1.5]}}}. */
bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str);
/* False while no source is loaded. */
bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info);
/* Renders one frame at once and, for an animation of several frames, one every 1000 / fps ms;
 * false while no source is loaded. */
bool lottie_service_task_start(LottieServiceTask* task);

/* Bytes of the frame being handed over; only for the task's callback (on the service thread),
 * which may come from the previous source while a new one is being set. */
size_t lottie_service_task_frame_size(const LottieServiceTask* task);

int32_t lottie_srv(void* context);

#ifdef __cplusplus
}
#endif
