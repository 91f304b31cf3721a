/*
 * Turns the images of a message into signature data and QR texts, by way of an external library
 * found through the context. One walk over the message's entities gathers bytes from part bodies,
 * data URLs and, when QR reading covers them, PDF images, and hands them to the library together
 * with one shared config. Resulting data is kept in a record list while signatures are wanted and
 * destroyed at once otherwise. The config also carries raw pointers to the scanner and image
 * factories owned here, and the text and URL getters read that same scanner. Switch QR reading on
 * before the image pass, and ask for texts and URLs after it. An error code kept in the context
 * stops further passes until a reconfigure clears it.
 */
#include "IVHCheckContext.h"

#include <cstring>
#include <exception>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "DataURL.h"
#include "Features.h"
#include "WordSplitter.h"
#include "content_interpreter.h"
#include "mime_codes.h"
#include "mime_entity.h"

namespace {

// Values of last_error_, where 0 means no error. The library writes its own codes into the same
// field through the pointer it is given, so a non-zero value need not be one of these three.
constexpr int kLastErrorNoLibrary = -120;
constexpr int kLastErrorNoMemory = -4;
constexpr int kLastErrorQRSetUp = -3;
// Returned by both QR switches when there is no scanner to switch on. It goes to the caller and is
// not stored in last_error_.
constexpr unsigned kNoQRScanner = 37;
constexpr uint32_t kPrepareBits = CE_PREP_PARSE | CE_PREP_FILTER_BODY;

// Gives 0 for an entity without a MIME entity, so callers that must tell the two apart test
// GetMimeEntity themselves first.
int TransferEncodingOf(ContentEntity* entity) {
    MimeEntity* mime = entity->GetMimeEntity();
    return mime != nullptr ? LookupTransferEncodingCode(mime->Cte().GetText()) : 0;
}

// The name need not be zero-terminated, as just the last four bytes within the length are read.
// Setting bit 0x20 folds case: 'P' is 0x50 and becomes 0x70, 'p'. A name that is just ".pdf"
// matches too.
bool EndsWithPdf(const char* name, uint64_t length) {
    if (name == nullptr || length < 4) return false;
    const char* tail = name + length - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'p' && (tail[2] | 0x20) == 'd' && (tail[3] | 0x20) == 'f';
}

// Copies lines of `input` into `out` (room for the input's length), dropping a CR before each LF
// when asked and every line then empty; gives the bytes written.
uint64_t ProcessLines(const char* input, uint64_t length, bool drop_cr, bool join_lines, char* out) {
    // Example: "\nab\r\ncd" with drop_cr skips the leading LF, copies "ab", writes one LF and then
    // copies "cd", giving the 5 bytes "ab\ncd"; with join_lines it gives "abcd". An LF is written
    // only in place of one that was read, so the output can't outgrow the input.
    uint64_t written = 0;
    uint64_t start = (length > 0 && input[0] == '\n') ? 1 : 0;
    while (start < length) {
        const void* lf = std::memchr(input + start, '\n', length - start);
        // The rest after the last LF is copied as it stands, so a CR at its very end stays even
        // with drop_cr.
        if (lf == nullptr) {
            std::memcpy(out + written, input + start, length - start);
            written += length - start;
            break;
        }
        const uint64_t end = static_cast<uint64_t>(static_cast<const char*>(lf) - input);
        uint64_t line_end = end;
        if (drop_cr && line_end > start && input[line_end - 1] == '\r') --line_end;
        if (line_end > start) {
            std::memcpy(out + written, input + start, line_end - start);
            written += line_end - start;
            // An LF that is the final byte of the input is not written: "ab\n" gives "ab".
            if (!join_lines && end + 1 != length) out[written++] = '\n';
        }
        start = end + 1;
    }
    return written;
}

}  // namespace

