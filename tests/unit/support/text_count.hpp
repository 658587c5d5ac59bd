// How often a text holds a part (overlapping finds count), for tests reading captured output.
#pragma once

#include <cstddef>
#include <string>

namespace testtext {

inline size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for(size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
    return found;
}

}  // namespace testtext
