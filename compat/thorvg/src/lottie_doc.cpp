#include "lottie_doc.h"

#include <cjson/cJSON.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace lottie_doc {
namespace {

// Deepest nesting of objects and arrays, counted before cJSON parses recursively; strings and
// their escapes are skipped. Stops counting past the limit.
bool nesting_within(const char* text, size_t size, int limit) {
    int depth = 0;
    bool in_string = false;
    for(size_t i = 0; i < size; i++) {
        const char c = text[i];
        if(in_string) {
            if(c == '\\')
                i++;
            else if(c == '"')
                in_string = false;
        } else if(c == '"') {
            in_string = true;
        } else if(c == '{' || c == '[') {
            if(++depth > limit) return false;
        } else if(c == '}' || c == ']') {
            depth--;
        }
    }
    return true;
}

bool number_in(const cJSON* doc, const char* key, double low, double high, double* out) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(doc, key);
    if(!cJSON_IsNumber(item) || !std::isfinite(item->valuedouble)) return false;
    *out = item->valuedouble;
    return *out >= low && *out <= high;
}

bool check(const cJSON* doc, Info* info) {
    double w, h, fr, ip, op;
    if(!cJSON_IsObject(doc) || !number_in(doc, "w", 1, max_side, &w) || !number_in(doc, "h", 1, max_side, &h) ||
       !number_in(doc, "fr", min_frame_rate, max_frame_rate, &fr) ||
       !number_in(doc, "ip", -max_frames, max_frames, &ip) ||
       !number_in(doc, "op", ip + 1, ip + max_frames, &op) ||
       !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(doc, "layers")))
        return false;
    if(w != std::floor(w) || h != std::floor(h)) return false;
    *info = Info{(uint32_t)w, (uint32_t)h, (float)(op - ip), (float)fr};
    return true;
}

// The budget's counts, saturating: once one passes its limit the walk stops.
struct Cost {
    uint64_t layers = 0;
    uint64_t shapes = 0;
    const char* refusal = nullptr;

    bool over() {
        if(!refusal && layers > max_layers) refusal = "too many layers";
        if(!refusal && shapes > max_shapes) refusal = "too many shapes";
        return refusal != nullptr;
    }
};

// The largest copy count a repeater's "c" property can take: its static value or any keyframe's.
double repeater_copies(const cJSON* repeater) {
    const cJSON* copies = cJSON_GetObjectItemCaseSensitive(repeater, "c");
    const cJSON* k = cJSON_GetObjectItemCaseSensitive(copies, "k");
    double most = 1;
    auto take = [&most](const cJSON* value) {
        if(cJSON_IsArray(value)) value = value->child;
        if(cJSON_IsNumber(value)) most = std::isfinite(value->valuedouble) ? std::max(most, value->valuedouble) : HUGE_VAL;
    };
    if(cJSON_IsArray(k) && cJSON_IsObject(k->child)) {
        for(const cJSON* key = k->child; key; key = key->next) {
            take(cJSON_GetObjectItemCaseSensitive(key, "s"));
            take(cJSON_GetObjectItemCaseSensitive(key, "e"));
        }
    } else {
        take(k);
    }
    return most;
}

bool is_type(const cJSON* item, const char* type) {
    const cJSON* ty = cJSON_GetObjectItemCaseSensitive(item, "ty");
    return cJSON_IsString(ty) && std::strcmp(ty->valuestring, type) == 0;
}

// Shapes of one list ("shapes" or a group's "it"), `times` over: a repeater repeats what its
// list holds (rlottie copies the items before it; counting all of them is the safe side). The
// depth check bounds the recursion.
void count_shapes(const cJSON* list, uint64_t times, Cost& cost) {
    if(!cJSON_IsArray(list)) return;
    for(const cJSON* item = list->child; item; item = item->next) {
        if(!is_type(item, "rp")) continue;
        const double copies = repeater_copies(item);
        if(!(copies <= max_repeater_copies)) {
            cost.refusal = "too many repeater copies";
            return;
        }
        times *= uint64_t(std::max(copies, 1.0));
        if(times > max_shapes) {
            cost.refusal = "too many shapes";
            return;
        }
    }
    for(const cJSON* item = list->child; item && !cost.over(); item = item->next) {
        cost.shapes += times;
        if(is_type(item, "gr")) count_shapes(cJSON_GetObjectItemCaseSensitive(item, "it"), times, cost);
    }
}

const cJSON* precomp_layers(const cJSON* doc, const cJSON* layer) {
    const cJSON* ref = cJSON_GetObjectItemCaseSensitive(layer, "refId");
    const cJSON* assets = cJSON_GetObjectItemCaseSensitive(doc, "assets");
    if(!cJSON_IsString(ref) || !cJSON_IsArray(assets)) return nullptr;
    for(const cJSON* asset = assets->child; asset; asset = asset->next) {
        const cJSON* id = cJSON_GetObjectItemCaseSensitive(asset, "id");
        if(cJSON_IsString(id) && std::strcmp(id->valuestring, ref->valuestring) == 0)
            return cJSON_GetObjectItemCaseSensitive(asset, "layers");
    }
    return nullptr;
}

