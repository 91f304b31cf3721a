/*
 * Packs and unpacks an LZ77 byte code in which 16-bit control words are interleaved with data
 * bytes, and reads and writes the file header and entry heads around it. Pack asks MatchFinder for
 * the longest earlier match at each position and hands literals and matches to CodeWriter, which
 * streams finished bytes to a PackSink. Unpack replays the same codes from CodeReader into a
 * buffer of known size. Writer and reader must move to a new control word at the same moment,
 * right after the 16th bit, or data bytes and control words would be mistaken for each other.
 */
#include "squeeze_codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace squeeze {

namespace {

// Little-endian on every host. Widening each byte first keeps the shift by 24 out of a signed int.
uint32_t Load32(const uint8_t* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void Store32(uint32_t value, uint8_t* p) {
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
    p[3] = static_cast<uint8_t>(value >> 24);
}

// Must stay a power of two, because MatchFinder masks positions with kWindow - 1. Distances 1 to
// 8192 are stored as 13-bit values 8191 to 0.
constexpr size_t kWindow = 8192;
constexpr size_t kMaxMatch = 256;
constexpr size_t kBlock = 17664;

class CodeReader {
public:
    CodeReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) { NextWord(); }

    bool failed() const { return failed_; }

    // Bits come lowest first. The next word is loaded as soon as the 16th bit is taken, before the
    // data bytes of the current code, because that is where CodeWriter reserved it.
    unsigned Bit() {
        const unsigned bit = word_ & 1u;
        word_ >>= 1;
        if (--bits_ == 0) {
            NextWord();
        }
        return bit;
    }

    uint8_t Byte() {
        if (pos_ >= size_) {
            // The 0 returned here is also a valid data byte, so callers must check failed() before
            // acting on the value.
            failed_ = true;
            return 0;
        }
        return bytes_[pos_++];
    }

private:
    void NextWord() {
        bits_ = 16;
        if (size_ - pos_ >= 2) {
            word_ = unsigned{bytes_[pos_]} | (unsigned{bytes_[pos_ + 1]} << 8);
            pos_ += 2;
        } else if (size_ - pos_ == 1) {
            // A lone last byte becomes a word with zero high bits; only a further read sets the
            // failure.
            word_ = bytes_[pos_++];
        } else {
            // Taking bits from here on would read past the packed bytes.
            word_ = 0;
            failed_ = true;
        }
    }

    const uint8_t* bytes_;
    size_t size_;
    size_t pos_ = 0;
    unsigned word_ = 0;
    int bits_ = 0;
    bool failed_ = false;
};

class CodeWriter {
public:
    explicit CodeWriter(PackSink& sink) : sink_(sink) { out_.resize(2); }

    bool ok() const { return ok_; }

    void Bit(unsigned bit) {
        word_ |= bit << used_;
        if (++used_ == 16) {
            PutWord();
            // The next word's place is reserved now, ahead of the data bytes of the code in
            // progress, and filled in once its bits are known.
            word_pos_ = out_.size();
            out_.resize(out_.size() + 2);
            used_ = 0;
            word_ = 0;
        }
    }

    void Byte(uint8_t byte) {
        out_.push_back(byte);
        // The open control word can still change, so only the bytes before it go out; it and its
        // data bytes move to the front of the buffer.
        if (out_.size() >= (size_t{1} << 16)) {
            Flush(word_pos_);
        }
    }

    bool Finish() {
        // Written even when no bit has been put in it, since the reader loads this word right
        // after the 16th bit of the previous one.
        PutWord();
        Flush(out_.size());
        return ok_;
    }

private:
    void PutWord() {
        out_[word_pos_] = static_cast<uint8_t>(word_);
        out_[word_pos_ + 1] = static_cast<uint8_t>(word_ >> 8);
    }

    // Everything before the open control word is final.
    void Flush(size_t end) {
        if (end == 0) {
            return;
        }
        if (ok_ && !sink_.Write(out_.data(), end)) {
            ok_ = false;
        }
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(end));
        // Finish flushes past the open word, so the subtraction is clamped to keep word_pos_ from
        // wrapping.
        word_pos_ -= std::min(word_pos_, end);
    }

    PackSink& sink_;
    std::vector<uint8_t> out_;
    size_t word_pos_ = 0;
    unsigned word_ = 0;
    int used_ = 0;
    bool ok_ = true;
};

// Chains of earlier positions. They are keyed by two bytes rather than one: a match shorter than
// two bytes is a literal anyway, and walking the two-byte chain most recent first finds the same
// longest, most recent match as the one-byte chain, in far fewer steps.
class MatchFinder {
public:
    explicit MatchFinder(const uint8_t* input, size_t size)
        : input_(input), size_(size), head_(65536, -1), prev_(kWindow, -1) {}

