#pragma once

// Texts and arrays of the real-time library on the host's allocator; a refused allocation
// throws VEXErrorException 3.

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "DIdavo/VexStdAllocator.h"

namespace lantrel {

using Text = std::basic_string<char, std::char_traits<char>, VexStdAllocator<char>>;
template <class T>
using Array = std::vector<T, VexStdAllocator<T>>;

inline Text MakeText(const VEXAllocator* allocator, std::string_view text = {}) {
    return Text(text, VexStdAllocator<char>(allocator));
}

// Elements never move once added: for values whose copy is deep.
template <class T>
using List = std::deque<T, VexStdAllocator<T>>;

template <class T>
Array<T> MakeArray(const VEXAllocator* allocator) {
    return Array<T>(VexStdAllocator<T>(allocator));
}

template <class T>
List<T> MakeList(const VEXAllocator* allocator) {
    return List<T>(VexStdAllocator<T>(allocator));
}

// The directory and the name, with a slash between them unless the directory is empty or
// already ends with a slash or a backslash.
inline Text AppendPathName(const VEXAllocator* allocator, std::string_view directory, std::string_view name) {
    Text path = MakeText(allocator, directory);
    if (!path.empty() && path.back() != '/' && path.back() != '\\') {
        path += '/';
    }
    path += name;
    return path;
}

}  // namespace lantrel