// Set-up stops at the first missing piece and leaves the reason in last_error_ instead of
// throwing. The order is library, QR scanner, config; an early return therefore leaves config_
// unset, which IVHProcessMessageImages answers with VEX_ERROR_IVH. IVHReconfigure can later look
// up the library again and create the config.
IVHCheckContext::IVHCheckContext(IVHBase* base, ContentInterpreter* interpreter, dynamic_context_t* context,
                                 const VEXAllocator* allocator, bool enabled, uint64_t further_value,
                                 LantrelSessionContext* lantrel, void* data_argument)
    : records_(allocator),
      data_argument_(data_argument),
      further_value_(further_value),
      base_(base),
      qr_urls_(allocator),
      allocator_(allocator),
      context_(context),
      interpreter_(interpreter),
      lantrel_(lantrel) {
    if (context != nullptr && context->interfaces != nullptr && context->interface_count != 0)
        library_ = static_cast<IVHLibraryInterface*>(context_find_interface(context, kIVHInterfaceId));
    if (library_ == nullptr) {
        vex_log_error("IVHCheckContext: No ivh library");
        last_error_ = kLastErrorNoLibrary;
        return;
    }
    last_error_ = InitQRCode();
    if (last_error_ != 0) return;
    config_ = library_->CreateConfig(allocator_);
    if (config_ == nullptr) {
        vex_log_error("IVH_config: No memory 1");
        last_error_ = kLastErrorNoMemory;
        return;
    }
    if (base_ != nullptr && base_->FillConfig(config_) != 0) {
        vex_log_error("IVHCheckContext: Can't create ivh config");
        last_error_ = kLastErrorNoLibrary;
    }
    config_->enabled = enabled ? 1 : 0;
}

IVHCheckContext::~IVHCheckContext() {
    VEXFree(allocator_, found_.data);
    if (library_ != nullptr) {
        // The config and the data of the records were made by the library with allocator_, so they
        // go back to it with the same allocator. The scanner and factories the config points to
        // are members and are destroyed after this body, so they still exist here. Without a
        // library there can be neither config nor records.
        library_->DestroyConfig(allocator_, config_);
        for (int64_t i = 0; i < records_.size(); ++i) library_->DestroyData(allocator_, records_.data()[i].data);
    }
}

// Gives 0 or a value for last_error_; no exception leaves it, so the constructor can go on to
// report the failure as a code.
int IVHCheckContext::InitQRCode() {
    try {
        std::unique_ptr<qrcode::IScanner> scanner = qrcode::CreateScanner();
        auto png_factory = png::CreateImageContainerFactory();
        auto jpg_factory = jpg::CreateImageContainerFactory();
        auto gif_factory = gif::CreateImageContainerFactory();
        // Members are set only after all four objects exist. If one of the creations throws, none
        // of them is replaced, so a scanner never stands without its factories.
        scanner_ = std::move(scanner);
        png_factory_ = std::move(png_factory);
        jpg_factory_ = std::move(jpg_factory);
        gif_factory_ = std::move(gif_factory);
        return 0;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs. Memory allocation error", "InitQRCode");
        return kLastErrorNoMemory;
    } catch (const std::exception& e) {
        vex_log_error("%hs. Error: %hs", "InitQRCode", e.what());
    } catch (...) {
        vex_log_error("%hs. Unexpected error", "InitQRCode");
    }
    return kLastErrorQRSetUp;
}

// Applies new settings to the context in place. Clearing last_error_ lets the image pass run again
// after an earlier failure. The records and the count of big images are left as they are.
void IVHCheckContext::IVHReconfigure(const VEXCheckSettings* settings) {
    last_error_ = 0;
    if (library_ == nullptr) {
        library_ = static_cast<IVHLibraryInterface*>(context_find_interface(context_, kIVHInterfaceId));
        if (library_ == nullptr) {
            vex_log_error("IVHReconfigure: No ivh library");
            last_error_ = kLastErrorNoLibrary;
            return;
        }
    }
    // FillConfig writes into the same config, so the fields this context manages are set aside
    // first and put back afterwards. That keeps the QR pointers and the marks of a finished pass.
    // For a newly created config the zeroed values are used: no pass done yet, and QR reading off
    // until SetQRCodeEnabled is called.
    IVHConfig saved{};
    if (config_ == nullptr) {
        config_ = library_->CreateConfig(allocator_);
        if (config_ == nullptr) {
            vex_log_error("IVHReconfigure: No memory 2");
            last_error_ = kLastErrorNoMemory;
            return;
        }
    } else {
        saved.statistics_mode = config_->statistics_mode;
        saved.qr_disabled = config_->qr_disabled;
        saved.qr_scanner = config_->qr_scanner;
        saved.png_factory = config_->png_factory;
        saved.jpg_factory = config_->jpg_factory;
        saved.gif_factory = config_->gif_factory;
    }
    if (base_ != nullptr && base_->FillConfig(config_) != 0) {
        vex_log_error("IVHReconfigure: Can't create ivh config");
        last_error_ = kLastErrorNoLibrary;
        return;
    }
    // Null settings switch signatures off.
    config_->enabled = settings != nullptr && settings->use_IVH != 0 ? 1 : 0;
    config_->statistics_mode = saved.statistics_mode;
    config_->qr_disabled = saved.qr_disabled;
    config_->qr_scanner = saved.qr_scanner;
    config_->png_factory = saved.png_factory;
    config_->jpg_factory = saved.jpg_factory;
    config_->gif_factory = saved.gif_factory;
}

