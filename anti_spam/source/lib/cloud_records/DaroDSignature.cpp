/*
 * Decodes a binary signature into an id and a list of parts. The outer Decode reads the id and the
 * element count, then hands an element the unread tail of the buffer and moves on by the count
 * that element reports. Reads go through a bounds-checked cursor whose first failure sticks, so a
 * decoder can return its status and position as they stand, the position being the bytes consumed.
 */
#include "cloud_records/DaroDSignature.h"

#include "dwc/encoding.h"

namespace dwc {

namespace {

// Reads from a cursor over the whole blob; every step fails once the bytes run out.
struct Cursor {
    const uint8_t* bytes;
    int64_t size;
    int64_t used = 0;
    int32_t status = kCodecDone;

    int64_t left() const { return size - used; }

    bool Varint(uint64_t* value, int max_bytes) {
        if (status != kCodecDone)
            return false;
        if (left() <= 0) {
            status = kCodecInputEnded;
            return false;
        }
        CodecResult r = varint_read(value, bytes + used, left());
        // An encoding longer than the field permits is refused even if its value would fit. The
        // cursor has not moved yet, so a failed varint is not counted as used.
        if (r.status != kCodecDone || r.count > max_bytes) {
            status = r.status != kCodecDone ? r.status : kCodecFailed;
            return false;
        }
        used += r.count;
        return true;
    }

    bool U32(uint32_t* value) {
        uint64_t v = 0;
        if (!Varint(&v, 5))
            return false;
        *value = static_cast<uint32_t>(v);
        return true;
    }

    bool Octets(TEString<char>* out) {
        uint64_t length = 0;
        if (!Varint(&length, 10))
            return false;
        // Compared as unsigned before the cast below, so a huge length cannot turn negative. With
        // 3 bytes left, a length of 5 stops here and the target is not touched.
        if (length > static_cast<uint64_t>(left())) {
            status = kCodecInputEnded;
            return false;
        }
        if (out->Assign(reinterpret_cast<const char*>(bytes + used), static_cast<int64_t>(length)) != 0)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        used += static_cast<int64_t>(length);
        return true;
    }

    // A count of items that take at least one byte each cannot exceed what is left.
    bool Count(uint64_t* count) {
        if (!Varint(count, 10))
            return false;
        if (*count > static_cast<uint64_t>(left())) {
            status = kCodecInputEnded;
            return false;
        }
        return true;
    }
};

}  // namespace

DaroDSignaturePart::DaroDSignaturePart(const VEXAllocator* allocator)
    : Octets(allocator), Shingles(VexStdAllocator<uint32_t>(allocator)) {}

CodecResult DaroDSignaturePart::Decode(const uint8_t* bytes, int64_t size) {
    Cursor in{bytes, size};
    uint64_t alternative = 0;
    uint64_t length = 0;
    if (!in.Varint(&alternative, 10) || !in.Varint(&length, 10))
        return {in.status, in.used};
    selected_ = static_cast<int32_t>(static_cast<uint32_t>(alternative));
    switch (selected_) {
        case kLuaCode:
            in.Octets(&Octets);
            break;
        case kShingles: {
            uint64_t count = 0;
            if (!in.Count(&count))
                break;
            Shingles.reserve(static_cast<size_t>(count));
            for (uint64_t i = 0; i < count; ++i) {
                uint32_t value = 0;
                // The break leaves only the loop; the failure stays in the cursor's status and is
                // returned below, with the values read so far kept.
                if (!in.U32(&value))
                    break;
                Shingles.push_back(value);
            }
            break;
        }
        case kIVHSignature:
            if (in.U32(&IVHType))
                in.Octets(&Octets);
            break;
        default:
            // An alternative of a newer peer: its bytes are skipped.
            if (length > static_cast<uint64_t>(in.left())) {
                in.status = kCodecInputEnded;
            } else {
                in.used += static_cast<int64_t>(length);
            }
            break;
    }
    return {in.status, in.used};
}

DaroDSignature::DaroDSignature(const VEXAllocator* allocator)
    : SignatureElements(VexStdAllocator<DaroDSignaturePart>(allocator)) {}

// With one-byte varints, the bytes 07 01 01 03 02 61 62 give id 7 and one element: alternative 1,
// announced length 3, then two octets. The header uses 2 bytes and the element 5, so the count
// returned is 7.
CodecResult DaroDSignature::Decode(const uint8_t* bytes, int64_t size) {
    if (bytes == nullptr)
        return {kCodecFailed, 0};
    Cursor in{bytes, size};
    SignatureElements.clear();
    uint64_t count = 0;
    if (!in.U32(&SignatureId) || !in.Count(&count))
        return {in.status, in.used};
    const VEXAllocator* allocator = SignatureElements.get_allocator().allocator;
    SignatureElements.reserve(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i) {
        // Added before it is decoded, so after a failure the last element is the partly read one.
        SignatureElements.emplace_back(allocator);
        CodecResult r = SignatureElements.back().Decode(bytes + in.used, in.left());
        in.used += r.count;
        if (r.status != kCodecDone)
            return {r.status, in.used};
    }
    return {kCodecDone, in.used};
}

}  // namespace dwc
