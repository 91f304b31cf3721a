#pragma once
#include <cstdint>

#include "decoded_value_store.h"
#include "mime_issue_list.h"

// Decodes the RFC 2047 encoded words of one header or parameter value into one block of a
// DecodedValueStore. Bytes keep their charsets; nothing is converted.
class EncodedWordDecoder {
public:
    explicit EncodedWordDecoder(MimeIssueList& issues) : issues_(issues) {}

    // Block number + 1 of the decoded value, 0 when no encoded word was decoded.
    int Decode(DecodedValueStore& store, const char* value);
    int Decode(DecodedValueStore& store, const char* value, int32_t length);

private:
    void ClearWord();

    MimeIssueList& issues_;
    char charset_[256];
    char encoding_[256];
    char text_[975];
    int32_t charset_length_ = 0, encoding_length_ = 0, text_length_ = 0;
};
