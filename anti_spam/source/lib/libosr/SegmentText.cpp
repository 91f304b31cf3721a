/*
 * Converts contour sequences between a text of letters, arrays of segments and packed byte
 * records. TextToSequence parses with valFromString and then packs; SequenceToText unpacks with
 * valFromBuf and writes each contour through SegmentsToText. The two parsers throw inside and
 * catch everything themselves, so a bad input reaches their callers as a return code. The forms
 * are not fully equivalent: segments of other kinds have no letter, and empty contours are skipped
 * when a text is read.
 */
#include "SegmentText.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <exception>

#include "DIdavo/vex_log.h"
#include "ZarCodes.h"

namespace ZAR {

namespace {

// The longest run of digits and minus signs after "A": more than any code's angle needs.
constexpr int kMaxAngleRun = 4;

void Check(int code) {
    if (code != VEX_OK) {
        throw VEXErrorException(code);
    }
}

}  // namespace

int SegmentsToText(const VEXAllocator*, const Segments& segments, Text* text) {
    // A single A-999 is five characters and just fits; two in a row need ten where nine are
    // allowed, and fail.
    const int64_t room = 4 * segments.size() + 1;
    text->Clear();
    // No terminator is written below: the text relies on the resize after Clear for the zeros past
    // the last letter.
    if (text->Resize(room + 1) != VEX_OK) {
        return kZarNoMemory;
    }
    char* out = text->data();
    int64_t used = 0;
    for (const segment_info& segment : segments) {
        char letters[16] = {0};
        int result = kZarOk;
        switch (segment.kind) {
            case kSegmentStraight:
                letters[0] = 'S';
                break;
            case kSegmentCorner:
                if (segment.angle < -999 || segment.angle > 999) {
                    // The word is still copied to the text, if it fits, before the error is
                    // returned.
                    memcpy(letters, "ERROR", 5);
                    result = kZarInvalidData;
                } else {
                    snprintf(letters, sizeof(letters), "A%i", static_cast<int>(segment.angle));
                }
                break;
            case kSegmentArc:
                letters[0] = 'E';
                break;
            case kSegmentArcReverse:
                letters[0] = 'C';
                break;
            default:
                break;
        }
        const int64_t length = static_cast<int64_t>(strlen(letters));
        if (used + length > room) {
            return kZarInvalidData;
        }
        memcpy(out + used, letters, static_cast<size_t>(length));
        used += length;
        if (result != kZarOk) {
            return result;
        }
    }
    return kZarOk;
}

int valFromString(const VEXAllocator* allocator, const char* text, SegmentContours* contours) {
    try {
        if (text == nullptr || *text == 0) {
            throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
        }
        const char* at = text;
        while (*at != 0) {
            const char* end = strchr(at, ';');
            if (end == nullptr) {
                end = at + strlen(at);
            }
            // Empty pieces are skipped, so "S;;E" gives two contours, and the last piece needs no
            // closing semicolon.
            if (end > at) {
                Segments& contour = contours->EmplaceBack(allocator);
                for (const char* c = at; c < end; ++c) {
                    segment_info segment;
                    switch (*c) {
                        case 'A': {
                            char run[kMaxAngleRun + 1] = {0};
                            int length = 0;
                            // Leaves c on the last character of the run, so the loop's own step
                            // moves on to the next segment. A1000 is accepted here, although
                            // SegmentsToText refuses that angle.
                            while (c + 1 < end && ((c[1] >= '0' && c[1] <= '9') || c[1] == '-')) {
                                if (length == kMaxAngleRun) {
                                    throw VEXErrorException(VEX_ERROR_INVALID_DATA);
                                }
                                run[length++] = *++c;
                            }
                            segment.kind = kSegmentCorner;
                            // A bare A gives 0, and a minus inside the run ends the number: 9-9
                            // gives 9.
                            segment.angle = static_cast<int32_t>(strtol(run, nullptr, 10));
                            break;
                        }
                        case 'C':
                            segment.kind = kSegmentArcReverse;
                            break;
                        case 'E':
                            segment.kind = kSegmentArc;
                            break;
                        case 'S':
                            segment.kind = kSegmentStraight;
                            break;
                        default:
                            // An unknown character takes a place in the contour as a segment and
                            // does not fail the text.
                            segment.kind = kSegmentOther;
                            break;
                    }
                    contour.PushBack(segment);
                }
            }
            at = *end == ';' ? end + 1 : end;
        }
        return kZarOk;
    } catch (...) {
        vex_log_error("%hs exception caught", "valFromString");
        return kZarNoMemory;
    }
}

int valFromBuf(const VEXAllocator* allocator, const uint8_t* data, uint64_t length, SegmentContours* contours) {
    try {
        contours->Clear();
        uint64_t at = 0;
        while (at < length) {
            // Written as a subtraction because at is below length here and the difference cannot
            // wrap. Null data is an error only when length is not zero.
            if (data == nullptr || length - at < 4) {
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            }
            const uint64_t n = uint64_t{data[at]} | uint64_t{data[at + 1]} << 8 | uint64_t{data[at + 2]} << 16 |
                               uint64_t{data[at + 3]} << 24;
            at += 4;
            // A segment takes one byte, so a count above the bytes left is refused before Reserve,
            // and the count cannot ask for more segments than the input holds.
            if (n > length - at) {
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            }
            Segments contour(allocator);
            Check(contour.Reserve(static_cast<int64_t>(n)));
            for (uint64_t i = 0; i < n; ++i) {
                contour.PushBack(segment_info::Decode(data[at + i]));
            }
            at += n;
            contours->PushBack(contour);
        }
        return kZarOk;
    } catch (...) {
        vex_log_error("%hs exception caught", "valFromBuf");
        return kZarNoMemory;
    }
}

int TextToSequence(const VEXAllocator* allocator, const char* text, Bytes* bytes) {
    SegmentContours contours(allocator);
    if (const int code = valFromString(allocator, text, &contours); code != kZarOk) {
        return code;
    }
    // The full size is worked out first because the writes below have no bounds check: S;SE takes
    // 4 + 1 and 4 + 2, together 11 bytes.
    int64_t total = 0;
    for (const Segments& contour : contours) {
        total += 4 + contour.size();
    }
    bytes->Clear();
    if (bytes->Resize(total) != VEX_OK) {
        return kZarNoMemory;
    }
    uint8_t* out = bytes->data();
    for (const Segments& contour : contours) {
        const uint32_t n = static_cast<uint32_t>(contour.size());
        // Low byte first, the order in which valFromBuf puts the count together.
        for (int shift = 0; shift < 32; shift += 8) {
            *out++ = static_cast<uint8_t>(n >> shift);
        }
        for (const segment_info& segment : contour) {
            *out++ = segment.Encode();
        }
    }
    return kZarOk;
}

int SequenceToText(const VEXAllocator* allocator, const uint8_t* data, uint64_t length, Text* text) {
    SegmentContours contours(allocator);
    if (const int code = valFromBuf(allocator, data, length, &contours); code != kZarOk) {
        return code;
    }
    text->Clear();
    Text piece(allocator);
    for (const Segments& contour : contours) {
        if (const int code = SegmentsToText(allocator, contour, &piece); code != kZarOk) {
            return code;
        }
        // The array is longer than its letters, so strlen and not its size tells how much to
        // append.
        if (text->Append(piece.data(), static_cast<int64_t>(strlen(piece.data()))) != VEX_OK ||
            text->Append(';') != VEX_OK) {
            return kZarNoMemory;
        }
    }
    // The terminator is an element too, so the size is one more than the string length. A sequence
    // without contours gives the terminator alone.
    if (text->Append('\0') != VEX_OK) {
        return kZarNoMemory;
    }
    return kZarOk;
}

}  // namespace ZAR