    void Insert(size_t pos) {
        // The last byte of the input has no successor to form a key with.
        if (pos + 1 >= size_) {
            return;
        }
        const unsigned key = Key(pos);
        // prev_ is a ring: a position's slot is reused by the position 8192 later, so links are
        // valid only within the window that Find checks.
        prev_[pos & (kWindow - 1)] = head_[key];
        head_[key] = static_cast<int64_t>(pos);
    }

    // Longest match of up to `limit` bytes at pos; the most recent wins on equal lengths.
    size_t Find(size_t pos, size_t limit, size_t* distance) const {
        size_t best = 0;
        // Key reads two bytes, so a limit of at least 2 also keeps it inside the input.
        if (limit < 2) {
            return 0;
        }
        const uint8_t* here = input_ + pos;
        // A candidate exactly 8192 back shares its slot with pos and is still intact, because Pack
        // inserts pos only after this search.
        for (int64_t cand = head_[Key(pos)]; cand >= 0 && pos - static_cast<size_t>(cand) <= kWindow;
             cand = prev_[static_cast<size_t>(cand) & (kWindow - 1)]) {
            const uint8_t* there = input_ + cand;
            // A longer match must also agree at index best, so one comparison rejects most losers.
            // best is below limit here, as reaching limit ends the loop.
            if (best > 0 && there[best] != here[best]) {
                continue;
            }
            size_t length = 0;
            while (length < limit && there[length] == here[length]) {
                ++length;
            }
            if (length > best) {
                best = length;
                *distance = pos - static_cast<size_t>(cand);
                if (best == limit) {
                    break;
                }
            }
        }
        return best;
    }

private:
    unsigned Key(size_t pos) const { return (unsigned{input_[pos]} << 8) | input_[pos + 1]; }

    const uint8_t* input_;
    size_t size_;
    std::vector<int64_t> head_;
    std::vector<int64_t> prev_;
};

// Takes lengths 3 to 256: a length of 2 would leave the low three bits 0, which announces an extra
// byte. Length 256 at distance 1 gives value 8191, so the bytes are FF, F8, FF.
void EmitLongMatch(CodeWriter& out, size_t length, size_t distance) {
    const unsigned value = static_cast<unsigned>(kWindow - distance);
    out.Bit(0);
    out.Bit(1);
    const uint8_t high = static_cast<uint8_t>((value >> 8) << 3);
    out.Byte(static_cast<uint8_t>(value & 0xFF));
    if (length <= 9) {
        out.Byte(static_cast<uint8_t>(high | (length - 2)));
    } else {
        out.Byte(high);
        // At least 9 here, which leaves the extra bytes 0 and 1 free for the end code and the code
        // with no effect.
        out.Byte(static_cast<uint8_t>(length - 1));
    }
}

}  // namespace

uint32_t Crc32(const uint8_t* bytes, size_t size, uint32_t crc) {
    while (size > 0) {
        // zlib takes the length as a uInt, so larger buffers are fed in pieces, each continuing
        // the running CRC.
        const uInt chunk = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
        crc = static_cast<uint32_t>(crc32(crc, bytes, chunk));
        bytes += chunk;
        size -= chunk;
    }
    return crc;
}

void Scramble(uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        bytes[i] ^= kScrambleByte;
    }
}

bool UnpackedLengthPossible(uint64_t unpacked, uint64_t packed) {
    // Nine packed bytes allow (9 / 3 + 1) * 256 = 1024; the added 1 covers the remainder of the
    // division.
    return unpacked <= (packed / 3 + 1) * kMaxMatch;
}

HeaderStatus ReadHeader(const uint8_t* file, size_t size, Header* header) {
    if (size < kHeaderSize || std::memcmp(file, kMagic, 4) != 0) {
        return HeaderStatus::kNotSqueezed;
    }
    header->version = Load32(file + 4);
    header->header_length = Load32(file + 8);
    header->unpacked_length = Load32(file + 12);
    header->packed_length = Load32(file + 16);
    header->checksum = Load32(file + 20);
    if (header->version != kVersion) {
        return HeaderStatus::kBadVersion;
    }
    // The size check above keeps this subtraction from wrapping. Bytes after the packed ones are
    // accepted.
    if (header->packed_length > size - kHeaderSize) {
        return HeaderStatus::kBroken;
    }
    if (Crc32(file + kHeaderSize, header->packed_length) != header->checksum) {
        return HeaderStatus::kBadChecksum;
    }
    if (!UnpackedLengthPossible(header->unpacked_length, header->packed_length)) {
        return HeaderStatus::kBroken;
    }
    return HeaderStatus::kOk;
}

void WriteHeader(const Header& header, uint8_t out[kHeaderSize]) {
    std::memcpy(out, kMagic, 4);
    Store32(header.version, out + 4);
    Store32(header.header_length, out + 8);
    Store32(header.unpacked_length, out + 12);
    Store32(header.packed_length, out + 16);
    Store32(header.checksum, out + 20);
}

