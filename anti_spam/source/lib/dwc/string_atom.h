#pragma once

// The two string atoms of the cloud records: the text is any bytes. Binary form: varint length,
// then the bytes.

#include <cstdint>
#include <cstring>

#include "DIdavo/EString.h"
#include "dwc/atom.h"

namespace dwc {

class String : public TEString<char>, public Atom {
public:
    static constexpr const char* kTypeName = "String";
    static constexpr bool kReadable = true;

    explicit String(const VEXAllocator* allocator) : TEString<char>(allocator) {}
    // n < 0: up to the first NUL; throws VEXErrorException when the text cannot be copied.
    String(const VEXAllocator* allocator, const char* text, int64_t n) : TEString<char>(allocator, text, n) {}
    String(const VEXAllocator* allocator, const char* text) : TEString<char>(allocator, text, -1) {}
    explicit String(const ConstTEString<char>& source) : TEString<char>(source) {}
    String(const String& other) = default;
    // Copies the text into this string's own allocator; throws VEXErrorException on failure.
    String& operator=(const String& other) {
        if (this != &other) {
            TEString<char>::AssignOrThrow(other);
            Atom::operator=(other);
        }
        return *this;
    }
    ~String() override = default;

    CodecResult Encode(Writer writer, void* context) const override;
    // Resumable: a declared length is sized at once (its bytes zero until they arrive), and a
    // declared length above kMaxDeclaredStringLength is refused before anything is allocated.
    CodecResult Decode(const uint8_t* bytes, int64_t size) override;
    CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const override;
    virtual CodecResult ReadXml(const char* text, int64_t size, int level, const char* name);
    CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const override;
    const char* TypeName() const override;

    // Copies the text only; throws VEXErrorException on failure.
    void AssignOrThrow(const ConstTEString<char>& source) { TEString<char>::AssignOrThrow(source); }

    // The text, "" when there is none.
    const char* Text() const { return Data() != nullptr ? Data() : ""; }

    // Byte for byte.
    friend bool operator==(const String& a, const String& b) {
        return a.Length() == b.Length() && (a.Length() == 0 || std::memcmp(a.Data(), b.Data(), a.Length()) == 0);
    }
};

class OctetString : public String {
public:
    explicit OctetString(const VEXAllocator* allocator) : String(allocator) {}
    OctetString(const VEXAllocator* allocator, const char* text, int64_t n) : String(allocator, text, n) {}
    explicit OctetString(const ConstTEString<char>& source) : String(source) {}
    OctetString(const OctetString& other) = default;
    OctetString& operator=(const OctetString& other) = default;

    CodecResult WriteXml(Writer writer, void* context, int level, const char* name) const override;
    CodecResult ReadXml(const char* text, int64_t size, int level, const char* name) override;
    // Octet strings have no JSON-like form: the member's value is the word notsupported.
    CodecResult WriteJson(Writer writer, void* context, int level, const char* name) const override;
};

// Each throws VEXErrorException with the code when the copy cannot be allocated.
String StringFromEString(const ConstTEString<char>& source);
// n < 0: up to the first NUL; a null text gives an empty string.
String StringFromBuffer(const VEXAllocator* allocator, const char* text, int64_t n);
String StringFromCString(const VEXAllocator* allocator, const char* text);
OctetString OctetStringFromEString(const ConstTEString<char>& source);
// Copies the text and the other value's decode state.
OctetString OctetStringCopy(const OctetString& other);

}  // namespace dwc