// Runs the whole image pass over the message. With no_limit, big images are neither counted nor
// restricted.
int IVHCheckContext::IVHProcessMessageImages(bool no_limit) {
    if (config_ == nullptr) return VEX_ERROR_IVH;
    const bool signatures_wanted = config_->enabled != 0 && config_->statistics_mode == 0;
    const bool qr_wanted = config_->qr_scanner != nullptr && config_->qr_disabled == 0;
    // This comes before the error check: when nothing is wanted, or what was wanted is already
    // done, the answer is VEX_OK even if last_error_ is set.
    if (!signatures_wanted && !qr_wanted) return VEX_OK;
    if (last_error_ != 0 || interpreter_ == nullptr) return VEX_ERROR_IVH;

    ContentEntity* root = interpreter_->GetRootEntity();
    if (root != nullptr) interpreter_->PrepareEntity(root, kPrepareBits);
    // PDF parts matter here for QR reading alone. Either SetPdfQRCodeEnabled or an earlier
    // ProcessPdfAttachments(true) turns them on.
    const bool pdf_qr = qr_wanted && (pdf_qr_ || pdf_attachments_);

    // Preparation has a walk of its own, so it is finished before the second walk reads bodies,
    // data URLs and PDF features.
    for (ContentEntity* entity = root; entity != nullptr; entity = interpreter_->NextEntity(entity)) {
        const int32_t type = *entity->GetTypeCode();
        const int32_t subtype = *entity->GetSubtypeCode();
        const bool text = (type == MIME_TYPE_TEXT && (subtype == 2 || subtype == 5)) || (type == 0 && subtype == 0);
        if (text || (pdf_qr && type == 5 && subtype == 16)) {
            interpreter_->PrepareEntity(entity, kPrepareBits);
        } else if (pdf_qr) {
            // The name is read after this lighter preparation; the full one follows only if the
            // name ends in ".pdf".
            interpreter_->PrepareEntity(entity, CE_PREP_SUBJECT);
            uint64_t name_length = 0;
            const char* name = entity->GetFileName(&name_length);
            if (EndsWithPdf(name, name_length)) interpreter_->PrepareEntity(entity, kPrepareBits);
        }
    }

    for (ContentEntity* entity = root; entity != nullptr; entity = interpreter_->NextEntity(entity)) {
        const int32_t type = *entity->GetTypeCode();
        // Multiparts and split uuencode containers are passed over because the walk reaches their
        // children as entities of their own. Preambles and epilogues are left out as well.
        if (type == MIME_TYPE_MULTIPART || type == kTypeUuSplit ||
            (entity->GetPropertyFlags() & (CE_PROP_PREAMBLE | CE_PROP_EPILOGUE)) != 0)
            continue;
        // Lines are joined for MIME parts except quoted-printable ones, which keep their LFs. An
        // entity without a MIME entity starts with false here, and IVHMakeSignaturesFromMIMEPart
        // may still turn joining on.
        const bool join_lines = entity->GetMimeEntity() != nullptr && TransferEncodingOf(entity) != MIME_CTE_QP;
        // The first failure ends the pass for the entire message, before the marks below are set.
        if (MakeSignaturesFromPartBody(entity, nullptr, 0, join_lines, no_limit) != VEX_OK ||
            IVHMakeSignaturesFromDataUrls(entity, no_limit) != VEX_OK ||
            (pdf_qr && IVHProcessPdfImages(entity) != VEX_OK))
            return VEX_ERROR_IVH;
    }

    if (last_error_ != 0) return VEX_OK;
    // These marks make a repeated call return early instead of adding the same records twice. Each
    // is set only for work that was switched on. If QR reading is enabled after a pass for
    // signatures alone, the next call walks again for QR, and KeepOrDestroy drops its data because
    // statistics_mode is already 1.
    if (config_->enabled != 0) config_->statistics_mode = 1;
    if (config_->qr_scanner != nullptr) config_->qr_disabled = 1;
    return VEX_OK;
}

