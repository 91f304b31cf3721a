#pragma once
#include <cstdint>

#include "decoded_value_store.h"
#include "header_field_list.h"
#include "mime_sys.h"

class HeaderTokenizer;

// A structured header field reduced to a table code and a text, with its parameters (RFC 2231
// sections joined, RFC 2047 words decoded into its own store).
class ParametrizedField {
public:
    explicit ParametrizedField(const VEXAllocator* allocator);
    virtual ~ParametrizedField() = default;
    ParametrizedField(const ParametrizedField&) = delete;
    ParametrizedField& operator=(const ParametrizedField&) = delete;

    virtual void Parse(const char* value, int32_t length = -1) = 0;
    virtual const char* GetText() const = 0;
    virtual const char* GetParamRaw(const char* name) const;
    virtual const char* GetParamRawAt(const char** value, int index) const;
    virtual const char* GetParam(int32_t* length, const char* name, DecWordsIterator* iterator) const;
    virtual const char* GetParamAt(int32_t* length, const char** value, DecWordsIterator* iterator, int index) const;

    int Code() const { return code_; }
    bool UsesRfc2231() const { return rfc2231_; }
    const HeaderFieldList& Params() const { return params_; }
    const DecodedValueStore& DecodedParams() const { return decoded_; }

protected:
    // Reads parameters to the end; `pending` is a token already read but not consumed.
    void ReadParameters(HeaderTokenizer& tokens, bool pending);
    void DecodeParameters();
    void ClearParameters();

    HeaderFieldList params_;
    DecodedValueStore decoded_;
    const VEXAllocator* allocator_;
    bool rfc2231_ = false;
    int32_t code_ = 0;
};

class MimeContentType : public ParametrizedField {
public:
    explicit MimeContentType(const VEXAllocator* allocator);
    void Parse(const char* value, int32_t length = -1) override;
    const char* GetText() const override { return full_; }
    virtual const char* GetCharset(int32_t* length) const { return GetParam(length, "charset", nullptr); }
    const char* GetBoundary(int32_t* length) const { return GetParam(length, "boundary", nullptr); }
    bool IsComposite() const { return code_ == 3 || code_ == 4; }
    void SetType(const char* text);
    void SetSubtype(const char* text);
    void Reset();

    int SubtypeCode() const { return subtype_code_; }
    const char* TypeText() const { return type_; }
    const char* SubtypeText() const { return subtype_; }

private:
    void BuildFullText();
    int32_t subtype_code_ = 0;
    char type_[256] = {};
    char subtype_[256] = {};
    char full_[512] = {};
};

class MimeContentDisposition : public ParametrizedField {
public:
    explicit MimeContentDisposition(const VEXAllocator* allocator) : ParametrizedField(allocator) {}
    void Parse(const char* value, int32_t length = -1) override;
    const char* GetText() const override { return text_; }
    void SetValue(const char* text);
    void Reset();

private:
    char text_[256] = {};
};

class MimeCte : public ParametrizedField {
public:
    explicit MimeCte(const VEXAllocator* allocator) : ParametrizedField(allocator) {}
    void Parse(const char* value, int32_t length = -1) override;
    const char* GetText() const override { return text_; }
    void SetValue(const char* text);
    void Reset();

private:
    char text_[256] = {};
};

// Joins RFC 2231 sections into `joined`; true when some parameter had sections or a charset.
bool ReassembleRfc2231Parameters(const HeaderFieldList& params, HeaderFieldList& joined, DecodedValueStore& store);
// %XX escapes to bytes; never longer than the input.
int32_t PercentDecode(char* output, const char* input, int32_t length);
// A decoded value rebuilt from the field's text and parameters: block number + 1, 0 on failure.
int BuildDecodedParameterValue(const ParametrizedField& field, DecodedValueStore& store);
