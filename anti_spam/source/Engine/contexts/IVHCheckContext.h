#pragma once

// The image sub-context of a message check: finds the images a message carries (part bodies,
// data: URLs, images inside PDF attachments), has the image-signature library compute their
// signatures and read their QR codes in one pass, and tests the signatures against the current
// and the real-time bases.

#include <cstdint>
#include <memory>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"
#include "IVHLibrary.h"
#include "InterpreterAPI.h"
#include "LantrelSessionContext.h"
#include "VEXCheckSettings.h"
#include "wobl/array.h"

class ContentEntity;
class ContentInterpreter;
namespace zel {
class DataURL_Record;
}

// One processed image.
struct IVHImageRecord {
    enum Kind : uint32_t { kPartBody = 0, kDataUrl = 1 };
    ContentEntity* entity;
    IVHData* data;  // owned; destroyed through the library
    uint32_t kind;
    // Kind 1: the data: URL record, held by the entity's features for the check.
    const zel::DataURL_Record* data_url;
};

// The section of a signature kind; 0 for an unknown kind.
uint32_t IvhSectionOfKind(int kind);

// Searches one base for a signature.
class IVHChecker {
public:
    enum Source : uint32_t { kCurrent = 0, kLantrelPositive = 1, kLantrelNegative = 2 };

    IVHChecker(dynamic_context_t* context, IVHBase* base, int kind, uint32_t source);
    virtual ~IVHChecker() {}
    // The found record is replaced when given (its data freed through the allocator first).
    virtual bool Check(const IVHSignatureEntry& signature, const VEXAllocator* allocator, IVHFoundSignature* found);

protected:
    dynamic_context_t* context_;
    const VEXAllocator* allocator_;
    IVHBase* base_;
    int kind_;
    uint32_t source_;
};

// A real-time checker: also raises the caller's found-in-update flag.
class LantrelIVHChecker : public IVHChecker {
public:
    LantrelIVHChecker(dynamic_context_t* context, IVHBase* base, int kind, uint32_t source, bool* flag)
        : IVHChecker(context, base, kind, source), flag_(flag) {}
    bool Check(const IVHSignatureEntry& signature, const VEXAllocator* allocator, IVHFoundSignature* found) override;

private:
    bool* flag_;
};

// A reference-counted holder of one checker.
struct IVHCheckerHolder {
    const VEXAllocator* allocator;
    int64_t count;
    IVHChecker* checker;

    // Takes the checker; when memory is short destroys it and throws VEXErrorException (3).
    static IVHCheckerHolder* Make(const VEXAllocator* allocator, IVHChecker* checker);
    void AddRef() { ++count; }
    void Release();
};

// Holders with room for 32 inline; each item holds one reference.
class IVHCheckerList {
public:
    explicit IVHCheckerList(const VEXAllocator* allocator) : items_(allocator) {}
    ~IVHCheckerList() { Clear(); }
    IVHCheckerList(const IVHCheckerList&) = delete;
    IVHCheckerList& operator=(const IVHCheckerList&) = delete;

    // 0 or the array's code; the list takes a reference of its own.
    int Append(IVHCheckerHolder* holder);
    void Clear();
    int64_t size() const { return items_.size(); }
    IVHChecker* operator[](int64_t index) const { return items_.data()[index]->checker; }
    const wobl::array<IVHCheckerHolder*>& items() const { return items_; }

private:
    wobl::array<IVHCheckerHolder*> items_;
};

// Renders a found signature, reading the base's description sections for kinds 10, 12 and 13.
// 0, 13 for a bad record or a failed rendering, 28 without the library, 3 without memory.
int PrintIvhSignature(const VEXAllocator* allocator, dynamic_context_t* context, IVHBase* base, int kind,
                      const IVHFoundSignature& found, char** text);
// The same over the bytes of the description and names sections (each from its header on).
int PrintIvhDescription(IVHLibraryInterface* library, const VEXAllocator* allocator, int kind, const uint8_t* records,
                        uint64_t records_size, const uint8_t* names, uint64_t names_size,
                        const IVHFoundSignature& found, char** text);
void LogFoundSignature(dynamic_context_t* context, uint32_t source, IVHBase* base, const IVHSignatureEntry& signature,
                       const IVHFoundSignature& found);

class IVHCheckContext : public virtual InterpreterAPIEx {
public:
    using ImageRecordList = wobl::array<IVHImageRecord>;

