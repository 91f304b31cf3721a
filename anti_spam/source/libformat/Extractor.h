#pragma once

// TExtractor turns one content buffer into plain text: it picks a per-format extractor by the
// caller's format flags and the extractors' own detection, lets it parse, hands the produced text
// to the caller's handler and keeps markup records (positions of links and other marked spans) in
// the delivered text.

#include <cstddef>
#include <cstdint>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/EString.h"
#include "Features.h"
#include "wobl/array.h"

class TExtractor;
class transcode_interface;

// Result codes of the extractors; failures have the sign bit set.
enum : int16_t {
    TE_OK = 0,
    TE_STOP = -4,
    TE_END_OF_DOCUMENT = -6,
    TE_NO_MEMORY = -12,
    TE_NO_OWNER = -13,
    TE_FAILED = -14,
    TE_NULL_EXTRACTOR = -22,
    TE_NOTHING = -35,
};

// Options word.
enum : uint32_t {
    TE_OPT_CODEPAGE_MASK = 0xFFFF,
    TE_OPT_DETECT = 0x10000,
    TE_OPT_CONVERT = 0x20000,
    TE_OPT_DETECT_IF_UNKNOWN = 0x40000,
    TE_OPT_ONE_STEP = 0x80000,  // also: mark links in plain text
    TE_OPT_UTF8_OUTPUT = 0x200000,
    TE_OPT_HTML_1 = 0x400000,
    TE_OPT_NO_DETECTION = 0x800000,
    TE_OPT_HTML_2 = 0x1000000,
    TE_OPT_REPLACEMENT = 0x2000000,
};

// Format flags.
enum : uint32_t {
    TE_FORMAT_TXT = 0x01,
    TE_FORMAT_HTML = 0x04,
    TE_FORMAT_RTF = 0x08,
    TE_FORMAT_MSWORD = 0x20,
    TE_FORMAT_PDF = 0x40,
    TE_FORMAT_ENRICHED = 0x80,
};

// Markup kind of a link.
constexpr uint16_t kMarkupLink = 9;
constexpr uint16_t kMarkupClosing = 0x8000;
constexpr uint16_t kMarkupLast = 0x8000;

#pragma pack(push, 1)
struct MarkupRecord {
    uint16_t code;   // kind; bit 15 for a closing record
    uint16_t value;  // bit 15 on the last record of the list only
    uint64_t position;
};
#pragma pack(pop)
static_assert(sizeof(MarkupRecord) == 12);

// Owned by the caller; the extractors fill it in.
struct FeaturesHolder {
    const Features::IFormatFeaturesFactory* factory = nullptr;
    const VEXAllocator* allocator = nullptr;  // for CreateHtmlFeatures
    Features::IHtmlFeatures* html = nullptr;
    const VEXAllocator* html_allocator = nullptr;
    Features::IPdfFeatures* pdf = nullptr;
};

// Never given a null text.
using TextHandler = int16_t (*)(TExtractor* extractor, const char* text, size_t length);

class TExtractorProc {
public:
    TExtractorProc(const VEXAllocator* allocator, TExtractor* owner) : allocator_(allocator), owner_(owner) {}
    virtual ~TExtractorProc() = default;
    TExtractorProc(const TExtractorProc&) = delete;
    TExtractorProc& operator=(const TExtractorProc&) = delete;

    virtual int64_t GetFormat() { return 1; }
    virtual int64_t GetFormatDetail() { return 0; }
    // Nonzero refuses the owner.
    virtual int SetOwner(TExtractor* owner) {
        owner_ = owner;
        return 0;
    }
    virtual int Reset() { return 0; }
    virtual bool Detect();
    virtual int16_t Parse() { return 0; }
    virtual int Begin() { return 0; }
    virtual int Finish() { return 0; }

    int16_t DeliverText();
    const VEXAllocator* GetAllocator() const { return allocator_; }

protected:
    const VEXAllocator* allocator_;
    TExtractor* owner_;
};

// The output text, whose length the extractors set directly.
class ExtractorText : public TEString<char> {
public:
    using TEString<char>::TEString;
    // n bytes, the new ones zero; room for at least `room` bytes; throws VEXErrorException (3).
    void SetLength(int64_t n, int64_t room);
    void AppendByte(char byte);
    void Free();
};

class TExtractor {
public:
    static constexpr int kTableSize = 32;