// Every layer of `layers` and what it shows: its shapes and masks, or a precomposition's layers
// again (a precomposition that shows itself passes the nesting limit).
void count_layers(const cJSON* doc, const cJSON* layers, int nesting, Cost& cost) {
    if(!cJSON_IsArray(layers)) return;
    if(nesting > max_precomp_nesting) {
        cost.refusal = "precompositions nested too deep";
        return;
    }
    for(const cJSON* layer = layers->child; layer && !cost.over(); layer = layer->next) {
        cost.layers++;
        const cJSON* masks = cJSON_GetObjectItemCaseSensitive(layer, "masksProperties");
        cost.shapes += uint64_t(cJSON_GetArraySize(masks));
        count_shapes(cJSON_GetObjectItemCaseSensitive(layer, "shapes"), 1, cost);
        if(const cJSON* inner = precomp_layers(doc, layer)) count_layers(doc, inner, nesting + 1, cost);
    }
}

bool tagged(const cJSON* item, const char* sid) {
    const cJSON* tag = cJSON_GetObjectItemCaseSensitive(item, "sid");
    return cJSON_IsObject(item) && cJSON_IsString(tag) && std::strcmp(tag->valuestring, sid) == 0;
}

// Replaces every object below `node` kept under `key` and tagged `sid` with a copy of `value`
// that keeps the tag; returns how many, or -1 when memory ran out. The document was checked
// for depth, so the recursion is bounded.
int replace_tagged(cJSON* node, const char* sid, const char* key, const cJSON* value) {
    int count = 0;
    for(cJSON* child = node->child; child;) {
        cJSON* next = child->next;
        if(child->string && std::strcmp(child->string, key) == 0 && tagged(child, sid)) {
            cJSON* copy = cJSON_Duplicate(value, true);
            cJSON* tag = copy ? cJSON_CreateString(sid) : nullptr;
            if(!tag) {
                cJSON_Delete(copy);
                return -1;
            }
            cJSON_DeleteItemFromObjectCaseSensitive(copy, "sid");
            cJSON_AddItemToObject(copy, "sid", tag);
            cJSON_ReplaceItemViaPointer(node, child, copy);
            count++;
        } else if(cJSON_IsObject(child) || cJSON_IsArray(child)) {
            const int below = replace_tagged(child, sid, key, value);
            if(below < 0) return -1;
            count += below;
        }
        child = next;
    }
    return count;
}

// Every slot names at least one property it replaces; false leaves `doc` partly rewritten.
bool apply_all(cJSON* doc, const cJSON* slots) {
    if(!cJSON_IsObject(slots) || !slots->child) return false;
    for(const cJSON* slot = slots->child; slot; slot = slot->next) {
        if(!cJSON_IsObject(slot) || !slot->child) return false;
        for(const cJSON* property = slot->child; property; property = property->next) {
            if(!cJSON_IsObject(property) || replace_tagged(doc, slot->string, property->string, property) <= 0)
                return false;
        }
    }
    return true;
}

// rlottie would decode an image asset at whatever size its data claims, or read it from the
// host's own files.
bool has_image_asset(const cJSON* doc) {
    const cJSON* assets = cJSON_GetObjectItemCaseSensitive(doc, "assets");
    if(!cJSON_IsArray(assets)) return false;
    for(const cJSON* asset = assets->child; asset; asset = asset->next) {
        if(cJSON_GetObjectItemCaseSensitive(asset, "p")) return true;
    }
    return false;
}

}  // namespace

const char* over_budget(const cJSON* doc) {
    if(has_image_asset(doc)) return "image assets are not supported";
    Cost cost;
    count_layers(doc, cJSON_GetObjectItemCaseSensitive(doc, "layers"), 0, cost);
    cost.over();
    return cost.refusal;
}

cJSON* parse(const char* text, size_t size, Info* info, const char** refusal) {
    if(!text || size == 0 || size > max_file_size || !nesting_within(text, size, max_depth)) return nullptr;
    cJSON* doc = cJSON_ParseWithLength(text, size);
    if(!doc) return nullptr;
    const char* why = check(doc, info) ? over_budget(doc) : "not a Lottie animation within its limits";
    if(why) {
        if(refusal) *refusal = why;
        cJSON_Delete(doc);
        return nullptr;
    }
    return doc;
}

cJSON* apply_slots(const cJSON* doc, const char* slot) {
    const size_t size = slot ? strnlen(slot, max_slot_size + 1) : 0;
    if(!doc || size == 0 || size > max_slot_size || !nesting_within(slot, size, max_depth)) return nullptr;
    cJSON* slots = cJSON_ParseWithLength(slot, size);
    cJSON* copy = slots ? cJSON_Duplicate(doc, true) : nullptr;
    const bool applied = copy && apply_all(copy, slots) && !over_budget(copy);
    cJSON_Delete(slots);
    if(!applied) {
        cJSON_Delete(copy);
        return nullptr;
    }
    return copy;
}

}  // namespace lottie_doc
