/*
 * Runs one extraction: Step keeps the buffer bounds, picks a format processor from the table, lets
 * it parse and saves its format for the caller. Processors work through their owner, filling its
 * output text, adding markup records and calling DeliverText, which passes the text to the handler
 * and advances the running offset. A chosen processor stays current between calls unless the
 * one-step option releases it. Process and ProcessAndDestroy put the exception boundary around
 * Step, and the latter also ends the extractor's life.
 */
#include "Extractor.h"

#include <new>

#include "DIdavo/vex_log.h"
#include "PdfExtractor.h"
#include "RtfExtractor.h"

#include "TextExtractors.h"
#include "WordExtractor.h"

#include "transcode_interface.h"

namespace {

constexpr const char* kArraySource = "lib/wobl/include/wobl/array";
constexpr int64_t kOutputRoom = 16384;
constexpr int64_t kOutputKeepLimit = 1048576;

// A processor is destroyed with the allocator it carries itself, so the table needs no record of
// where each one came from.
void DestroyProc(TExtractorProc* proc) { AllocatedObject<TExtractorProc>::Destroy(proc, proc->GetAllocator()); }

}  // namespace

transcode_interface* FindCodepageInterface(const dynamic_context_t* context) {
    if (context == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<transcode_interface*>(context_find_interface(context, TRANSCODE_INTERFACE_ID));
}

bool TExtractorProc::Detect() { return owner_ != nullptr && owner_->BufferBegin() != nullptr; }

int16_t TExtractorProc::DeliverText() { return owner_->DeliverText(); }

void ExtractorText::SetLength(int64_t n, int64_t room) {
    if (n < 0) {
        n = 0;
    }
    if (room < n) {
        room = n;
    }
    // Capacity must be greater than room, not equal to it, because the terminator written at
    // data_[n] takes one more byte: n = room = 16384 needs 16385.
    if (this->capacity_ <= room && !Reserve(room)) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    // After a text of 2 MiB, a call with n = 0 and room = 16384 swaps the buffer for one of 16385
    // bytes. Free also sets the length to 0, so the old text is not carried over.
    if (this->capacity_ > kOutputKeepLimit && n < kOutputKeepLimit) {
        // Give a large buffer back and start again from the usual room.
        Free();
        void* block = VEXCalloc(this->allocator_, static_cast<size_t>(room) + 1);
        if (block == nullptr) {
            vex_log_error_indication(VEX_ESTRING_SOURCE, 1200);
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        this->data_ = static_cast<char*>(block);
        this->capacity_ = room + 1;
    }
    // Only growth is zero-filled; a shorter length just cuts the text at n.
    if (n > this->length_) {
        std::memset(this->data_ + this->length_, 0, static_cast<size_t>(n - this->length_));
    }
    this->length_ = n;
    this->data_[n] = 0;
}

void ExtractorText::AppendByte(char byte) {
    if (Append(&byte, 1) != VEX_OK) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

void ExtractorText::Free() {
    if (this->data_ != nullptr) {
        VEXFree(this->allocator_, this->data_);
    }
    this->data_ = nullptr;
    this->length_ = 0;
    this->capacity_ = 0;
}

TExtractor::TExtractor(const VEXAllocator* allocator, const dynamic_context_t* context, uint32_t options,
                       uint32_t format_flags, void* handler_context, FeaturesHolder* features)
    : handler_context_(handler_context),
      format_flags_(format_flags & 0xFF),
      allocator_(allocator),
      context_(context),
      options_(options),
      output_(allocator),
      markup_(allocator),
      features_(features) {
    codepage_ = FindCodepageInterface(context);
}

TExtractor::~TExtractor() {
    // Walks all 32 slots rather than count_, which is still 0 when Build throws halfway.
    for (TExtractorProc*& proc : table_) {
        if (proc != nullptr) {
            DestroyProc(proc);
            proc = nullptr;
        }
    }
}

int16_t TExtractor::Step(const uint8_t* buffer, size_t length) {
    // A current processor of format 16 is the one case that still runs on an empty buffer.
    if ((current_ == nullptr || current_->GetFormat() != 16) && (buffer == nullptr || length == 0)) {
        return TE_NOTHING;
    }
    // The bounds must be set before detection, since the base Detect looks at the owner's
    // BufferBegin.
    begin_ = buffer;
    position_ = buffer;
    end_ = buffer + length;
    if (current_ == nullptr) {
        // Goes from the highest slot down, so plain text in slot 0 is tried last. With detection
        // off, the highest occupied slot wins outright.
        for (int i = count_ - 1; i >= 0; --i) {
            TExtractorProc* proc = table_[i];
            if (proc == nullptr) {
                continue;
            }
            if ((options_ & TE_OPT_NO_DETECTION) != 0 || proc->Detect()) {
                current_ = proc;
                break;
            }
        }
        if (current_ == nullptr) {
            return TE_NOTHING;
        }
        // Begin runs once, when the processor is chosen; later calls go straight to Parse.
        current_->Begin();
    }
    const int16_t result = current_->Parse();
    // Read before the one-step branch, which sets current_ to null.
    last_format_ = current_->GetFormat();
    format_detail_ = current_->GetFormatDetail();
    if ((options_ & TE_OPT_ONE_STEP) != 0) {
        current_->Finish();
        current_->Reset();
        current_ = nullptr;
    }
    return result;
}

int16_t TExtractor::Process(const uint8_t* buffer, size_t length) {
    try {
        return Step(buffer, length);
    } catch (...) {
        return TE_FAILED;
    }
}

int16_t TExtractor::ProcessAndDestroy(TExtractor* extractor, const uint8_t* buffer, size_t length) {
    if (extractor == nullptr) {
        return TE_NULL_EXTRACTOR;
    }
    int16_t result;
    try {
        result = extractor->Step(buffer, length);
    } catch (...) {
        result = TE_FAILED;
    }
    try {
        // Null here after a one-step run, where Step has already called Finish.
        if (extractor->current_ != nullptr) {
            extractor->current_->Finish();
        }
        for (TExtractorProc* proc : extractor->table_) {
            if (proc != nullptr) {
                proc->Reset();
            }
        }
    } catch (...) {
    }
    // Copied out first, because the block still has to be freed after the destructor has run.
    const VEXAllocator* allocator = extractor->allocator_;
    extractor->markup_.Clear();
    extractor->output_.Free();
    extractor->~TExtractor();
    VEXFree(allocator, extractor);
    if (result == TE_END_OF_DOCUMENT || result == TE_NOTHING) {
        return 0;
    }
    return result;
}

int TExtractor::AddMarkup(uint16_t code, uint64_t offset, uint16_t value) {
    // Positions count from the start of all delivered text: with 100 bytes delivered, offset 20 is
    // stored as 120. Bit 15 of value is masked off because the list itself manages it.
    const MarkupRecord record{code, static_cast<uint16_t>(value & ~kMarkupLast), offset + delivered_};
    const int64_t before = markup_.size();
    const int rc = markup_.InsertAt(before, record);
    if (rc == VEX_OK) {
        // The last-record flag moves only after the insertion succeeded, so a failed one leaves
        // the old end mark in place.
        if (before > 0) {
            markup_[before - 1].value &= static_cast<uint16_t>(~kMarkupLast);
        }
        markup_[before].value |= kMarkupLast;
    } else if (rc != VEX_ERROR_NO_MEMORY) {
        vex_log_error_indication(kArraySource, 260);
    }
    // Taken again on each call, since an insertion can move the records to other storage.
    markup_pointer_ = markup_.size() > 0 ? markup_.data() : nullptr;
    return rc;
}

void TExtractor::ResetOutput(int64_t n) { output_.SetLength(n, n > kOutputRoom ? n : kOutputRoom); }

void TExtractor::AppendChar(char byte) {
    // Zero bytes are dropped, so this path never puts a terminator inside the text.
    if (byte != 0) {
        output_.AppendByte(byte);
    }
}

int16_t TExtractor::DeliverText() {
    const char* text = output_.Data() != nullptr ? output_.Data() : "";
    const size_t length = static_cast<size_t>(output_.Length());
    int16_t result = 0;
    if (handler_ != nullptr) {
        result = handler_(this, text, length);
    }
    // Advanced after the handler returns, so during the call GetDelivered still gives the offset
    // at which this text starts. The output itself is not cleared here.
    delivered_ += length;
    result_ = result;
    return result;
}

void TExtractor::LogMarkup(const char* label) const {
    vex_log_flood("TExtractor::LogMarkup [%s]", label);
    int count = 0;
    for (int64_t i = 0; i < markup_.size(); ++i) {
        const MarkupRecord& r = markup_.data()[i];
        vex_log_flood("TExtractor::LogMarkup [%s] <%s0x%x pos=%u>", label, (r.code & kMarkupClosing) != 0 ? "/" : "",
                      r.code & 0x7FFF, static_cast<unsigned>(r.position));
        ++count;
        if ((r.value & kMarkupLast) != 0) {
            break;
        }
    }
    vex_log_flood("TExtractor::LogMarkup [%s] cnt=%d", label, count);
}
