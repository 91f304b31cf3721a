#pragma once

// "data:" URLs (RFC 2397) split into media type, parameters, base64 flag and payload.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "StdAllocator.h"

namespace zel {

using ByteArray = std::vector<char, StdAllocator<char>>;

class DataURL_Record {
public:
    explicit DataURL_Record(const VEXAllocator* allocator);
    virtual ~DataURL_Record();
    DataURL_Record(const DataURL_Record&) = delete;
    DataURL_Record& operator=(const DataURL_Record&) = delete;

    bool IsEmpty() const { return payload_.empty() && params_.empty(); }
    const char* GetMediaType() const { return media_type_.c_str(); }
    const char* GetType() const { return type_.c_str(); }
    const char* GetSubtype() const { return subtype_.c_str(); }
    bool IsBase64() const { return base64_; }
    size_t GetParamCount() const { return params_.size(); }
    const char* get_param_by_idx(size_t index) const;
    // The whole "name=value" text of the first parameter called name.
    const char* get_param_by_name(const char* name) const;
    // The payload, base64-decoded when asked and the URL said ";base64". Throws std::bad_alloc.
    ByteArray get_data(bool decode) const;

private:
    friend class DataURL_Parser;

    const VEXAllocator* allocator_;
    AllocatorString media_type_;
    AllocatorString type_;
    AllocatorString subtype_;
    std::vector<AllocatorString, StdAllocator<AllocatorString>> params_;
    bool base64_ = false;
    AllocatorString payload_;
};

class DataURL_Parser {
public:
    class ParseError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };
    class ParseWarning : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Throws VEXErrorException (3) when the allocator refuses.
    static AllocatedObject<DataURL_Parser> Create(const VEXAllocator* allocator);

    explicit DataURL_Parser(const VEXAllocator* allocator);
    virtual ~DataURL_Parser();
    DataURL_Parser(const DataURL_Parser&) = delete;
    DataURL_Parser& operator=(const DataURL_Parser&) = delete;

    // An empty pointer when the URL is rejected (logged); never throws.
    virtual std::shared_ptr<DataURL_Record> Parse(const char* text, const char* end);
    virtual bool IsDataUrl(const char* text, const char* end) const;

private:
    void ParseOrThrow(const char* text, const char* end);
    bool isTypeSubtype();
    void ReadParameters();
    std::shared_ptr<DataURL_Record> BuildRecord();

    const VEXAllocator* allocator_;
    const char* pos_ = nullptr;
    const char* end_ = nullptr;
    const char* media_type_;
    AllocatorString data_;
    std::vector<AllocatorString, StdAllocator<AllocatorString>> params_;
    bool not_base64_ = true;
};

}  // namespace zel
