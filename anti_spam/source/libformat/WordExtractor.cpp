/*
 * Finds the text of a binary Word document by scanning for its header block, the FIB, and reads it
 * as a run of characters, without using the directory of a compound file. Open takes start, length
 * and character width from the FIB and moves the source to the text. Detect calls Open, so Parse
 * depends on the fields and position that Detect left behind. ReadText gathers UTF-16 units in a
 * line buffer, and DeliverLine converts and hands over each finished piece.
 */
#include "WordExtractor.h"

#include <cstring>

#include "pcommon/convert.h"

namespace {

constexpr uint32_t kCodepageUtf16le = 102;
constexpr uint32_t kFlagEncrypted = 0x100;
constexpr uint32_t kFlagExtendedChars = 0x1000;
constexpr uint32_t kFlagMacintosh = 0x2000;
constexpr uint32_t kFlagWrite = 0x4000;
constexpr size_t kBlock = 128;

// windows-1251 bytes 0x80-0xFF as UTF-16; the one unassigned byte keeps its own value.
constexpr uint16_t k1251High[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021, 0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F, 0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F, 0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7, 0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407, 0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7, 0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457, 0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F};

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// The low byte differs between Word versions, so a range is accepted: EC A5 passes, since EC is at
// least 80.
bool IsFibMagic(const uint8_t* b) { return b[1] == 0xA5 && b[0] >= 0x80; }

}  // namespace

TE_MSWord::TE_MSWord(const VEXAllocator* allocator, TExtractor* owner) : TExtractorProc(allocator, owner) {
    // Until a FIB is read the text start lies far beyond any content, so an encrypted first FIB
    // is never taken for a readable one.
    std::memset(&text_start_, 0x08, sizeof text_start_);
    // The pattern gives a positive length, which is neither 0, taken by Parse as no text, nor
    // negative, taken by ReadText as no limit.
    std::memset(&text_length_, 0x08, sizeof text_length_);
    std::memset(&key_, 0x08, sizeof key_);
    std::memset(&nfib_, 0x08, sizeof nfib_);
    std::memset(&product_, 0x08, sizeof product_);
    std::memset(&language_, 0x08, sizeof language_);
    std::memset(&charset_, 0x08, sizeof charset_);
    std::memset(&flags_, 0x08, sizeof flags_);
}

// Needs a block of at least 32 bytes, the last field read being the four bytes at offset 28.
void TE_MSWord::ReadFib(const uint8_t* block) {
    nfib_ = Le16(block + 2);
    product_ = Le16(block + 4);
    language_ = Le16(block + 6);
    flags_ = Le16(block + 10);
    if (block[18] != 0) {
        flags_ |= kFlagMacintosh;
    }
    const uint16_t charset = Le16(block + 20);
    charset_ = charset == 256 ? 0 : charset;
    if ((flags_ & kFlagEncrypted) != 0) {
        key_ = Le32(block + 14);
        return;
    }
    const uint32_t fc_min = Le32(block + 24);
    const uint32_t fc_mac = Le32(block + 28);
    text_start_ = static_cast<int32_t>(fc_min);
    // The length is in bytes, whatever the character width: a start of 1536 and an end of 2560
    // give 1024.
    text_length_ = static_cast<int32_t>(fc_mac - fc_min);
    // A reader chosen earlier is kept.
    if (reader_ == Reader::kNoReader) {
        reader_ = (flags_ & kFlagExtendedChars) != 0 ? Reader::kReader16 : Reader::kReader8;
    }
}

// Answers 2 or 3 when text can be read, 0 for an empty source, 5 for another format, 1 for a
// compound file in which no FIB turns up, and -14 when the FIB is cut short or its text start is
// out of reach.
int TE_MSWord::Open() {
    const size_t bound = static_cast<size_t>(owner_->BufferEnd() - owner_->BufferBegin());
    file_.Open(owner_->BufferBegin(), owner_->GetRemaining(), bound);
    if (file_.Size() == 0) {
        return 0;
    }
    uint8_t block[kBlock];
    auto read = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const int c = file_.Get();
            if (c < 0) {
                return false;
            }
            block[i] = static_cast<uint8_t>(c);
        }
        return true;
    };
    // The text starts fcMin bytes after the FIB; a start inside the FIB block or beyond the
    // content means the FIB is not one we can read.
    auto skip_to_text = [&]() {
        // The FIB block has already been read, so its 128 bytes are taken off: a start of 1536
        // skips 1408 more. Going through uint32_t turns a start with the top bit set into a large
        // offset, which Skip then refuses.
        const int64_t skip = static_cast<int64_t>(static_cast<uint32_t>(text_start_)) - static_cast<int64_t>(kBlock);
        if (skip < 0 || !file_.Skip(static_cast<uint64_t>(skip))) {
            return -14;
        }
        return 2;
    };
    // Bytes are read in stages of 4, 8 and 128, each just enough for the next test, because the
    // source cannot be rewound; block keeps the earlier ones.
    if (!read(0, 4)) {
        return 5;
    }
    if (block[0] == 0x31 && block[1] == 0xBE) {
        flags_ = kFlagWrite;
        // No length is known here, and a negative one lets ReadText run to the end of the source.
        text_length_ = -1;
        reader_ = Reader::kReader8;
        return 3;
    }
    if (IsFibMagic(block)) {
        if (!read(4, kBlock)) {
            return -14;
        }
        fib_offset_ = 0;
        ReadFib(block);
        return skip_to_text();
    }
    static const uint8_t kCompound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    if (!read(4, 8) || std::memcmp(block, kCompound, 8) != 0) {
        return 5;
    }
    if (!read(8, kBlock)) {
        return 1;
    }
    // Ordinary streams of a compound file start on sector boundaries, at multiples of 512, so
    // steps of 128 meet the start of the document stream. The first block with the magic is taken.
    for (uint64_t offset = kBlock;; offset += kBlock) {
        if (!read(0, kBlock)) {
            return 1;
        }
        if (IsFibMagic(block)) {
            fib_offset_ = offset;
            ReadFib(block);
            return skip_to_text();
        }
    }
}