// Prepares PDF parts, recognised by type or by file name, and remembers whether their images are
// to be read for QR codes. The flag is used by a later IVHProcessMessageImages, so call this one
// first.
int IVHCheckContext::ProcessPdfAttachments(bool read_images) {
    if (interpreter_ == nullptr) return VEX_ERROR_IVH;
    pdf_attachments_ = read_images;
    for (ContentEntity* entity = interpreter_->GetRootEntity(); entity != nullptr;
         entity = interpreter_->NextEntity(entity)) {
        bool pdf = *entity->GetTypeCode() == 5 && *entity->GetSubtypeCode() == 16;
        if (!pdf) {
            interpreter_->PrepareEntity(entity, CE_PREP_SUBJECT);
            uint64_t name_length = 0;
            const char* name = entity->GetFileName(&name_length);
            pdf = EndsWithPdf(name, name_length);
        }
        // A damaged document leaves its part without text; the interpreter has logged why.
        if (pdf) interpreter_->PrepareEntity(entity, kPrepareBits);
    }
    return VEX_OK;
}

// Chooses the bytes to hand to the library and says who owns them. With *owned set, the caller
// must free *out with allocator_; otherwise it points to the entity's own body. VEX_OK with a null
// *out means there is nothing to process, which is not an error.
int IVHCheckContext::IVHMakeSignaturesFromMIMEPart(ContentEntity* entity, const char* buffer, uint64_t length,
                                                   bool join_lines, const char** out, uint64_t* out_length,
                                                   bool* owned) {
    *out = nullptr;
    *out_length = 0;
    *owned = false;
    const char* input = nullptr;
    uint64_t input_length = 0;
    bool drop_cr = true;
    if (buffer != nullptr || length != 0) {
        // A caller's buffer takes precedence over the entity's body. A pointer without a length,
        // or a length without a pointer, counts as no input and does not fall back to the body.
        if (buffer == nullptr || length == 0) return VEX_OK;
        input = buffer;
        input_length = length;
    } else {
        if (entity == nullptr) return VEX_OK;
        input = entity->GetBody(&input_length);
        if (entity->GetMimeEntity() != nullptr) {
            const int encoding = TransferEncodingOf(entity);
            // Base64 and uuencoded bodies are passed on byte for byte, without the line processing
            // below, and join_lines has no effect on them. No copy is made, so *owned stays false.
            if (encoding == MIME_CTE_BASE64 || encoding == MIME_CTE_UUENCODE) {
                if (input != nullptr && input_length > 0) {
                    *out = input;
                    *out_length = input_length;
                }
                return VEX_OK;
            }
            // A CR before an LF is kept in quoted-printable parts and dropped for the other
            // encodings that get this far.
            drop_cr = encoding != MIME_CTE_QP;
        } else if (entity->Parent() != nullptr && *entity->Parent()->GetTypeCode() == kTypeUuSplit) {
            // Pieces of a split uuencode container have no MIME entity, so the property flag takes
            // the place of the encoding. Pieces without the flag go through the line processing
            // with their lines joined.
            if ((entity->GetPropertyFlags() & CE_PROP_UUENCODED) != 0) {
                if (input != nullptr && input_length > 0) {
                    *out = input;
                    *out_length = input_length;
                }
                return VEX_OK;
            }
            join_lines = true;
        }
    }
    if (input == nullptr || input_length == 0) return VEX_OK;

    // ProcessLines never writes more than it reads, so the input's length is room enough.
    char* copy = static_cast<char*>(VEXMalloc(allocator_, input_length));
    if (copy == nullptr) {
        vex_log_error("IVHMakeSignaturesFromMIMEPart: No memory");
        last_error_ = kLastErrorNoMemory;
        return VEX_ERROR_IVH;
    }
    const uint64_t written = ProcessLines(input, input_length, drop_cr, join_lines, copy);
    // A body of empty lines leaves no bytes: "\r\n\r\n" with drop_cr gives 0. The copy is freed
    // here because the caller sees a null *out and would not free it.
    if (written == 0) {
        VEXFree(allocator_, copy);
        return VEX_OK;
    }
    *out = copy;
    *out_length = written;
    *owned = true;
    return VEX_OK;
}

