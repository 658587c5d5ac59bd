/* The work and rest lengths side by side on the front display, each lighting up in turn. */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OverviewLabel OverviewLabel;

typedef enum {
    OverviewLabelColumnIdxWork = 0,
    OverviewLabelColumnIdxRest = 1,
    OverviewLabelColumnIdxCount = 2,
} OverviewLabelColumnIdx;

OverviewLabel* overview_label_alloc(Widget* parent);
void overview_label_free(OverviewLabel* label);
/* Minutes as "20m", whole hours as "2h", else as "1:30". */
void overview_label_set_intervals(OverviewLabel* label, uint32_t work_time_mn, uint32_t rest_time_mn);

#ifdef __cplusplus
}
#endif