    IVHCheckContext(IVHBase* base, ContentInterpreter* interpreter, dynamic_context_t* context,
                    const VEXAllocator* allocator, bool enabled, uint64_t further_value, LantrelSessionContext* lantrel,
                    void* data_argument);
    virtual ~IVHCheckContext();
    IVHCheckContext(const IVHCheckContext&) = delete;
    IVHCheckContext& operator=(const IVHCheckContext&) = delete;

    // Rule operations.
    bool IVHCheck(int type, bool* flag) override;
    bool IvhCheckCustomSignature(const char* signature, int type, bool* flag) override;
    unsigned SetQRCodeEnabled(bool enabled) override;
    unsigned SetPdfQRCodeEnabled(bool enabled) override;
    size_t GetQRCodeTextsCount() override;
    const char* GetQRCodeText(size_t index, size_t* length) override;
    size_t GetQRCodeUrlsCount() override;
    const char* GetQRCodeUrl(size_t index, size_t* length) override;

    // The hook by which the message check makes its real-time bases ready: 0 when ready; here 13.
    virtual int GetNewLantrelBase();
    virtual int PrintFoundSignature(const VEXAllocator* allocator, char** text);

    bool IsIVHEnabled() const { return config_ != nullptr && config_->enabled != 0; }
    bool AreIVHSignaturesMade() const { return config_ != nullptr && config_->statistics_mode != 0; }
    void IVHReconfigure(const VEXCheckSettings* settings);
    int IVHProcessMessageImages(bool no_limit);
    // Prepares the PDF attachments of the message (application/pdf parts and attachments named
    // "*.pdf") so their text and features exist; with read_images the next pass also reads the
    // images inside them while QR reading is on. 0, or 13 without a content interpreter.
    int ProcessPdfAttachments(bool read_images);
    // Empties the list, then appends every record of that kind.
    void GetImageRecordsKind0(ImageRecordList& out) const { CopyRecords(IVHImageRecord::kPartBody, out); }
    void GetImageRecordsKind1(ImageRecordList& out) const { CopyRecords(IVHImageRecord::kDataUrl, out); }
    const ImageRecordList& GetImageRecords() const { return records_; }

    // The steps of the pass.
    int IVHMakeSignaturesFromMIMEPart(ContentEntity* entity, const char* buffer, uint64_t length, bool join_lines,
                                      const char** out, uint64_t* out_length, bool* owned);
    int MakeSignaturesFromPartBody(ContentEntity* entity, const char* buffer, uint64_t length, bool join_lines,
                                   bool no_limit);
    int IVHMakeSignaturesFromDataUrls(ContentEntity* entity, bool no_limit);
    int IVHProcessPdfImages(ContentEntity* entity);
    IVHData* IVHMakeData(IImageContainer* container);
    IVHData* IVHMakeDataFromBuffer(const uint8_t* bytes, uint64_t length, bool no_limit);
    int CollectQRUrls();

    int GetLastError() const { return last_error_; }
    IVHConfig* GetConfig() const { return config_; }
    const IVHFoundSignature& GetFoundSignature() const { return found_; }
    uint32_t GetBigImageCount() const { return big_images_; }

protected:
    struct QRUrl {
        const char* text;
        uint64_t length;
    };

    int InitQRCode();
    int InitChecker(IVHCheckerList& positive, IVHCheckerList& negative, int kind, bool* flag);
    void CopyRecords(uint32_t kind, ImageRecordList& out) const;
    // Appends the record, or destroys its data when signatures are not wanted.
    int KeepOrDestroy(const IVHImageRecord& record);
    bool QRReadingOn() const { return scanner_ && config_ != nullptr && config_->qr_scanner != nullptr; }

    IVHFoundSignature found_;
    int found_kind_ = 0;
    ImageRecordList records_;
    IVHLibraryInterface* library_ = nullptr;
    void* data_argument_;
    IVHConfig* config_ = nullptr;
    int last_error_ = 0;
    uint64_t further_value_;
    IVHBase* base_;
    std::shared_ptr<IImageContainerFactory> png_factory_;
    std::shared_ptr<IImageContainerFactory> jpg_factory_;
    std::shared_ptr<IImageContainerFactory> gif_factory_;
    std::unique_ptr<qrcode::IScanner> scanner_;
    wobl::array<QRUrl> qr_urls_;
    bool qr_urls_collected_ = false;
    bool pdf_qr_ = false;
    bool pdf_attachments_ = false;
    const VEXAllocator* allocator_;
    dynamic_context_t* context_;
    ContentInterpreter* interpreter_;
    LantrelSessionContext* lantrel_;
    uint32_t big_images_ = 0;
};
