/* SnapImage shows a copy of what its display shows, optionally blurred and dimmed (front
 * display only), behind overlays; AppTitleCard is an icon and a title side by side. */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnapImage SnapImage;
typedef struct AppTitleCard AppTitleCard;

typedef enum {
    SnapImageEffectBlur = 0,
    SnapImageEffectDim = 1,
    SnapImageEffectCount = 2,
} SnapImageEffect;

SnapImage* snap_image_alloc(Widget* parent);
void snap_image_free(SnapImage* snap);
Widget* snap_image_get_base(SnapImage* snap);
/* Strength 0 is off. Blur runs strength / 127 passes of a 3x3 box blur; dim darkens by it. */
void snap_image_set_effect(SnapImage* snap, SnapImageEffect effect, uint8_t strength);
void snap_image_capture_display(SnapImage* snap);

AppTitleCard* app_title_card_alloc(Widget* parent);
void app_title_card_free(AppTitleCard* card);
void app_title_card_set_image(AppTitleCard* card, const char* path);
void app_title_card_set_text(AppTitleCard* card, const char* text);

#ifdef __cplusplus
}
#endif
