/* The canvas application: shows the images and texts a client hands it, each at its own place on
 * either display and, when asked, for a limited time. While it runs it is the record "CANVAS";
 * callers hold the record open while they call canvas_show_elements. */
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gui.h"
#include "tavo_string.h"

#define RECORD_CANVAS "CANVAS"

/* The most elements one canvas holds; an element beyond them fails. */
#define CANVAS_ELEMENTS_MAX 64

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CanvasApp CanvasApp;

typedef enum {
    CanvasElementTypeImage = 0,
    CanvasElementTypeText = 1,
} CanvasElementType;

/* One element of a draw request. The texts stay the caller's; the canvas copies what it keeps. */
typedef struct {
    const char* element_id;
    /* Seconds the element stays after this request; 0 keeps it until the canvas ends. */
    uint32_t timeout;
    uint16_t x;
    uint16_t y;
    GuiDisplayId display;
    CanvasElementType type;
    union {
        struct {
            /* Full path of an image file the image widget decodes. */
            TavoString* file_path;
        } image;
        struct {
            const char* text_str;
        } text;
    };
} CanvasElement;

int32_t canvas_app(void* arg);

/* True once the canvas has stopped taking draws (it is ending). */
bool canvas_is_closing(CanvasApp* canvas);

#ifdef __cplusplus
}

#include <vector>

#include "memmgr.h"

using CanvasElementsArray = std::vector<CanvasElement, TavoAllocator<CanvasElement>>;

/* The first app_id to draw owns the canvas; another one gets false and nothing changes. The
 * elements are drawn in order, stopping at the first that fails (its result is the result; the
 * ones before it stay drawn). False, drawing nothing, while the canvas is closing. */
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, const CanvasElementsArray* elements);
#endif
