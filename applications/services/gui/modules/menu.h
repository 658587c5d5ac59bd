/* Focusable lists: Menu rows have an icon, a text, an optional sub-text and an arrow; Submenu
 * rows a cursor and a text. Up and Down move the focus (no wrap-around), Ok or Start calls the
 * focused row's callback. NavBar is a header with an optional image and title and a trail of
 * locations. */
#pragma once

#include <stdint.h>

#include "widget.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Menu Menu;
typedef struct Submenu Submenu;
typedef struct NavBar NavBar;

typedef void (*MenuItemCallback)(uint32_t index, void* context);
typedef void (*SubmenuItemCallback)(uint32_t index, void* context);

Menu* menu_alloc(Widget* parent);
void menu_free(Menu* menu);
/* A null sub_label shows no arrow; an empty one the arrow only. */
void menu_add_item(Menu* menu, const char* label, const char* sub_label, const char* icon_source, uint32_t index,
                   MenuItemCallback callback, void* context);

Submenu* submenu_alloc(Widget* parent);
void submenu_free(Submenu* submenu);
void submenu_add_item(Submenu* submenu, const char* label, uint32_t index, SubmenuItemCallback callback,
                      void* context);

NavBar* nav_bar_alloc(Widget* parent);
Widget* nav_bar_get_base(NavBar* bar);
/* Null hides the image or the title. */
void nav_bar_set_header_image(NavBar* bar, const char* path);
void nav_bar_set_header_text(NavBar* bar, const char* text);
/* The name is kept, not copied. */
void nav_bar_push_location(NavBar* bar, const char* name);
void nav_bar_pop_location(NavBar* bar);

#ifdef __cplusplus
}
#endif
