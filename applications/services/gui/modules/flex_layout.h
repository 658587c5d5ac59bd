/* A full-size container laying its children out in a row or a column; each new child fills
 * the cross axis. */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct FlexLayout FlexLayout;

typedef enum {
    FlexLayoutTypeRow = 0,
    FlexLayoutTypeColumn = 1,
} FlexLayoutType;

typedef enum {
    FlexLayoutAlignStart = 0,
    FlexLayoutAlignEnd = 1,
    FlexLayoutAlignCenter = 2,
    FlexLayoutAlignSpaceEvenly = 3,
    FlexLayoutAlignSpaceAround = 4,
    FlexLayoutAlignSpaceBetween = 5,
} FlexLayoutAlign;

FlexLayout* flex_layout_alloc(Widget* parent, FlexLayoutType type);
void flex_layout_free(FlexLayout* layout);
Widget* flex_layout_get_base(FlexLayout* layout);
/* The gap between children along the main axis. */
void flex_layout_set_spacing(FlexLayout* layout, int32_t spacing);
void flex_layout_set_align(FlexLayout* layout, FlexLayoutAlign main_place, FlexLayoutAlign cross_place,
                           FlexLayoutAlign track_cross_place);
/* Only for a direct child of the layout; otherwise nothing happens. */
void flex_layout_set_child_widget_grow(FlexLayout* layout, Widget* child, uint8_t grow);

#ifdef __cplusplus
}
#endif
