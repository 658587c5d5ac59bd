/* What frames a scene change on the front display: the old picture is frozen, a colour or an
 * animated mask fades in over it, and on the way back out the new scene shows. */
#pragma once

#include <stdint.h>

#include "toolbox/color.h"
#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TransitionOverlay TransitionOverlay;

typedef enum {
    TransitionOverlayTypeColor = 0,
    TransitionOverlayTypeMask = 1,
} TransitionOverlayType;

typedef enum {
    TransitionOverlayBlendModeNormal = 0,
    TransitionOverlayBlendModeMultiply = 1,
    TransitionOverlayBlendModeAdd = 2,
} TransitionOverlayBlendMode;

typedef enum {
    TransitionOverlayEffectNone = 0,
    TransitionOverlayEffectPress = 1,
} TransitionOverlayEffect;

typedef struct {
    uint32_t in_ms;
    uint32_t out_ms;
} TransitionOverlayTimings;

typedef struct {
    TransitionOverlayType type;
    TransitionOverlayBlendMode blend_mode;
    TransitionOverlayTimings timings;
    TransitionOverlayEffect effect;
    union {
        Color color;           /* Color type */
        const char* file_path; /* Mask type: an .anim file */
    } mask;
} TransitionOverlayPreset;

TransitionOverlay* transition_overlay_alloc(Widget* parent);
void transition_overlay_free(TransitionOverlay* overlay);
/* The widget that moves down with the Press effect; null for none. */
void transition_overlay_set_pressed_widget(TransitionOverlay* overlay, Widget* widget);
void transition_overlay_set_preset(TransitionOverlay* overlay, const TransitionOverlayPreset* preset);
/* Freezes the display's picture: the scene below may change unseen. */
void transition_overlay_show(TransitionOverlay* overlay);
/* Nothing unless shown; hides the overlay again once the transition is over. */
void transition_overlay_start(TransitionOverlay* overlay);

#ifdef __cplusplus
}
#endif