int IVHCheckContext::MakeSignaturesFromPartBody(ContentEntity* entity, const char* buffer, uint64_t length,
                                                bool join_lines, bool no_limit) {
    const char* bytes = nullptr;
    uint64_t bytes_length = 0;
    bool owned = false;
    if (const int rc = IVHMakeSignaturesFromMIMEPart(entity, buffer, length, join_lines, &bytes, &bytes_length,
                                                     &owned);
        rc != VEX_OK)
        return rc;
    if (bytes == nullptr) {
        vex_log_debug("No body was decoded");
        return VEX_OK;
    }
    IVHData* data = IVHMakeDataFromBuffer(reinterpret_cast<const uint8_t*>(bytes), bytes_length, no_limit);
    // The copy lives just for the library call. It is freed before the result is checked, so the
    // failure path needs no second free.
    if (owned) VEXFree(allocator_, const_cast<char*>(bytes));
    if (data == nullptr) {
        vex_log_error("%hs: cant' create ivh data", "IVHMakeSignaturesFromMIMEPart");
        return VEX_ERROR_IVH;
    }
    return KeepOrDestroy(IVHImageRecord{entity, data, IVHImageRecord::kPartBody, nullptr});
}

// Takes over record.data in every case: it is stored, or destroyed when signatures are not wanted
// or the list can't grow. Callers must not use or destroy the data afterwards unless they find it
// in records_.
int IVHCheckContext::KeepOrDestroy(const IVHImageRecord& record) {
    // Without signatures wanted the pass serves QR reading only.
    if (config_->enabled == 0 || config_->statistics_mode != 0) {
        library_->DestroyData(allocator_, record.data);
        return VEX_OK;
    }
    if (records_.Append(&record, 1) != VEX_OK) {
        library_->DestroyData(allocator_, record.data);
        last_error_ = kLastErrorNoMemory;
        return VEX_ERROR_IVH;
    }
    return VEX_OK;
}

int IVHCheckContext::IVHMakeSignaturesFromDataUrls(ContentEntity* entity, bool no_limit) {
    if (entity == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    Features::IDataUrlFeatures* features = entity->GetDataUrlFeatures();
    if (features == nullptr) return VEX_OK;
    const uint64_t count = features->GetDataUrlCount();
    for (uint64_t i = 0; i < count; ++i) {
        const zel::DataURL_Record* url = features->GetDataUrlAt(i);
        // Missing URLs and empty payloads are skipped. IVHMakeDataFromBuffer treats empty input as
        // an error, so passing one on would fail the whole message.
        if (url == nullptr) continue;
        IVHData* data = nullptr;
        try {
            const zel::ByteArray payload = url->get_data(true);
            if (payload.empty()) continue;
            data = IVHMakeDataFromBuffer(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), no_limit);
        } catch (const std::bad_alloc&) {
            // Leaves data null, so the check below reports the failure, while last_error_ keeps
            // the cause and blocks later passes.
            last_error_ = kLastErrorNoMemory;
        }
        if (data == nullptr) {
            vex_log_error("%hs: cant' create ivh data", "IVHMakeSignaturesFromDataUrls");
            return VEX_ERROR_IVH;
        }
        // The record keeps bare pointers to the entity and the URL record; of its contents, the
        // destructor gives back only the data.
        if (KeepOrDestroy(IVHImageRecord{entity, data, IVHImageRecord::kDataUrl, url}) != VEX_OK) return VEX_ERROR_IVH;
    }
    return VEX_OK;
}

