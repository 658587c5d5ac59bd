/* Descriptor-based file calls over the storage client, for library code written against the
 * standard file functions. They take the host's O_* and SEEK_* symbols. Never named after
 * glibc's own open/read: the simulator's image file and sockets stay the host's. */
#pragma once

#include <stddef.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

int _open(const char* path, int flags);
int _close(int fd);
int _read(int fd, void* buf, size_t count);
int _write(int fd, const void* buf, size_t count);
int _lseek(int fd, int offset, int whence);
int _fstat(int fd, struct stat* st);
int _isatty(int fd);

/* A standard FILE over a storage file ("r", "w", "a", with "+" and "b" as fopen takes them),
 * or NULL. */
FILE* storage_posix_fopen(const char* path, const char* mode);

#ifdef __cplusplus
}
#endif
