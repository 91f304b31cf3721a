/*
 * Holds one node of the message tree and gives read access to its headers, structured fields, body
 * and neighbours. MimeParser and HeaderBlockCollector fill it as friends: header bytes and fields
 * come first, then the body, while the parser moves state_ forward and sets the tree links.
 * Outside callers read it through the public getters.
 */
#pragma once
#include <cstdint>
#include <cstdio>

#include "decoded_value_store.h"
#include "header_field_list.h"
#include "mime_buffer.h"
#include "mime_limits.h"
#include "mime_sys.h"
#include "parametrized_field.h"
#include "received_field.h"

// One node of a parsed message: header fields with their decoded values, the structured header
// objects, Received fields and a body decoded from its transfer encoding on first request.
class MimeEntity {
public:
    // NONE lasts until the header block has ended. HEADERS_PARSED lets body bytes be appended, and
    // PARSED is set when a delimiter or the end of input completes the entity.
    enum State : uint32_t { NONE = 0, ERROR = 1, HEADERS_PARSED = 2, PARSED = 3 };

    MimeEntity(const VEXAllocator* allocator, uint32_t decode_allowed);
    virtual ~MimeEntity();
    MimeEntity(const MimeEntity&) = delete;
    MimeEntity& operator=(const MimeEntity&) = delete;

    virtual const char* GetHeader(const char* name, int n) const;
    virtual const char* GetHeaderAt(const char** value, int index) const;
    virtual const char* GetHeaderValue(int32_t* length, const char* name, DecWordsIterator* iterator, int n) const;
    virtual const char* GetHeaderFieldAt(int32_t* length, const char** value, DecWordsIterator* iterator, int index) const;
    virtual const char* GetPreamble(int32_t* length) const;
    virtual const char* GetEpilogue(int32_t* length) const;
    virtual MimeContentType* GetContentType() { return &content_type_; }
    virtual MimeContentDisposition* GetContentDisposition() { return &disposition_; }
    virtual const char* GetBody(int32_t* length);
    virtual MimeEntity* FirstChild() const { return first_child_; }
    virtual MimeEntity* NextSibling() const { return next_sibling_; }
    virtual MimeEntity* Parent() const { return parent_; }
    // Size as received: until the body is decoded body_ still has the encoded bytes, afterwards
    // the size saved beforehand counts. For the base64 text "QUJD" this is 4, though it decodes to
    // 3 bytes.
    virtual uint32_t GetOriginalBodyLength() const { return body_decoded_ ? original_body_length_ : body_.length; }
    virtual void SetState(uint32_t state) { state_ = state; }
    virtual uint32_t GetState() const { return state_; }
    virtual uint32_t GetHeadersSize() const { return headers_size_; }
    virtual void Dump(FILE* file);
    virtual DecWordsIterator* CreateDecWordsIterator(const VEXAllocator* allocator) const;

    // False when 256 fields are held; throws VEXErrorException(3) when no room can be made.
    bool AddReceivedField(MimeReceivedField* field);
    MimeReceivedField* GetReceivedField(int n) const;
    int ReceivedCount() const { return received_count_; }

    const MimeContentType& ContentType() const { return content_type_; }
    const MimeContentDisposition& ContentDisposition() const { return disposition_; }
    const MimeCte& Cte() const { return cte_; }
    const HeaderFieldList& Fields() const { return fields_; }
    // length may be null when the caller wants only the bytes.
    const char* RawHeader(uint32_t* length) const {
        if (length) *length = raw_header_.length;
        return raw_header_.data;
    }

private:
    friend class MimeParser;
    friend class HeaderBlockCollector;

    // MimeParser::OnBodyData passes the result on, so a failed append makes Put fail.
    bool AppendBody(const char* bytes, size_t n) { return body_.Append(allocator_, bytes, n); }
    void AppendPreamble(const char* bytes, size_t n);
    void AppendEpilogue(const char* bytes, size_t n);
    void AppendRawHeader(const char* bytes, size_t n);
    const char* Value(uint32_t decoded, const char* raw, int32_t* length, DecWordsIterator* iterator) const;
    // False while the header fields are still with the collector: they reach fields_ only when the
    // block ends.
    bool Readable() const { return state_ == HEADERS_PARSED || state_ == PARSED; }

    MimeBuffer raw_header_;
    const VEXAllocator* allocator_;
    HeaderFieldList fields_;
    DecodedValueStore decoded_;
    MimeContentType content_type_;
    MimeContentDisposition disposition_;
    MimeCte cte_;
    MimeReceivedField** received_ = nullptr;  // room for kMaxMimeReceivedFields, taken with the first field
    int32_t received_count_ = 0;
    // MimeParser walks these links in its destructor and deletes each entity itself. Siblings are
    // chained in order of arrival.
    MimeEntity* first_child_ = nullptr;
    MimeEntity* next_sibling_ = nullptr;
    MimeEntity* parent_ = nullptr;
    uint32_t body_decoded_ = 0;
    MimeBuffer body_;
    uint32_t original_body_length_ = 0;
    // Grows with each piece of header bytes, rejected lines included.
    uint32_t headers_size_ = 0;
    uint32_t decode_allowed_;
    uint32_t state_ = NONE;
    MimeBuffer preamble_;
    MimeBuffer epilogue_;
};