// Has the PDF's images read for QR codes and leaves no record. The data object is destroyed
// straight away, since the pass calls this only when QR reading is wanted. An entity without PDF
// features is not an error.
int IVHCheckContext::IVHProcessPdfImages(ContentEntity* entity) {
    if (entity == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    Features::IPdfFeatures* features = entity->GetPdfFeatures();
    if (features == nullptr) return VEX_OK;
    IVHData* data = nullptr;
    try {
        std::shared_ptr<IImageContainer> images = features->GetImages();
        data = IVHMakeData(images.get());
    } catch (const std::exception& e) {
        vex_log_error("%hs. Error: %hs", "IVHProcessPdfImages", e.what());
    }
    if (data == nullptr) {
        vex_log_error("%hs: cant' create ivh data", "IVHProcessPdfImages");
        return VEX_ERROR_IVH;
    }
    library_->DestroyData(allocator_, data);
    return VEX_OK;
}

IVHData* IVHCheckContext::IVHMakeData(IImageContainer* container) {
    if (container == nullptr) {
        vex_log_error("%hs. Null IImageContainerPtr passed", "IVHMakeData");
        return nullptr;
    }
    // The library gets a copy, so anything it changed in the config would not reach config_.
    IVHConfig config = *config_;
    IVHData* data = library_->CreateDataFromContainer(allocator_, container, data_argument_, &config, &last_error_);
    // The error code decides, not the pointer: data returned together with an error is destroyed.
    // A null result without an error also reaches the caller as a failure.
    if (last_error_ != 0) {
        vex_log_error("%hs. Something happened in IVHDataCreate. Error code = %d", "IVHMakeData", last_error_);
        library_->DestroyData(allocator_, data);
        return nullptr;
    }
    return data;
}

// Part bodies and data URLs both come through here, so they share one count of big images. The
// caller keeps the bytes and, on success, owns the data returned.
IVHData* IVHCheckContext::IVHMakeDataFromBuffer(const uint8_t* bytes, uint64_t length, bool no_limit) {
    if (bytes == nullptr || length == 0) {
        vex_log_error("%hs. Null or emtpy buf passed", "IVHMakeData");
        return nullptr;
    }
    IVHConfig* config = config_;
    IVHConfig cleared;
    const auto big_size = static_cast<uint32_t>(config_->big_image_size);
    const auto big_limit = static_cast<uint32_t>(config_->big_image_limit);
    // The cheap tests come first, so the library is asked to recognise an image only when the size
    // and no_limit make it matter. Large bytes that are no image are not counted.
    if (length >= big_size && !no_limit && library_->IsImage(bytes, length) == 1) {
        const uint32_t before = big_images_++;
        // The count is compared as it was before this image. With a limit of 2 and a count
        // starting at 0, images that see 0, 1 and 2 are processed in full, and the fourth, which
        // sees 3, is the first to be restricted.
        if (before > big_limit) {
            vex_log_info("Number of big images(size >= %u) in mime exceeds permitted limit of files(%u). No IVH data "
                         "will be extracted from this part of mime",
                         big_size, big_limit);
            // The switches are cleared in a copy, so smaller images that come later still get the
            // full config. The QR fields stay as they were in the copy. The library is still
            // called, so the part yields a data object and the pass goes on instead of failing.
            cleared = *config_;
            cleared.kind_switch_a = 0;
            cleared.kind_switch_b = 0;
            cleared.kind11_enabled = 0;
            cleared.kind10_enabled = 0;
            cleared.kind12_enabled = 0;
            cleared.kind13_enabled = 0;
            config = &cleared;
        }
    }
    IVHData* data = library_->CreateDataFromBuffer(allocator_, bytes, length, data_argument_, config, &last_error_);
    if (last_error_ != 0) {
        vex_log_error("%hs. Something happened in IVHDataCreate. Error code = %d", "IVHMakeData", last_error_);
        library_->DestroyData(allocator_, data);
        return nullptr;
    }
    return data;
}

// The copies share their data pointers with records_, which stays the owner: receivers must not
// destroy the data or use it after this context is gone. If the list can't grow, it ends with the
// records copied so far.
void IVHCheckContext::CopyRecords(uint32_t kind, ImageRecordList& out) const {
    out.Clear();
    for (int64_t i = 0; i < records_.size(); ++i) {
        const IVHImageRecord& record = records_.data()[i];
        if (record.kind == kind && out.Append(&record, 1) != VEX_OK) return;
    }
}

int IVHCheckContext::GetNewLantrelBase() { return VEX_ERROR_IVH; }

// ---- QR codes ----

unsigned IVHCheckContext::SetQRCodeEnabled(bool enabled) {
    // The config receives bare pointers while the unique owners stay in this context. The scanner
    // is absent if the constructor found no library or InitQRCode failed.
    if (enabled) {
        if (!scanner_) return kNoQRScanner;
        if (config_ == nullptr) return VEX_ERROR_INTERNAL;
        config_->qr_scanner = scanner_.get();
        config_->png_factory = png_factory_.get();
        config_->jpg_factory = jpg_factory_.get();
        config_->gif_factory = gif_factory_.get();
        return VEX_OK;
    }
    // Switching off works without a config too. The scanner itself is kept, so reading can be
    // switched on again later.
    if (config_ != nullptr) {
        config_->qr_scanner = nullptr;
        config_->png_factory = nullptr;
        config_->jpg_factory = nullptr;
        config_->gif_factory = nullptr;
    }
    return VEX_OK;
}

unsigned IVHCheckContext::SetPdfQRCodeEnabled(bool enabled) {
    if (enabled && !scanner_) return kNoQRScanner;
    pdf_qr_ = enabled;
    return VEX_OK;
}

size_t IVHCheckContext::GetQRCodeTextsCount() { return QRReadingOn() ? scanner_->GetTextsCount() : 0; }

const char* IVHCheckContext::GetQRCodeText(size_t index, size_t* length) {
    // The count is 0 while QR reading is off, so that case ends in the null answer as well and the
    // scanner is not touched.
    if (index < GetQRCodeTextsCount()) return scanner_->GetText(index, length);
    if (length != nullptr) *length = 0;
    return nullptr;
}

size_t IVHCheckContext::GetQRCodeUrlsCount() {
    if (!QRReadingOn()) return 0;
    // The result code is not passed on; after a failed collection the count is simply that of the
    // URLs held. The next call then tries again, because the collected flag is still unset.
    CollectQRUrls();
    return static_cast<size_t>(qr_urls_.size());
}

const char* IVHCheckContext::GetQRCodeUrl(size_t index, size_t* length) {
    // Asking for the count also collects the URLs, so this works without a call to
    // GetQRCodeUrlsCount first. The text is a slice of a longer one: use the length and don't
    // expect a terminating zero at its end.
    if (index < GetQRCodeUrlsCount()) {
        const QRUrl& url = qr_urls_.data()[index];
        if (length != nullptr) *length = url.length;
        return url.text;
    }
    if (length != nullptr) *length = 0;
    return nullptr;
}

int IVHCheckContext::CollectQRUrls() {
    // Collected once and then reused, so texts the scanner gains after a successful collection are
    // not looked at. Ask for URLs after the image pass.
    if (qr_urls_collected_) return VEX_OK;
    try {
        wobl::array<QRUrl> urls(allocator_);
        WordSplitter splitter(allocator_);
        splitter.Init(allocator_, 1);
        for (size_t i = 0; i < GetQRCodeTextsCount(); ++i) {
            size_t length = 0;
            const char* text = GetQRCodeText(i, &length);
            if (text == nullptr) continue;
            // Cleared for each text, so the result at index 0 can't come from the text before it.
            splitter.Results().Clear();
            const int rc = splitter.Split(text, length);
            // Only the low 16 bits of the code count as failure here. A text that can't be split
            // or gives no result is skipped without failing the rest.
            if ((rc & 0xFFFF) != 0 || splitter.Results().size() == 0) continue;
            const SplitResult first = splitter.Results().data()[0];
            // At most one URL is taken per QR text, the first result. A result from 5 to 24 gives
            // a pointer to text + 5 and a length of 19. Nothing is copied, so the URL is valid
            // only as long as the scanner keeps that text.
            const QRUrl url{text + first.start, static_cast<uint64_t>(first.end - first.start)};
            if (urls.Append(&url, 1) != VEX_OK) throw std::bad_alloc();
            vex_log_debug("%hs. QR URL found: %.*hs", "CollectQRUrls", static_cast<int>(url.length), url.text);
        }
        // The list is built locally and moved over at the end, so an exception while splitting
        // leaves the old list alone. The flag is set last, once the URLs are in place.
        qr_urls_.Clear();
        if (qr_urls_.Append(urls.data(), urls.size()) != VEX_OK) throw std::bad_alloc();
        qr_urls_collected_ = true;
        return VEX_OK;
    } catch (const std::bad_alloc&) {
        vex_log_error("%hs. Memory allocation error", "CollectQRUrls");
        return VEX_ERROR_NO_MEMORY;
    } catch (const VEXErrorException& e) {
        // The exception's own code separates lack of memory from other failures, which are logged
        // and end in VEX_ERROR_INTERNAL.
        if (e.code == VEX_ERROR_NO_MEMORY) {
            vex_log_error("%hs. Memory allocation error", "CollectQRUrls");
            return VEX_ERROR_NO_MEMORY;
        }
        vex_log_error("%hs. Error: %s", "CollectQRUrls", e.what());
    } catch (const std::exception& e) {
        vex_log_error("%hs. Error: %s", "CollectQRUrls", e.what());
    } catch (...) {
        vex_log_error("%hs. Unexpected error", "CollectQRUrls");
    }
    return VEX_ERROR_INTERNAL;
}
