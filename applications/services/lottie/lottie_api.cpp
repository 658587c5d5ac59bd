// The Lottie requests: each puts one message on the service's queue and waits until the
// service has handled it.
#include "lottie_i.h"

#include "tavo_crash.h"

namespace {

// Blocks twice: for the queue's single slot, then for the handler's unlock. The service thread
// does both jobs, so a frame callback must not make a request: it would wait for itself.
void lottie_call(LottieService* service, LottieServiceMessage& message) {
    tavo_check(service);
    message.lock = tavo_event_flag_alloc();
    tavo_check(tavo_message_queue_put(service->message_queue, &message, TavoWaitForever) == TavoStatusOk);
    tavo_api_lock_wait_unlock(message.lock);
    tavo_event_flag_free(message.lock);
}

// A request on one task, with its path or slot text when it takes one.
bool lottie_task_call(LottieServiceMessage& message, LottieServiceTask* task) {
    // Checked before lottie_call reads the owner from the task.
    tavo_check(task);
    bool result = false;
    message.request.task.task = task;
    message.result = &result;
    lottie_call(task->owner, message);
    return result;
}

// The text is stored as file_path, which shares its union with slot_str, so one helper serves both
// requests. Without text the field is null.
LottieServiceMessage lottie_message(LottieServiceRequestType type, const char* text = nullptr) {
    LottieServiceMessage message{};
    message.type = type;
    message.request.task.file_path = text;
    return message;
}

} // namespace

// Does not go through lottie_task_call: there is no task yet to take the owner from, and the
// result is a pointer instead of a bool. The callback will run on the service's thread.
LottieServiceTask* lottie_service_task_alloc(LottieService* service, LottieServiceTaskCallback callback,
                                             void* context) {
    tavo_check(callback);
    LottieServiceTask* task = nullptr;
    LottieServiceMessage message{};
    message.type = LottieServiceRequestTypeAlloc;
    message.request.alloc.callback = callback;
    message.request.alloc.callback_context = context;
    message.result = &task;
    lottie_call(service, message);
    return task;
}

// Once this returns the service has freed both timers, so no further callback comes and the
// callback's context may be released. The task pointer is invalid from then on.
void lottie_service_task_free(LottieServiceTask* task) {
    LottieServiceMessage message = lottie_message(LottieServiceRequestTypeFree);
    lottie_task_call(message, task);
}

bool lottie_service_task_set_source(LottieServiceTask* task, const char* file_path) {
    tavo_check(file_path);
    LottieServiceMessage message = lottie_message(LottieServiceRequestTypeSetSource, file_path);
    return lottie_task_call(message, task);
}

bool lottie_service_task_override_slot(LottieServiceTask* task, const char* slot_str) {
    tavo_check(slot_str);
    LottieServiceMessage message = lottie_message(LottieServiceRequestTypeOverrideSlot, slot_str);
    return lottie_task_call(message, task);
}

bool lottie_service_task_get_info(LottieServiceTask* task, LottieServiceTaskInfo* info) {
    tavo_check(info);
    LottieServiceMessage message = lottie_message(LottieServiceRequestTypeGetInfo);
    // Set after lottie_message, because it takes the union slot where that helper stored its null
    // text. On false, info is left unwritten.
    message.request.task.task_info = info;
    return lottie_task_call(message, task);
}

bool lottie_service_task_start(LottieServiceTask* task) {
    LottieServiceMessage message = lottie_message(LottieServiceRequestTypeStart);
    return lottie_task_call(message, task);
}

// Reads the task directly instead of queueing, which is what lets the frame callback use it
// without waiting for its own thread. Gives 0 while no source is loaded.
size_t lottie_service_task_frame_size(const LottieServiceTask* task) {
    tavo_check(task);
    return task->loaded ? task->info.canvas_buf_size : 0;
}
