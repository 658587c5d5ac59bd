#pragma once

/* A thread's id is its kernel task handle (for a TavoThread, the object's address). */
typedef void* TavoThreadId;