bool Unpack(const uint8_t* packed, size_t packed_size, uint8_t* out, size_t size) {
    if (packed_size == 0) {
        return size == 0;
    }
    CodeReader code(packed, packed_size);
    size_t pos = 0;
    while (!code.failed()) {
        size_t length;
        size_t distance;
        if (code.Bit() == 1) {
            const uint8_t byte = code.Byte();
            if (code.failed() || pos >= size) {
                return false;
            }
            out[pos++] = byte;
            continue;
        }
        if (code.Bit() == 0) {
            const unsigned x = code.Bit();
            const unsigned y = code.Bit();
            // x and y are the high and low bit of length - 2, giving 2 to 5.
            length = 2 + 2 * x + y;
            distance = 256 - code.Byte();
        } else {
            const unsigned lo = code.Byte();
            const unsigned hi = code.Byte();
            distance = kWindow - (256 * (hi >> 3) + lo);
            if ((hi & 7) != 0) {
                length = (hi & 7) + 2;
            } else {
                const unsigned c = code.Byte();
                // Without this check, the 0 from a failed read would pass for the end code.
                if (code.failed()) {
                    return false;
                }
                if (c == 0) {
                    return pos == size;
                }
                if (c == 1) {
                    continue;
                }
                length = c + 1;
            }
        }
        // pos never exceeds size, so size - pos cannot wrap; comparing pos + length instead could.
        if (code.failed() || distance > pos || length > size - pos) {
            return false;
        }
        // One byte at a time: a distance shorter than the length repeats bytes.
        for (size_t i = 0; i < length; ++i, ++pos) {
            out[pos] = out[pos - distance];
        }
    }
    return false;
}

// The view points into stream, which must outlive it. On kEnd and kBroken both *offset and *entry
// are left unchanged.
EntryStatus NextEntry(const uint8_t* stream, size_t size, size_t* offset, EntryView* entry) {
    if (*offset == size) {
        return EntryStatus::kEnd;
    }
    if (*offset > size || size - *offset < kEntryHeadSize) {
        return EntryStatus::kBroken;
    }
    const uint8_t* head = stream + *offset;
    if (std::memcmp(head, kEntryMagic, 4) != 0) {
        return EntryStatus::kBroken;
    }
    const uint32_t data_length = Load32(head + 4);
    const uint32_t name_length = Load32(head + 8);
    size_t left = size - *offset - kEntryHeadSize;
    // name_length is tested against left before it is subtracted, so the last comparison cannot
    // wrap.
    if (data_length > size || name_length > left || data_length > left - name_length) {
        return EntryStatus::kBroken;
    }
    entry->name = head + kEntryHeadSize;
    entry->name_length = name_length;
    entry->data = entry->name + name_length;
    entry->data_length = data_length;
    *offset += kEntryHeadSize + name_length + data_length;
    return EntryStatus::kEntry;
}

void WriteEntryHead(uint32_t data_length, uint32_t name_length, uint8_t out[kEntryHeadSize]) {
    std::memcpy(out, kEntryMagic, 4);
    Store32(data_length, out + 4);
    Store32(name_length, out + 8);
}

bool Pack(const uint8_t* input, size_t size, PackSink& sink) {
    CodeWriter out(sink);
    auto finder = std::make_unique<MatchFinder>(input, size);
    for (size_t block = 0; block < size; block += kBlock) {
        const size_t block_end = std::min(size, block + kBlock);
        size_t pos = block;
        while (pos < block_end) {
            size_t distance = 0;
            // The limit stops a match at the block edge, though it may still copy from earlier
            // blocks.
            size_t length = finder->Find(pos, std::min(kMaxMatch, block_end - pos), &distance);
            if (length >= 2 && length <= 5 && distance <= 255) {
                out.Bit(0);
                out.Bit(0);
                out.Bit(static_cast<unsigned>((length - 2) >> 1));
                out.Bit(static_cast<unsigned>((length - 2) & 1));
                out.Byte(static_cast<uint8_t>(256 - distance));
            } else if (length >= 3) {
                EmitLongMatch(out, length, distance);
            } else {
                // Also reached by a 2-byte match more than 255 back, which neither match form can
                // carry; length is reset so that only this byte is consumed.
                length = 1;
                out.Bit(1);
                out.Byte(input[pos]);
            }
            // Every covered position is inserted, not just the first, so later matches can start
            // inside this one.
            for (size_t i = 0; i < length; ++i) {
                finder->Insert(pos + i);
            }
            pos += length;
        }
    }
    // The end of the stream: a long match with lo 255, hi 0 and the extra byte 0.
    out.Bit(0);
    out.Bit(1);
    out.Byte(255);
    out.Byte(0);
    out.Byte(0);
    return out.Finish();
}

}  // namespace squeeze
