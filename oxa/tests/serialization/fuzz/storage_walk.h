#pragma once

// Walks a storage tree through its interface alone, reading every value as every tag, so that a
// fuzz target exercises each read path of whatever the parser built.

#include <cstdint>

#include "oxa/serialization/storage.h"

namespace storage_fuzz {

inline void ReadAsEveryTag(oxa::IStorage* node, const char* name, uint32_t index) {
    static const uint32_t kTags[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 15, 16, 0x1007};
    for (uint32_t tag : kTags) {
        oxa::Value value;
        uint8_t bytes[16];
        if (tag == oxa::value_type::Bytes) {
            oxa::AssignBytes(value, bytes, bytes + sizeof bytes);
        } else if (tag) {
            oxa::CreateEmptyValue(tag, value);
        }
        if (name) {
            node->ReadValue(name, &value, nullptr);
        } else {
            node->ReadValueByIndex(index, &value, nullptr);
        }
    }
}

inline void Walk(oxa::IStorage* node, int depth) {
    char name[64];
    uint32_t length = sizeof name;
    node->GetName(name, &length);
    uint32_t values = 0;
    if (node->GetValueCount(&values) >= 0) {
        for (uint32_t i = 0; i < values && i < 64; ++i) {
            length = sizeof name;
            if (node->GetValueName(i, name, &length) == 0) ReadAsEveryTag(node, name, i);
            ReadAsEveryTag(node, nullptr, i);
        }
    }
    ReadAsEveryTag(node, "", 0);
    uint32_t nodes = 0;
    if (depth > 2000 || node->GetNodeCount(&nodes) < 0) return;
    for (uint32_t i = 0; i < nodes && i < 256; ++i) {
        oxa::RefPtr<oxa::IStorage> child;
        if (node->OpenNodeByIndex(i, child.Out()) == 0) Walk(child.get(), depth + 1);
    }
}

}  // namespace storage_fuzz
