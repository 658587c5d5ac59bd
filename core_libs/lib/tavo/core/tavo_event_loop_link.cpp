#include "tavo_event_loop_link.h"

#include "tavo_crash.h"

/* Placeholder until the event loop exists: nothing can subscribe yet, so a link never holds an
 * item; the event loop module replaces this file with the real wake-up. */
void tavo_event_loop_link_notify(TavoEventLoopLink* link, TavoEventLoopEvent event) {
    tavo_assert(link != nullptr);
    if(!(event & TavoEventLoopEventMask)) tavo_crash(nullptr);
    TavoEventLoopItem* item = (event & TavoEventLoopEventIn) ? link->item_in : link->item_out;
    tavo_check(item == nullptr);
}
