// libFuzzer target: a Lottie document from the card through the checks the picture makes
// before rlottie sees it, then slot data applied to it and the result printed, as an override
// does. The input is the document, a NUL byte, and the slot data.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lottie_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* split = static_cast<const char*>(memchr(text, '\0', size));
    const size_t doc_size = split ? size_t(split - text) : size;
    lottie_doc::Info info;
    cJSON* doc = lottie_doc::parse(text, doc_size, &info);
    if(!doc) return 0;
    if(info.width == 0 || info.height == 0 || !(info.frames >= 1) || !(info.frame_rate > 0)) abort();
    if(split) {
        const std::string slot(split + 1, size - doc_size - 1);
        cJSON* changed = lottie_doc::apply_slots(doc, slot.c_str());
        if(changed) {
            char* printed = cJSON_PrintUnformatted(changed);
            lottie_doc::Info again;
            cJSON* reparsed = printed ? lottie_doc::parse(printed, strlen(printed), &again) : nullptr;
            // A slot rewrites tagged properties only, never the animation's own numbers.
            if(printed && (!reparsed || again.width != info.width || again.frames != info.frames)) abort();
            cJSON_Delete(reparsed);
            free(printed);
            cJSON_Delete(changed);
        }
    }
    cJSON_Delete(doc);
    return 0;
}
