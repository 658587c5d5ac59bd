/* lwIP's system types on the runtime: semaphores, mutexes, mailboxes and threads. */
#pragma once

#include <stddef.h>

#include "tavo_message_queue.h"
#include "tavo_mutex.h"
#include "tavo_semaphore.h"

#ifdef __cplusplus
extern "C" {
#endif

/* These handles are plain pointers, so NULL can serve as the invalid value; the macros below take
   the address of a handle, not the handle itself. */
typedef TavoSemaphore* sys_sem_t;
typedef TavoMutex* sys_mutex_t;
typedef TavoMessageQueue* sys_mbox_t;
typedef struct SysThreadRecord* sys_thread_t;
typedef int sys_prot_t;

#define SYS_MBOX_NULL NULL
#define SYS_SEM_NULL NULL

/* The address is tested first, so a NULL argument counts as invalid and is not dereferenced. */
#define sys_sem_valid(sem) ((sem) != NULL && *(sem) != NULL)
/* Clears the handle only; the object it pointed to is not freed here. */
#define sys_sem_set_invalid(sem) \
    do {                         \
        if((sem) != NULL) *(sem) = NULL; \
    } while(0)
#define sys_mutex_valid(mutex) ((mutex) != NULL && *(mutex) != NULL)
#define sys_mutex_set_invalid(mutex) \
    do {                             \
        if((mutex) != NULL) *(mutex) = NULL; \
    } while(0)
#define sys_mbox_valid(mbox) ((mbox) != NULL && *(mbox) != NULL)
#define sys_mbox_set_invalid(mbox) \
    do {                           \
        if((mbox) != NULL) *(mbox) = NULL; \
    } while(0)

/* The calling thread's semaphore for the sequential API, kept in thread-local slot 0. */
sys_sem_t* sys_arch_netconn_sem_get(void);
/* lwipopts.h routes lwIP's per-thread semaphore macros to this pair and the getter above. */
void sys_arch_netconn_sem_alloc(void);
void sys_arch_netconn_sem_free(void);

#ifdef __cplusplus
}
#endif
