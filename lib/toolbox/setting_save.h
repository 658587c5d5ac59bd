/* The saves of a setting that a service writes on its own thread, for callers that must know
 * their change is on the card before they say so. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SettingSave SettingSave;

/* Runs on the saving service's thread after each save has ended. */
typedef void (*SettingSaveCallback)(void* context);

typedef enum {
    SettingSaveDone = 0,
    SettingSaveFailed = 1,
    SettingSavePending = 2, /* not saved within the wait */
} SettingSaveResult;

SettingSave* setting_save_alloc(void);

/* A caller, once its new value is in place for the service: the ticket of that change. */
uint32_t setting_save_request(SettingSave* save);
/* The service, before it reads the value it saves: the changes that save covers. */
uint32_t setting_save_begin(SettingSave* save);
/* The service, once the save is over. */
void setting_save_end(SettingSave* save, uint32_t covered, bool saved);
/* Waits up to timeout_ms for the first save that covers the ticket; its outcome (a later save
 * that failed answers for the changes it covered). A timeout of 0 only looks. */
SettingSaveResult setting_save_wait(SettingSave* save, uint32_t ticket, uint32_t timeout_ms);
/* The outcome for the ticket so far, without waiting. */
SettingSaveResult setting_save_result(SettingSave* save, uint32_t ticket);
/* One callback per save, told each time a save ends, for a caller that cannot wait on its
 * thread; NULL removes it. */
void setting_save_set_callback(SettingSave* save, SettingSaveCallback callback, void* context);

#ifdef __cplusplus
}
#endif