bool TE_MSWord::Detect() {
    if (owner_ == nullptr || !owner_->HasBuffer()) {
        return false;
    }
    const int answer = Open();
    return answer == 2 || answer == 3;
}

// Returns one UTF-16 unit, or -1 at the end. read_ counts bytes and not units, so that it can be
// compared with text_length_.
int TE_MSWord::ReadUnit() {
    if (reader_ == Reader::kReader16) {
        const int low = file_.Get();
        if (low < 0) {
            return -1;
        }
        ++read_;
        const int high = file_.Get();
        if (high < 0) {
            return -1;
        }
        ++read_;
        return low | (high << 8);
    }
    const int c = file_.Get();
    if (c < 0) {
        return -1;
    }
    ++read_;
    // Byte 0xC0 takes entry 0x40 of the table, which is 0x0410.
    return c < 0x80 ? c : k1251High[c - 0x80];
}

void TE_MSWord::DeliverLine() {
    ExtractorText& out = owner_->Output();
    // The units are passed as raw bytes, two each, which is UTF-16LE on a little-endian machine.
    cp_convert(owner_->GetContext(), reinterpret_cast<const char*>(line_), static_cast<int64_t>(count_ * 2),
               kCodepageUtf16le, &out, CP_UTF8, true);
    count_ = 0;
    DeliverText();
    // The output must be empty before the next line is converted into it.
    out.Free();
    out.Reserve(16);
}

int16_t TE_MSWord::ReadText() {
    // One mark 7 ends a table cell and two in a row end the table row, so the choice waits for the
    // next unit: a 7 b 7 7 gives a, tab, b, line end.
    bool after_cell = false;
    auto reached_end = [this]() { return text_length_ >= 0 && read_ >= static_cast<uint32_t>(text_length_); };
    auto stopped = [this]() {
        return owner_->GetResult() == TE_END_OF_DOCUMENT || owner_->GetResult() == TE_STOP;
    };
    auto add = [&](uint16_t unit) {
        line_[count_++] = unit;
        // A line goes out together with its line end; a line end on its own is dropped, so blank
        // lines are not delivered.
        if (unit == 10) {
            if (count_ > 1) {
                DeliverLine();
            } else {
                count_ = 0;
            }
        } else if (count_ >= kWordLineUnits - 1) {
            DeliverLine();
        }
    };
    for (;;) {
        // Checked before each read, so that bytes stored behind the text are not taken for part of
        // it.
        if (reached_end()) {
            if (count_ > 0) {
                DeliverLine();
            }
            return TE_END_OF_DOCUMENT;
        }
        const int unit = ReadUnit();
        if (unit < 0) {
            break;
        }
        if (after_cell) {
            after_cell = false;
            if (unit == 7) {
                add(10);
                if (stopped()) return owner_->GetResult();
                continue;
            }
            add(9);
        }
        switch (unit) {
            case 7:
                after_cell = true;
                break;
            case 9:
                add(9);
                break;
            case 11:
            case 13:
                add(10);
                break;
            case 30:
                add('-');
                break;
            case 31:
                add(0xAD);
                break;
            // Dropped alone; in the default branch it would throw away the line gathered so far.
            case 2:
                break;
            default:
                if (unit <= 29 || unit >= 0xFEFF) {
                    count_ = 0;  // a field or object mark: the line so far is not text
                } else {
                    add(static_cast<uint16_t>(unit));
                }
        }
        // Delivering a line inside add can change the owner's result, so a stop takes effect
        // before another unit is read.
        if (stopped()) {
            return owner_->GetResult();
        }
    }
    if (count_ > 0) {
        DeliverLine();
    }
    // When the source runs dry before the stated length, 0 reports that the end of the text was
    // not reached.
    return reached_end() ? TE_END_OF_DOCUMENT : 0;
}

int16_t TE_MSWord::Parse() {
    if (owner_ == nullptr || !owner_->HasBuffer()) {
        return TE_NO_OWNER;
    }
    if (owner_->GetResult() == TE_END_OF_DOCUMENT || owner_->GetResult() == TE_STOP) {
        return owner_->GetResult();
    }
    if (text_length_ == 0) {
        return TE_NOTHING;
    }
    if (owner_->GetRemaining() == 0) {
        return 0;
    }
    // After Detect the source normally stands at the text already; it is opened again only when
    // nothing is left in it.
    if (file_.Exhausted()) {
        const size_t bound = static_cast<size_t>(owner_->BufferEnd() - owner_->BufferBegin());
        file_.Open(owner_->BufferBegin(), owner_->GetRemaining(), bound);
    }
    owner_->Output().SetLength(0, 2048);
    const int16_t result = ReadText();
    // A result of 0 leaves the owner's own result untouched.
    if (result != 0) {
        owner_->SetResult(result);
    }
    owner_->Consume(owner_->BufferEnd());
    return owner_->GetResult();
}
