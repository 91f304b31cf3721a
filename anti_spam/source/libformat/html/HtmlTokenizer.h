#pragma once

// One lenient pass over an HTML text, byte by byte: tags with their attributes, characters and
// syntax errors go out as events; bad markup never stops the walk.

#include <cstdint>

#include "HtmlEntities.h"
#include "HtmlReader.h"

namespace zel {

enum HtmlSyntaxError : uint32_t {
    kErrorLessThanInMarkup = 1,
    kErrorGreaterThanInText = 2,
    kErrorSlashInClosingTag = 3,
    kErrorOpenQuotedValue = 4,
    kErrorEndInsideMarkup = 5,
    kErrorSpaceAfterSlash = 6,
    kErrorEmptyTag = 7,
    kErrorNulByte = 8,
    kErrorByteOrderMark = 9,
    kErrorTableStructure = 16,
};

class HtmlTokenizer {
public:
    HtmlTokenizer(const VEXAllocator* allocator, const HtmlEntityDecoder* decoder);

    // VEXErrorException of the strings or the readers passes through.
    void Tokenize(const uint8_t* begin, const uint8_t* end, HtmlReader* reader, EventHandler* errors);

private:
    int TagStep(int state, uint8_t c);
    const uint8_t* ReadAttributes(const uint8_t* p, const uint8_t* end);
    const uint8_t* ReadTextEntity(const uint8_t* p, const uint8_t* end);
    const uint8_t* ReadComment(const uint8_t* p, const uint8_t* end);
    const uint8_t* SkipScript(const uint8_t* p, const uint8_t* end);
    void PassEntity(int64_t length_hint);
    void OpenTag();

    const VEXAllocator* allocator_;
    const HtmlEntityDecoder* decoder_;
    HtmlString tag_name_;
    HtmlAttributeList attributes_;
    HtmlString attribute_name_;
    HtmlString attribute_value_;
    HtmlString entity_;
    HtmlString decoded_;
    HtmlString script_;
    HtmlReader* reader_ = nullptr;
    EventHandler* errors_ = nullptr;
};

}  // namespace zel
