#pragma once

// The code-point URL normaliser: UTF-8 or UTF-16 in, one UrlStorage per call, the technical form
// (ASCII, escaped) or the user-friendly form (raw UTF-8 or UTF-16) out.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "urlnorm.h"

namespace netweave::url {

// 0, InvalidArgument for malformed input (nothing written) or OutOfMemory. The buffer is resized
// to index plus the decoded count.
oxa::result_t DecodeUtf8ToCodePoints(const uint8_t* first, const uint8_t* last, CodePointBuffer& out, size_t index);
// An odd byte count loses its last byte; a lone low surrogate stands for itself.
oxa::result_t DecodeUtf16ToCodePoints(const uint8_t* first, const uint8_t* last, CodePointBuffer& out,
                                      size_t index);

// The inet_aton grammar over code points.
bool ParseIpv4Number(Span text, uint32_t& address);
void AppendDottedIpv4Narrow(uint32_t address, oxa::string_t& out);
void AppendDottedIpv4Wide(uint32_t address, oxa::u16string_t& out);

void WriteTechnicalNarrow(const UrlStorage& storage, oxa::string_t& out);
void WriteUserFriendlyNarrow(const UrlStorage& storage, oxa::string_t& out);
void WriteUserFriendlyWide(const UrlStorage& storage, oxa::u16string_t& out);

// Traces through the locator's tracer; the locator is borrowed and may be null (nothing traced).
class UrlNormalizer {
public:
    explicit UrlNormalizer(oxa::IServiceLocator* locator) : locator_(locator) {}

    // Form 0 writes the technical form, any other the user-friendly form as UTF-8.
    oxa::result_t Normalize8(Span input, oxa::string_t& out, int form, NormalizeFlags flags);
    oxa::result_t Normalize16(Span input, oxa::u16string_t& out, int form, NormalizeFlags flags);

private:
    template <typename Out, typename Write>
    oxa::result_t Normalize(Span input, Out& out, bool technical, NormalizeFlags flags, Write write);
    void TraceFailure(const char* text);

    oxa::IServiceLocator* locator_;
};

}  // namespace netweave::url
