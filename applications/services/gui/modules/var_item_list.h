/* The settings list: a focusable column of rows, each a label and a value editor (spinbox,
 * timebox in minutes, selector or switch) changed with Up and Down while editing. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VarItemList VarItemList;
typedef struct VarItem VarItem;

typedef void (*VarItemChangeCallback)(VarItem* item, void* context);

typedef enum {
    VarItemFlagMinIsInf = 1,
    VarItemFlagMaxIsInf = 2,
} VarItemFlag;

typedef struct {
    const char* key;
    int32_t value;
} VarItemKeyValue;

VarItemList* var_item_list_alloc(Widget* parent);
void var_item_list_free(VarItemList* list);
Widget* var_item_list_get_base(VarItemList* list);
/* min above max, or a step that does not divide max - min (step 0 only when they are equal), is
 * fatal; the value starts at min. */
VarItem* var_item_list_add_spinbox(VarItemList* list, const char* label, const char* suffix, int32_t min,
                                   int32_t max, int32_t step, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_timebox(VarItemList* list, const char* label, int32_t min_mn, int32_t max_mn,
                                   int32_t step_mn, VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector(VarItemList* list, const char* label, const char* suffix,
                                    const char* const* choice_text, uint32_t choice_count,
                                    VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_selector_key_value(VarItemList* list, const char* label, const char* suffix,
                                              const VarItemKeyValue* choice_key_val, uint32_t choice_count,
                                              VarItemChangeCallback callback, void* context);
VarItem* var_item_list_add_switch(VarItemList* list, const char* label, VarItemChangeCallback callback,
                                  void* context);
/* Within min .. max and on a step from min (fatal otherwise); never calls the callback. */
void var_item_set_value(VarItem* item, int32_t value);
void var_item_set_value_key_value(VarItem* item, const VarItemKeyValue* choice_key_val, int32_t value);
int32_t var_item_get_value(VarItem* item);
void var_item_set_flags(VarItem* item, uint32_t flags);

#ifdef __cplusplus
}
#endif
