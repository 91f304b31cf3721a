/*
 * Models a plug-in description as choices nested in sequences. The outer sequence mixes library
 * elements with the working folder; a library element is itself a sequence of VexDllInfoItem, each
 * giving one attribute such as a name, the id or a version part. The id is a choice again, where
 * the selected alternative is the information and its value a mere flag. The types set no order
 * and do not demand that an attribute is present or given once, so a reader has to walk the items
 * and check what it found.
 */
#pragma once

// The plug-in information of a base or an update: which engine libraries belong to it, their file
// names, the versions their exports must report, and the folder they lie in. Stored as a
// SequenceOF<VexDllInfoFull>: one p_dllInfo element per library and one p_workingDir element.

#include <cstdint>

#include "dwc/choice.h"
#include "dwc/sequence.h"
#include "dwc/string_atom.h"

namespace dwc {

// The value of a library-id alternative: only the alternative number means anything, so the
// value is 1 once selected and reads back as 0 or 1. Encoded as its one-byte varint.
struct VexDllInfoIdFlag {
    // Starts at 1, so selecting an alternative is enough and nothing has to be assigned
    // afterwards.
    uint8_t value = 1;

    friend bool operator==(const VexDllInfoIdFlag&, const VexDllInfoIdFlag&) = default;
};

// Lets the flag stand as a choice's value, going through the 64-bit varint and number functions
// and reducing what is read to 0 or 1.
template <>
struct Codec<VexDllInfoIdFlag> {
    static constexpr const char* kItemName = "uint8-t";
    static constexpr bool kJsonItemNamed = true;
    static constexpr bool kReadable = true;
    static VexDllInfoIdFlag Make(const VEXAllocator*) { return {}; }
    static CodecResult Encode(const VexDllInfoIdFlag& v, Writer writer, void* context) {
        return varint_write(v.value, writer, context);
    }
    // Accepts a varint of any 64-bit value and reports the bytes it really took: AC 02 (300) gives
    // value 1 and count 2, though encoding the flag again writes the single byte 01.
    static CodecResult Decode(VexDllInfoIdFlag& v, const uint8_t* bytes, int64_t size) {
        uint64_t value = 0;
        CodecResult r = varint_read_value(&value, bytes, size);
        // On incomplete or bad input the flag keeps its former value, and the caller sees the
        // status.
        if (r.status == 0) {
            v.value = value != 0 ? 1 : 0;
        }
        return r;
    }
    static CodecResult WriteXml(const VexDllInfoIdFlag& v, Writer writer, void* context, int level,
                                const char* name) {
        // An element without a name of its own is written under the item name, the same name
        // ReadXml passes on for reading.
        return xml_write_uint64(v.value, writer, context, level, name != nullptr ? name : kItemName);
    }
    static CodecResult WriteJson(const VexDllInfoIdFlag& v, Writer writer, void* context, int level,
                                 const char* name) {
        return json_write_uint64(v.value, writer, context, level, name);
    }
    static CodecResult ReadXml(VexDllInfoIdFlag& v, const char* text, int64_t size, int level,
                               const char* name) {
        // Read into a 64-bit number first, since narrowing straight to the one-byte flag would
        // turn 256 into 0 instead of 1.
        uint64_t value = 0;
        CodecResult r = detail::ReadNumberText(&value, text, size, level, name, kItemName);
        if (r.status == 0) {
            v.value = value != 0 ? 1 : 0;
        }
        return r;
    }
};

// The library id is the alternative number.
class VexDllInfoId
    : public Choice<VexDllInfoId, ChoiceRules{}, Alt<1, "p_filtrationId", VexDllInfoIdFlag>,
                    Alt<2, "p_ivhId", VexDllInfoIdFlag>, Alt<3, "p_pqmId", VexDllInfoIdFlag>,
                    Alt<4, "p_hostlookupId", VexDllInfoIdFlag>, Alt<5, "p_loaderId", VexDllInfoIdFlag>,
                    Alt<8, "p_transcodeId", VexDllInfoIdFlag>, Alt<9, "p_lantrelId", VexDllInfoIdFlag>,
                    Alt<16, "p_engineId", VexDllInfoIdFlag>> {
public:
    static constexpr const char* kTypeName = "VexDllInfoId";
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    // Whether the number is one of the library ids above.
    static bool IsLibraryId(int32_t number) {
        // The list comes from the Alt entries, so a new library id is known here without another
        // change. Needed because decoding a choice accepts numbers it has no alternative for: 6, 7
        // or 10 can be a selector, yet give false here.
        for (int32_t known : kAlternatives) {
            if (known == number) {
                return true;
            }
        }
        return false;
    }
};

// One attribute of one library. The id is a choice inside this choice: p_engineId encodes as 03 03
// 10 01 01, that is alternative 3, three bytes of value, then id 16, length 1 and flag 1.
class VexDllInfoItem
    : public Choice<VexDllInfoItem, ChoiceRules{}, Alt<1, "p_squeezeName", OctetString>,
                    Alt<2, "p_unsqueezeName", OctetString>, Alt<3, "p_libraryId", VexDllInfoId>,
                    Alt<4, "p_loaderMajorVersion", uint32_t>, Alt<5, "p_loaderMinorVersion", uint32_t>,
                    Alt<6, "p_loaderCrFixVersion", uint32_t>, Alt<7, "p_loaderBuildVersion", uint32_t>> {
public:
    static constexpr const char* kTypeName = "VexDllInfoItem";
    enum : int32_t {
        // These constants are passed to Select and compared with Selector, so they must stay equal
        // to the Alt numbers above, which are also the numbers on the wire.
        kSqueezeName = 1,
        kUnsqueezeName = 2,
        kLibraryId = 3,
        kMajor = 4,
        kMinor = 5,
        kCrFix = 6,
        kBuild = 7,
    };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    OctetString* Get_p_squeezeName() const { return Get<1>(); }
    OctetString* Get_p_unsqueezeName() const { return Get<2>(); }
    VexDllInfoId* Get_p_libraryId() const { return Get<3>(); }
    uint32_t* Get_p_loaderMajorVersion() const { return Get<4>(); }
    uint32_t* Get_p_loaderMinorVersion() const { return Get<5>(); }
    uint32_t* Get_p_loaderCrFixVersion() const { return Get<6>(); }
    uint32_t* Get_p_loaderBuildVersion() const { return Get<7>(); }
};

// One element of the stored sequence, either a library with all its attributes or the folder;
// Selector tells which getter returns a value.
class VexDllInfoFull
    : public Choice<VexDllInfoFull, ChoiceRules{}, Alt<1, "p_dllInfo", SequenceOF<VexDllInfoItem>>,
                    Alt<2, "p_workingDir", OctetString>> {
public:
    static constexpr const char* kTypeName = "VexDllInfoFull";
    enum : int32_t {
        kDllInfo = 1,
        kWorkingDir = 2,
    };
    using Choice::Choice;
    const char* TypeName() const override { return kTypeName; }

    SequenceOF<VexDllInfoItem>* Get_p_dllInfo() const { return Get<1>(); }
    OctetString* Get_p_workingDir() const { return Get<2>(); }
};

using VexPluginsInformation = SequenceOF<VexDllInfoFull>;

}  // namespace dwc