    // Null when anything fails; then nothing is left allocated.
    static TExtractor* Create(const VEXAllocator* allocator, const dynamic_context_t* context, uint32_t options,
                              uint32_t format_flags, void* handler_context, FeaturesHolder* features);
    // -22 for a null extractor; -6 and -35 become 0. Always destroys the extractor.
    static int16_t ProcessAndDestroy(TExtractor* extractor, const uint8_t* buffer, size_t length);

    void SetTextHandler(TextHandler handler) { handler_ = handler; }
    int16_t Process(const uint8_t* buffer, size_t length);
    int64_t GetFormat() const { return last_format_; }
    const MarkupRecord* GetTokens() const { return markup_pointer_; }
    void* GetHandlerContext() const { return handler_context_; }

    int16_t GetResult() const { return result_; }
    void SetResult(int16_t result) { result_ = result; }
    uint32_t GetFormatFlags() const { return format_flags_; }
    uint32_t GetOptions() const { return options_; }
    const VEXAllocator* GetAllocator() const { return allocator_; }
    const dynamic_context_t* GetContext() const { return context_; }
    transcode_interface* GetCodepageInterface() const { return codepage_; }
    FeaturesHolder* GetFeaturesHolder() const { return features_; }
    uint64_t GetDelivered() const { return delivered_; }

    const uint8_t* BufferBegin() const { return begin_; }
    const uint8_t* BufferEnd() const { return end_; }
    const uint8_t* Position() const { return position_; }
    size_t GetRemaining() const { return position_ < end_ ? static_cast<size_t>(end_ - position_) : 0; }
    bool HasBuffer() const { return begin_ != nullptr && end_ != nullptr && begin_ <= end_; }
    void Consume(const uint8_t* position) { position_ = position; }

    uint32_t GetCodePage() const { return options_ & TE_OPT_CODEPAGE_MASK; }
    bool DetectWanted() const {
        return (options_ & TE_OPT_DETECT) != 0 && ((options_ & TE_OPT_DETECT_IF_UNKNOWN) == 0 || GetCodePage() == 0);
    }
    void SetCodePage(uint32_t cp) {
        options_ = (options_ & ~0x1FFFFu) | (cp & 0x1FFFFu) | TE_OPT_CONVERT | TE_OPT_DETECT_IF_UNKNOWN;
    }

    // 0, or the markup list's error code.
    int AddMarkup(uint16_t code, uint64_t offset, uint16_t value);
    ExtractorText& Output() { return output_; }
    void ResetOutput(int64_t n);
    void AppendChar(char byte);
    int16_t DeliverText();
    void LogMarkup(const char* label) const;

    int16_t GetExtractorCount() const { return count_; }
    TExtractorProc* GetExtractorAt(int index) const { return index >= 0 && index < kTableSize ? table_[index] : nullptr; }

private:
    TExtractor(const VEXAllocator* allocator, const dynamic_context_t* context, uint32_t options,
               uint32_t format_flags, void* handler_context, FeaturesHolder* features);
    ~TExtractor();
    TExtractor(const TExtractor&) = delete;
    TExtractor& operator=(const TExtractor&) = delete;

    int16_t Step(const uint8_t* buffer, size_t length);
    void Build();
    template <class T, class... Args>
    void Place(int index, Args&&... args);

    void* handler_context_;
    MarkupRecord* markup_pointer_ = nullptr;
    uint32_t format_flags_;
    uint64_t delivered_ = 0;
    int16_t result_ = 0;
    int64_t last_format_ = 0;
    int64_t format_detail_ = 0;
    const VEXAllocator* allocator_;
    const dynamic_context_t* context_;
    transcode_interface* codepage_ = nullptr;
    TextHandler handler_ = nullptr;
    TExtractorProc* current_ = nullptr;
    TExtractorProc* table_[kTableSize] = {};
    int16_t count_ = 0;
    uint32_t options_;
    const uint8_t* begin_ = nullptr;
    const uint8_t* end_ = nullptr;
    const uint8_t* position_ = nullptr;
    ExtractorText output_;
    wobl::array<MarkupRecord> markup_;
    FeaturesHolder* features_;
};
static_assert(wobl::array<MarkupRecord>::kInlineCount == 21);

// The code-page interface registered in a library context, or null.
transcode_interface* FindCodepageInterface(const dynamic_context_t* context);
