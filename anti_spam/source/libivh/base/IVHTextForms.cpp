/*
 * Turns signature entries into text, reads text back and compares two texts of the same kind.
 * Entries of kinds 12 and 13 are walked record by record and their code bytes spelled by
 * SegmentText, kind 10 is copied as text, and the remaining kinds become lowercase hex. The
 * parsers turn the kind-12 and kind-13 forms back into code bytes, which the kind-12 comparison
 * feeds to tries. Helpers report trouble by throwing; IVHSignature2TXT and CompareIVHSignatures
 * catch it, log it and return -120, while a direct caller of the parsers has to catch it.
 */
#include "IVHTextForms.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "DIdavo/VEXError.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/vex_log.h"
#include "IVHTrieTree.h"

namespace ivh {

namespace {

// The copy includes the terminating zero and comes from the given allocator, which must also free
// it.
char* Copy(const VEXAllocator* allocator, const std::string& text) {
    auto* out = static_cast<char*>(VEXMalloc(allocator, text.size() + 1));
    if (out == nullptr)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

uint32_t ReadU32(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24);
}

// The records of a kind-12 or kind-13 entry, each read only within the entry.
template <class Each>
void ForEachRecord(const IVHSignatureEntry& entry, bool positioned, Each&& each) {
    const uint8_t* at = entry.data;
    uint64_t left = entry.data != nullptr ? entry.length : 0;
    while (left >= 4) {
        const uint32_t n = ReadU32(at);
        // A record is a 4-byte little-endian length n, n code bytes and, when positioned, two
        // 4-byte coordinates: n = 3 then takes 4 + 3 + 8 = 15 bytes. The sum is 64-bit, so a huge
        // n cannot wrap past the check below. Fewer than 4 trailing bytes are ignored.
        const uint64_t record = 4 + uint64_t{n} + (positioned ? 8 : 0);
        if (record > left)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        each(at + 4, n, positioned ? ReadU32(at + 4 + n) : 0, positioned ? ReadU32(at + 8 + n) : 0);
        at += record;
        left -= record;
    }
}

std::string Hex(const uint8_t* bytes, uint64_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(static_cast<size_t>(length) * 2);
    for (uint64_t i = 0; i < length; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

bool IsDigestKind(int kind) {
    return (kind >= 1 && kind <= 4) || (kind >= 7 && kind <= 9) || kind == 11;
}

}  // namespace

std::string SegmentText(const uint8_t* codes, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t code = codes[i];
        if (code >= 0x80) {
            // Codes from 0x80 up are angles in steps of 15 from -180: 0x80 gives A-180, 0x8C gives
            // A0 and 0x98 gives A180. 0xCE (A990) is the highest accepted; 0xCF throws. Codes 0
            // and 4 to 0x7F write nothing, so the text does not show them.
            const int angle = (code - 0x80) * 15 - 180;
            if (angle < -999 || angle > 999)
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            out += "A" + std::to_string(angle);
        } else if (code == 1) {
            out += 'S';
        } else if (code == 2) {
            out += 'E';
        } else if (code == 3) {
            out += 'C';
        }
    }
    return out;
}

std::vector<std::vector<uint8_t>> ParseKind12Text(const char* text) {
    if (text == nullptr || *text == '\0') {
        vex_log_error("%hs exception caught", "valFromString");
        throw VEXErrorException(4);
    }
    std::vector<std::vector<uint8_t>> contours;
    std::vector<uint8_t> contour;
    for (const char* at = text;; ++at) {
        if (*at == ';' || *at == '\0') {
            // Empty contours are dropped: "S;;E;" gives two, and the trailing ';' that
            // IVHSignature2TXT writes adds none.
            if (!contour.empty())
                contours.push_back(std::move(contour));
            contour.clear();
            if (*at == '\0')
                break;
            continue;
        }
        if (*at == 'A') {
            const char* run = at + 1;
            while (*run == '-' || (*run >= '0' && *run <= '9'))
                ++run;
            // Runs longer than any angle are read as far as an int carries; the code saturates.
            const std::string digits(at + 1, run);
            long angle = digits.empty() || digits == "-" ? 0 : std::strtol(digits.c_str(), nullptr, 10);
            // The inverse of SegmentText: A45 becomes (45 + 180) / 15 = 15, stored as 0x8F. The
            // division drops the remainder, so A50 gives 0x8F too, and the clamp keeps the step
            // within the 7 bits below 0x80.
            long step = (angle + 180) / 15;
            step = step < 0 ? 0 : (step > 127 ? 127 : step);
            contour.push_back(static_cast<uint8_t>(0x80 + step));
            // Left on the last character of the run, because the loop's ++at moves on from there;
            // otherwise a ';' or the final zero right after an angle would be jumped over.
            at = run - 1;
        } else {
            // An unknown character still takes a place in the contour, as code 0.
            contour.push_back(*at == 'S' ? 1 : *at == 'E' ? 2 : *at == 'C' ? 3 : 0);
        }
    }
    return contours;
}

std::vector<PositionedContour> ParseKind13Text(const char* text) {
    std::vector<PositionedContour> out;
    if (text == nullptr)
        return out;
    for (const char* open = std::strchr(text, '['); open != nullptr; open = std::strchr(open + 1, '[')) {
        const char* comma = std::strchr(open + 1, ',');
        if (comma == nullptr)
            throw VEXErrorException(VEX_ERROR_INTERNAL);
        const std::string segments(open + 1, comma);
        unsigned x = 0;
        unsigned y = 0;
        // For "[SA90E,10,20]" the segments are SA90E, giving codes 1, 0x92 and 2, and the scan
        // from the comma reads x = 10 and y = 20.
        if (std::sscanf(comma, ",%u,%u]", &x, &y) != 2)
            throw VEXErrorException(VEX_ERROR_INTERNAL);
        PositionedContour contour{{}, x, y};
        // ParseKind12Text throws on empty text, so a contour without segments skips it and is kept
        // with no codes.
        if (!segments.empty()) {
            auto contours = ParseKind12Text(segments.c_str());
            if (!contours.empty())
                contour.codes = std::move(contours.front());
        }
        out.push_back(std::move(contour));
        open = comma;
    }
    return out;
}

int IVHSignature2TXT(const VEXAllocator* allocator, const IVHSignatureEntry* entry, char** text) {
    if (entry == nullptr || text == nullptr || allocator == nullptr)
        return -1;
    try {
        std::string out;
        if (entry->kind == 12) {
            ForEachRecord(*entry, false, [&](const uint8_t* codes, uint32_t n, uint32_t, uint32_t) {
                out += SegmentText(codes, n) + ";";
            });
        } else if (entry->kind == 13) {
            ForEachRecord(*entry, true, [&](const uint8_t* codes, uint32_t n, uint32_t x, uint32_t y) {
                out += "[" + SegmentText(codes, n) + "," + std::to_string(x) + "," + std::to_string(y) + "]";
            });
        } else if (entry->kind == 10) {
            // The recogniser's kind-10 data is text, but an entry made from a rule's text need not
            // end with a zero: read at most its length.
            const auto* bytes = reinterpret_cast<const char*>(entry->data);
            const size_t length = bytes != nullptr ? strnlen(bytes, static_cast<size_t>(entry->length)) : 0;
            out.assign(bytes != nullptr ? bytes : "", length);
        } else {
            out = Hex(entry->data, entry->data != nullptr ? entry->length : 0);
        }
        *text = Copy(allocator, out);
        return 0;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs. Exception caught:%hs(%d)", "IVHSignature2TXT", vex_error_name(static_cast<int>(e.code)),
                      static_cast<int>(e.code));
    } catch (const std::exception& e) {
        vex_log_error("%hs. Exception caught:%hs", "IVHSignature2TXT", e.what());
    }
    return -120;
}

int CompareIVHSignatures(const char* first, const char* second, int kind, int* result) {
    if (first == nullptr || second == nullptr || result == nullptr)
        return -1;
    const char* name = "CompareIVHSignatures";
    try {
        // 32 characters are the hex text of a 16-byte digest. The comparison is case-sensitive and
        // ignores whatever follows them.
        if (IsDigestKind(kind)) {
            // The end of only one text within the 32 digits is a difference.
            *result = std::strncmp(first, second, 32) == 0 ? 0 : -1;
            return 0;
        }
        if (kind == 10) {
            name = "CompareKind10Texts";
            IVHTrieTree<char> trie(vex_default_allocator(), 0x5b0019, false);
            trie.SetTolerances(15, 15);
            if (trie.Insert(SearchEntry{first, std::strlen(first)}) < 0)
                throw VEXErrorException(VEX_ERROR_INTERNAL);
            *result = trie.Search(SearchEntry{second, std::strlen(second)}) != -1 ? 0 : -1;
            return 0;
        }
        if (kind == 12) {
            name = "CompareKind12Texts";
            IVHTrieTree<ZAR::segment_info> contours(vex_default_allocator(), 0x5b0021, false);
            contours.SetTolerances(0, 0);
            // Both texts share one contour trie, and the lookup before the insert lets a repeated
            // contour take the number already given. Each text thus becomes a list of numbers, and
            // the second trie compares those lists, with tolerances of 15 where the contours had
            // 0.
            auto numbers = [&](const char* text) {
                std::vector<int32_t> out;
                for (const auto& codes : ParseKind12Text(text)) {
                    const SearchEntry key{codes.data(), codes.size()};
                    int32_t number = contours.Search(key);
                    if (number == -1)
                        number = contours.Insert(key);
                    if (number == -1)
                        throw VEXErrorException(VEX_ERROR_INTERNAL);
                    out.push_back(number);
                }
                return out;
            };
            const std::vector<int32_t> one = numbers(first);
            const std::vector<int32_t> two = numbers(second);
            IVHTrieTree<int> sequences(vex_default_allocator(), 0x5b0020, false);
            sequences.SetTolerances(15, 15);
            if (sequences.Insert(SearchEntry{one.data(), one.size() * sizeof(int32_t)}) < 0)
                throw VEXErrorException(VEX_ERROR_INTERNAL);
            *result = sequences.Search(SearchEntry{two.data(), two.size() * sizeof(int32_t)});
            return 0;
        }
        // For these kinds *result keeps the caller's value, so a return of 0 alone does not mean
        // that a comparison took place.
        vex_log_info("Comparison signatures of this type is not supported");
        return 0;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs. Exception caught:%hs(%d)", name, vex_error_name(static_cast<int>(e.code)), static_cast<int>(e.code));
    } catch (const std::exception& e) {
        vex_log_error("%hs. Exception caught:%hs", name, e.what());
    }
    return -120;
}

int MakeIVHSignatureFromString(const VEXAllocator* allocator, const char* text, int kind, IVHSignatureEntry* entry) {
    if (entry == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    *entry = IVHSignatureEntry{};
    // The entry is already cleared, so a failure from here on leaves it empty, with nothing to
    // free.
    if (allocator == nullptr || text == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    if (kind == 12 || kind == 13) {
        vex_log_error("%hs: conversion of signature of this type(%d) is not supported yet",
                      "MakeIVHSignatureFromString", kind);
        return 37;
    }
    const size_t length = std::strlen(text);
    // One byte per character plus one exceeds what hex pairs need and keeps the request above zero
    // for empty text. On success the entry holds this buffer, and the caller has to free it with
    // the same allocator.
    auto* bytes = static_cast<uint8_t*>(VEXCalloc(allocator, length + 1));
    if (bytes == nullptr)
        return VEX_ERROR_NO_MEMORY;
    const size_t count = hex_to_bytes(bytes, text);
    *entry = IVHSignatureEntry{bytes, count, static_cast<uint32_t>(kind), 0};
    return VEX_OK;
}

}  // namespace ivh
