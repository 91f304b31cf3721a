/*
 * Renders a found signature of kind 10, 12 or 13 as text. The found data carries record numbers,
 * not the signature itself, so PrintIvhDescription looks each number up in the description
 * section. The RenderKind function for the kind gathers the record's bytes, taking names from the
 * names section for kinds 12 and 13, and Render has the library turn them into text. A number or
 * count that runs past a section's end gives VEX_ERROR_IVH.
 */
#include <cstdio>
#include <cstring>

#include "DIdavo/EString.h"
#include "DIdavo/VEXError.h"
#include "IVHCheckContext.h"
#include "IVHDescription.h"

using ivh_description::SectionReader;

namespace {

// Appends name `number` with its length word.
bool AppendName(const SectionReader& names, uint32_t number, wobl::array<uint8_t>& out) {
    uint64_t at = 0;
    if (!names.FindRecord(number, 1, &at)) return false;
    // Taken before the length word is read, so that word is copied too: a 5-byte name adds 4 + 5 =
    // 9 bytes.
    const uint64_t start = at;
    uint32_t length = 0;
    if (!names.ReadU32(&at, &length) || !names.Skip(&at, length, 1)) return false;
    return out.Append(names.At(start), static_cast<int64_t>(at - start)) == VEX_OK;
}

int Render(IVHLibraryInterface* library, const VEXAllocator* allocator, const wobl::array<uint8_t>& bytes,
           TEString<char>& text) {
    char* rendered = nullptr;
    if (library->IVHSignature2TXT(allocator, bytes.data(), static_cast<uint64_t>(bytes.size()), &rendered) != 0)
        return VEX_ERROR_IVH;
    // Appending lets kind 13 build several pieces in one text. The code is held in rc so the
    // library's string is freed even when the append fails.
    const int rc = text.Append(rendered != nullptr ? rendered : "", -1);
    VEXFree(allocator, rendered);
    return rc;
}

int RenderKind10(IVHLibraryInterface* library, const VEXAllocator* allocator, const SectionReader& records,
                 uint32_t number, TEString<char>& text) {
    uint64_t at = 0;
    uint32_t count = 0;
    if (!records.FindRecord(number, 0, &at) || !records.ReadU32(&at, &count)) return VEX_ERROR_IVH;
    const uint64_t start = at;
    // The count is in half bytes, rounded up: 5 gives (5 + 1) / 2 = 3 bytes. Widening to 64 bits
    // first keeps 0xFFFFFFFF from wrapping to 0. The count word itself is not passed on.
    if (!records.Skip(&at, (uint64_t{count} + 1) / 2, 1)) return VEX_ERROR_IVH;
    wobl::array<uint8_t> bytes(allocator);
    if (bytes.Append(records.At(start), static_cast<int64_t>(at - start)) != VEX_OK) return VEX_ERROR_NO_MEMORY;
    return Render(library, allocator, bytes, text);
}

int RenderKind12(IVHLibraryInterface* library, const VEXAllocator* allocator, const SectionReader& records,
                 const SectionReader& names, uint32_t number, TEString<char>& text) {
    uint64_t at = 0;
    uint32_t count = 0;
    if (!records.FindRecord(number, 4, &at) || !records.ReadU32(&at, &count)) return VEX_ERROR_IVH;
    wobl::array<uint8_t> bytes(allocator);
    // The count is not checked beforehand; one that is too large ends at the first failed read.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = 0;
        if (!records.ReadU32(&at, &name) || !AppendName(names, name, bytes)) return VEX_ERROR_IVH;
    }
    return Render(library, allocator, bytes, text);
}

int RenderKind13(IVHLibraryInterface* library, const VEXAllocator* allocator, const SectionReader& records,
                 const SectionReader& names, uint32_t number, TEString<char>& text) {
    uint64_t at = 0;
    uint32_t count = 0;
    if (!records.FindRecord(number, 12, &at) || !records.ReadU32(&at, &count)) return VEX_ERROR_IVH;
    wobl::array<uint8_t> bytes(allocator);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t a = 0, b = 0, name = 0;
        if (!records.ReadU32(&at, &a) || !records.ReadU32(&at, &b) || !records.ReadU32(&at, &name) ||
            !AppendName(names, name, bytes))
            return VEX_ERROR_IVH;
        // The record stores the name number last, but the library gets the name first: length
        // word, name, a, b, so 17 bytes for a 5-byte name.
        if (bytes.Append(reinterpret_cast<const uint8_t*>(&a), 4) != VEX_OK ||
            bytes.Append(reinterpret_cast<const uint8_t*>(&b), 4) != VEX_OK)
            return VEX_ERROR_NO_MEMORY;
    }
    return Render(library, allocator, bytes, text);
}

int FirstWord(const IVHFoundSignature& found, uint32_t* word) {
    if (found.data == nullptr || found.length < 4) return VEX_ERROR_IVH;
    std::memcpy(word, found.data, 4);
    return VEX_OK;
}

}  // namespace

int PrintIvhDescription(IVHLibraryInterface* library, const VEXAllocator* allocator, int kind, const uint8_t* records,
                        uint64_t records_size, const uint8_t* names, uint64_t names_size,
                        const IVHFoundSignature& found, char** text) {
    *text = nullptr;
    const SectionReader record_section(records, records_size);
    const SectionReader name_section(names, names_size);
    TEString<char> rendered(allocator);
    int rc = VEX_OK;
    if (kind == 10 || kind == 12) {
        uint32_t number = 0;
        rc = FirstWord(found, &number);
        if (rc == VEX_OK)
            rc = kind == 10 ? RenderKind10(library, allocator, record_section, number, rendered)
                            : RenderKind12(library, allocator, record_section, name_section, number, rendered);
    } else if (kind == 13) {
        // Each pair is a record number and a signed value. A length of 20 gives 2 pairs and the
        // last 4 bytes are ignored; with no full pair the result is an empty string, not an error.
        const uint32_t pairs = found.data != nullptr ? found.length / 8 : 0;
        for (uint32_t i = 0; i < pairs && rc == VEX_OK; ++i) {
            uint32_t number = 0;
            int32_t value = 0;
            std::memcpy(&number, found.data + 8 * i, 4);
            std::memcpy(&value, found.data + 8 * i + 4, 4);
            // The longest tail, ",-2147483648}", takes 14 bytes with its terminator.
            char tail[24];
            std::snprintf(tail, sizeof(tail), ",%d}", value);
            rc = rendered.Append("{", 1);
            if (rc == VEX_OK) rc = RenderKind13(library, allocator, record_section, name_section, number, rendered);
            if (rc == VEX_OK) rc = rendered.Append(tail, -1);
        }
    } else {
        return VEX_ERROR_IVH;
    }
    // Text from pairs rendered before a failure is dropped, and the caller's pointer stays null.
    if (rc != VEX_OK) return rc;
    *text = VEXStrdup(allocator, rendered.Data() != nullptr ? rendered.Data() : "");
    return *text != nullptr ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

