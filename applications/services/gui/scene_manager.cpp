/*
 * Keeps a stack of scene ids and runs the enter, exit and event handlers of whichever scene is on
 * top. Moving forward exits the current scene, pushes the new id and enters it; moving back exits,
 * pops and enters the scene uncovered. Exit handlers run while their scene is still on top and
 * enter handlers once theirs is, so the getters report the matching scene inside both. Private
 * data belongs to a scene id, not to a visit, and lives as long as the manager.
 */
#include "scene_manager.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "memmgr.h"
#include "tavo_crash.h"

// scenes is the caller's array, kept by pointer, so it must outlive the manager. scene_data has
// one entry per scene id, null where data_size is 0.
struct SceneManager {
    SceneArray scenes;
    void** scene_data;
    uint32_t scene_count;
    std::vector<uint32_t, TavoAllocator<uint32_t>> scene_id_stack;
    void* context;
};

namespace {

SceneManager* checked(SceneManager* manager) {
    tavo_check(manager);
    return manager;
}

// Has no bounds check of its own: ids reach the stack only through functions that compare them
// with scene_count first.
const Scene* scene_at(SceneManager* manager, uint32_t scene_id) {
    return manager->scenes[scene_id];
}

uint32_t stack_at(SceneManager* manager, size_t index) {
    tavo_check(index < manager->scene_id_stack.size());
    return manager->scene_id_stack[index];
}

uint32_t top_id(SceneManager* manager) {
    tavo_check(!manager->scene_id_stack.empty());
    return manager->scene_id_stack.back();
}

void scene_enter(SceneManager* manager, uint32_t scene_id) {
    const Scene* scene = scene_at(manager, scene_id);
    if(scene->enter_callback) scene->enter_callback(manager->context);
}

void scene_exit_current(SceneManager* manager) {
    const Scene* scene = scene_at(manager, top_id(manager));
    if(scene->exit_callback) scene->exit_callback(manager->context);
}

// The event lives on this call's stack, so a handler must not keep the pointer. A scene without an
// event handler counts as not having consumed it.
bool scene_offer(SceneManager* manager, SceneManagerEventType type, uint32_t value) {
    const Scene* scene = scene_at(manager, top_id(manager));
    if(scene->event_callback == nullptr) return false;
    const SceneManagerEvent event = {type, value};
    return scene->event_callback(&event, manager->context);
}

} // namespace

SceneManager* scene_manager_alloc(SceneArray scenes, uint32_t scene_count, void* context) {
    tavo_check(scenes && scene_count > 0);
    void* memory = malloc(sizeof(SceneManager));
    // The vector member needs a real constructor call in the malloc'd block; scene_manager_free
    // mirrors this with an explicit destructor call and free.
    SceneManager* manager = new(memory) SceneManager{scenes, nullptr, scene_count, {}, context};
    manager->scene_data = static_cast<void**>(calloc(scene_count, sizeof(void*)));
    for(uint32_t i = 0; i < scene_count; i++) {
        const size_t size = scenes[i]->data_size;
        manager->scene_data[i] = size ? calloc(1, size) : nullptr;
    }
    return manager;
}

void scene_manager_free(SceneManager* manager) {
    checked(manager);
    // Only the top scene gets its exit handler, and it runs before the data is freed because it
    // may still use it.
    if(!manager->scene_id_stack.empty()) scene_exit_current(manager);
    manager->scene_id_stack.clear();
    for(uint32_t i = 0; i < manager->scene_count; i++) free(manager->scene_data[i]);
    free(manager->scene_data);
    manager->~SceneManager();
    free(manager);
}

void scene_manager_next_scene(SceneManager* manager, uint32_t scene_id) {
    checked(manager);
    tavo_check(scene_id < manager->scene_count);
    if(!manager->scene_id_stack.empty()) scene_exit_current(manager);
    manager->scene_id_stack.push_back(scene_id);
    scene_enter(manager, scene_id);
}

// False means no scene is left to show: either the stack was empty already, or the last scene has
// just been exited and popped.
bool scene_manager_previous_scene(SceneManager* manager) {
    checked(manager);
    if(manager->scene_id_stack.empty()) return false;
    scene_exit_current(manager);
    manager->scene_id_stack.pop_back();
    if(manager->scene_id_stack.empty()) return false;
    scene_enter(manager, top_id(manager));
    return true;
}

bool scene_manager_handle_back_event(SceneManager* manager) {
    checked(manager);
    // The scene may consume Back; otherwise it falls through to leaving the scene.
    if(!manager->scene_id_stack.empty() && scene_offer(manager, SceneManagerEventTypeBack, 0)) return true;
    return scene_manager_previous_scene(manager);
}

bool scene_manager_handle_custom_event(SceneManager* manager, uint32_t custom_event) {
    checked(manager);
    if(manager->scene_id_stack.empty()) return false;
    return scene_offer(manager, SceneManagerEventTypeCustom, custom_event);
}

bool scene_manager_search_and_switch_to_previous_scene(SceneManager* manager, uint32_t scene_id) {
    checked(manager);
    tavo_check(scene_id < manager->scene_count);
    if(manager->scene_id_stack.empty()) return false;
    scene_exit_current(manager);
    // Popped before the search, so the current visit cannot match its own id.
    manager->scene_id_stack.pop_back();
    // The topmost earlier visit; an id that is not there fails the bound check below.
    size_t at = manager->scene_id_stack.size();
    while(at > 0 && manager->scene_id_stack[at - 1] != scene_id) at--;
    stack_at(manager, at - 1);
    // Cuts the found visit too and pushes it again: going to 1 from 0, 1, 2, 1, 3 pops 3, finds
    // the second 1, cuts to 0, 1, 2 and ends as 0, 1, 2, 1.
    manager->scene_id_stack.resize(at - 1);
    manager->scene_id_stack.push_back(scene_id);
    scene_enter(manager, scene_id);
    return true;
}

uint32_t scene_manager_get_current_scene_id(SceneManager* manager) {
    return top_id(checked(manager));
}

const Scene* scene_manager_get_current_scene(SceneManager* manager) {
    checked(manager);
    if(manager->scene_id_stack.empty()) return nullptr;
    return scene_at(manager, top_id(manager));
}

// Null for a scene with data_size 0; fatal while the stack is empty.
void* scene_manager_get_current_scene_data(SceneManager* manager) {
    return checked(manager)->scene_data[top_id(manager)];
}
