/*
 * Parses a message handed over in chunks of any size into a tree of entities. Put scans for line
 * ends, matches lines against a stack of expected delimiters and passes the bytes between them to
 * OnBodyData; a match goes through Dispatch to the handler for a blank line, a boundary line or a
 * close line. MimeParser implements these handlers: it sends header bytes to HeaderBlockCollector,
 * grows the tree and pushes the delimiters that the parsed headers call for. Reader, collector and
 * parser each keep a state of their own, and the parser's current_ is an entity while the reader's
 * is a stack entry.
 */
#include "mime_parser.h"

#include <cstring>
#include <new>

#include "DIdavo/VexMemory.h"
#include "mime_char_class.h"
#include "mime_codes.h"
#include "parametrized_field.h"
#include "received_field.h"

namespace {
bool IsLineEnd(unsigned char c) { return c == '\r' || c == '\n'; }

// Multiplying after each XOR makes the byte order count. Different texts may share a hash, so
// Lookup compares length and bytes as well, and a collision costs only time.
uint32_t HashText(const char* text, size_t length) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < length; ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 16777619u;
    return h;
}

// Returns the first CR or LF before end, or end when there is none. The word loop only finds out
// that a hit is near; the byte loop locates it and covers a tail of under eight bytes.
const char* FindLineEnd(const char* p, const char* end) {
    // Eight bytes at a time: a word holds CR or LF when one of its bytes XORed with it is zero.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
    while (end - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        // A byte '\n' XORed with '\n' is 0; 0 - 1 gives 0xFF, ~0 is 0xFF, and the high-bit mask
        // leaves 0x80, so the test is non-zero. For 'A' the XOR is 0x4B, minus 1 is 0x4A, and the
        // high bit is clear.
        const uint64_t lf = v ^ (kOnes * '\n'), cr = v ^ (kOnes * '\r');
        if (((lf - kOnes) & ~lf & kHigh) | ((cr - kOnes) & ~cr & kHigh)) break;
        p += 8;
    }
    for (; p < end; ++p)
        if (*p == '\r' || *p == '\n') return p;
    return end;
}

// kRanOut means that the bytes fit so far but more are needed to decide; unlike kNo it lets Match
// hold them back.
enum class LineEnds { kNo, kMatched, kRanOut };

// Terminators in a row at the start of seq; the length is set when they matched.
LineEnds MatchLineEnds(const char* seq, size_t avail, int n, size_t* length) {
    // CRLF, a lone LF and a lone CR each count as one terminator: with n = 2, "\r\n\nX" matches
    // with length 3.
    size_t p = 0;
    for (int i = 0; i < n; ++i) {
        if (p >= avail) return LineEnds::kRanOut;
        if (seq[p] == '\n') {
            ++p;
        } else if (seq[p] == '\r') {
            // A CR in last place may be half of a CRLF whose LF comes with the next chunk;
            // deciding now would leave that LF to be read as one more line end.
            if (p + 1 >= avail) return LineEnds::kRanOut;
            p += seq[p + 1] == '\n' ? 2 : 1;
        } else {
            return LineEnds::kNo;
        }
    }
    *length = p;
    return LineEnds::kMatched;
}
}  // namespace

// ---- MimeStreamReader ----

MimeStreamReader::MimeStreamReader(const VEXAllocator* allocator, int32_t size_limit_kib)
    : allocator_(allocator), issues_(allocator), size_limit_(size_limit_kib) {}

MimeStreamReader::~MimeStreamReader() {
    while (top_) PopEntry();
    VEXFree(allocator_, buckets_);
    // prebuf_ points either to the inline array or to a heap block, and only the latter may be
    // freed.
    if (prebuf_ != inline_prebuf_) VEXFree(allocator_, prebuf_);
}

// Doubles the table, starting at 16, so the count stays a power of two and hash & (count - 1)
// picks a slot. The new table is allocated before the old one is touched, so a throw leaves
// lookups intact. Shadowed entries are not in the chains and need no move.
void MimeStreamReader::GrowBuckets() {
    const uint32_t count = bucket_count_ ? bucket_count_ * 2 : 16;
    auto* buckets = vex::NewArray<DelimiterEntry*>(allocator_, count);
    if (!buckets) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    std::memset(buckets, 0, count * sizeof(DelimiterEntry*));
    for (uint32_t b = 0; b < bucket_count_; ++b) {
        for (DelimiterEntry* e = buckets_[b]; e;) {
            // Read before e is relinked, which overwrites bucket_next.
            DelimiterEntry* next = e->bucket_next;
            DelimiterEntry*& slot = buckets[e->hash & (count - 1)];
            e->bucket_next = slot;
            slot = e;
            e = next;
        }
    }
    VEXFree(allocator_, buckets_);
    buckets_ = buckets;
    bucket_count_ = count;
}

// Puts an expected delimiter on top of the stack. Kind 1 stands for the end of a header block and
// has no text; the other kinds get a copy of the text and a place in the hash table. All
// allocations come before the entry is linked, so a throw leaves stack and table consistent.
void MimeStreamReader::PushEntry(int32_t kind, const char* text, int32_t length, int32_t flags) {
    if (kind != 1) {
        // The pre-buffer must hold a whole undecided delimiter line with its terminators.
        const int64_t needed = int64_t(length) + 16;
        if (needed > prebuf_capacity_) {
            auto* grown = static_cast<char*>(VEXMalloc(allocator_, needed));
            if (!grown) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            // All of it: a push may come while a chunk is matched inside the pre-buffer.
            std::memcpy(grown, prebuf_, prebuf_capacity_);
            if (prebuf_ != inline_prebuf_) VEXFree(allocator_, prebuf_);
            prebuf_ = grown;
            prebuf_capacity_ = static_cast<int32_t>(needed);
        }
        // Keeps at least as many buckets as delimiters, so chains stay short. The first delimiter
        // also creates the table, which the slot computed below needs.
        if (uint32_t(delimiters_ + 1) > bucket_count_) GrowBuckets();
    }
    auto* e = static_cast<DelimiterEntry*>(VEXMalloc(allocator_, sizeof(DelimiterEntry)));
    if (!e) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    *e = DelimiterEntry{kind, nullptr, 0, flags, top_, nullptr, nullptr, nullptr, 0};
    if (kind != 1) {
        e->text = static_cast<char*>(VEXMalloc(allocator_, size_t(length) + 1));
        if (!e->text) {
            VEXFree(allocator_, e);
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        std::memcpy(e->text, text, length);
        e->text[length] = 0;
        e->length = length;
        e->hash = HashText(text, length);
        DelimiterEntry** slot = &buckets_[e->hash & (bucket_count_ - 1)];
        for (DelimiterEntry** p = slot; *p; p = &(*p)->bucket_next) {
            if ((*p)->length == length && std::memcmp((*p)->text, text, length) == 0) {
                // An equal text already in the chain gives up its place and is remembered in
                // shadowed: Lookup then finds the newer entry, and PopEntry can put the older one
                // back. This happens when a nested multipart reuses an outer boundary.
                e->shadowed = *p;
                e->bucket_next = (*p)->bucket_next;
                *p = e;
                goto linked;
            }
        }
        e->bucket_next = *slot;
        *slot = e;
    linked:
        ++delimiters_;
        // PopEntry does not lower this: it is an upper bound that limits how far Match looks.
        if (length > max_text_) max_text_ = length;
    }
    if (top_) top_->newer = e;
    top_ = e;
    current_ = top_;
}

// Does nothing on an empty stack. Entries leave in reverse order of pushing, so e is the newest
// with its text and stands in the chain itself.
void MimeStreamReader::PopEntry() {
    DelimiterEntry* e = top_;
    if (!e) return;
    if (e->kind != 1) {
        for (DelimiterEntry** p = &buckets_[e->hash & (bucket_count_ - 1)]; *p; p = &(*p)->bucket_next) {
            if (*p == e) {
                if (e->shadowed) {
                    // The older entry's own link may be stale, as the chain can have changed while
                    // it was shadowed.
                    e->shadowed->bucket_next = e->bucket_next;
                    *p = e->shadowed;
                } else {
                    *p = e->bucket_next;
                }
                break;
            }
        }
        --delimiters_;
        VEXFree(allocator_, e->text);
    }
    top_ = e->older;
    if (top_) top_->newer = nullptr;
    current_ = top_;
    VEXFree(allocator_, e);
}

// Without delimiters the bucket table may not exist yet, and a line longer than max_text_ is
// rejected before the cost of hashing it.
DelimiterEntry* MimeStreamReader::Lookup(const char* text, size_t length) const {
    if (!delimiters_ || length > size_t(max_text_)) return nullptr;
    const uint32_t h = HashText(text, length);
    for (DelimiterEntry* e = buckets_[h & (bucket_count_ - 1)]; e; e = e->bucket_next)
        if (e->hash == h && size_t(e->length) == length && std::memcmp(e->text, text, length) == 0) return e;
    return nullptr;
}

// A delimiter line must equal a delimiter text exactly, so the candidate line is looked up by its
// bytes; of equal texts the newest entry wins, as trying the stack from the top would give.
MimeStreamReader::Result MimeStreamReader::Match(const char* seq, size_t avail, bool may_wait, DelimiterEntry** entry,
                                                 size_t* match_length) const {
    // A match starts at a line start or at the terminator of the line before. In the second case
    // that terminator belongs to the match and is not delivered as body data: in "abc\r\n--b\r\n"
    // the match starts at offset 3 and has length 7.
    const bool term = IsLineEnd(static_cast<unsigned char>(seq[0]));
    if (!at_line_start_ && !term) return NO_MATCH;
    // In a header block the blank line is tried first. At a line start one terminator is enough;
    // elsewhere the first ends the last header line and the second is the blank line.
    if (top_ && top_->kind == 1) {
        const LineEnds r = MatchLineEnds(seq, avail, at_line_start_ ? 1 : 2, match_length);
        if (r == LineEnds::kMatched) {
            *entry = top_;
            return MATCH;
        }
        if (r == LineEnds::kRanOut && may_wait) return UNDECIDED;
    }
    if (!delimiters_) return NO_MATCH;
    size_t s = 0;
    if (term) {
        if (seq[0] == '\r') {
            // Without the next byte it is unknown whether the terminator takes one byte or two.
            if (avail < 2) return may_wait ? UNDECIDED : NO_MATCH;
            s = seq[1] == '\n' ? 2 : 1;
        } else {
            s = 1;
        }
    }
    // One byte past the longest delimiter text is enough: a line with no end inside this window
    // cannot equal a delimiter, so the cost of a candidate stays bounded.
    const size_t limit = avail < s + max_text_ + 1 ? avail : s + max_text_ + 1;
    const char* line_end = FindLineEnd(seq + s, seq + limit);
    if (line_end == seq + limit) {
        // Every delimiter text begins with "--": only such a line start is worth waiting for.
        const size_t partial = limit - s;
        if (limit != avail || !may_wait || (partial > 0 && seq[s] != '-') || (partial > 1 && seq[s + 1] != '-'))
            return NO_MATCH;
        return UNDECIDED;
    }
    const size_t e = line_end - seq;
    DelimiterEntry* found = Lookup(seq + s, e - s);
    if (!found) return NO_MATCH;
    if (seq[e] == '\n') {
        *match_length = e + 1;
    } else {
        // Waits so that the LF of a split CRLF is consumed with the delimiter and not given to the
        // next part.
        if (e + 1 >= avail) return may_wait ? UNDECIDED : NO_MATCH;
        *match_length = e + 1 + (seq[e + 1] == '\n');
    }
    *entry = found;
    return MATCH;
}

bool MimeStreamReader::Dispatch(DelimiterEntry* entry) {
    // The match has consumed a terminator, so the next byte starts a line. This is worked out
    // before the handler runs, because a handler may pop and free this entry.
    at_line_start_ = (entry->flags & 2) || entry->kind == 1;
    bool ok;
    switch (entry->kind) {
        case 1: ok = OnEntityEnd(entry); break;
        case 2: ok = OnBoundaryLine(entry); reader_state_ = 3; break;
        default: ok = OnCloseBoundary(entry); reader_state_ = 3; break;
    }
    current_ = top_;
    return ok;
}

// Takes one chunk. Unless the call fails, its bytes are delivered through OnBodyData, consumed by
// a delimiter match or held in the pre-buffer for the next call. With final set nothing is held,
// since no more bytes will come to decide a match.
int MimeStreamReader::Put(const char* bytes, size_t length, bool final) {
    if (input_ended_) return kPutInputEnded;
    reader_state_ = 1;
    if (final) {
        input_ended_ = 1;
        reader_state_ = 3;
    }
    if (!current_) current_ = top_;
    if (!bytes) length = 0;
    size_t pos = 0;
    bool chunk_done = false;

    if (held_ > 0) {
        // Held bytes and the start of the chunk form one sequence in the pre-buffer.
        const size_t held = held_;
        // Only as much of the chunk as fits is copied; the scan further down reads from the chunk
        // itself.
        const size_t k = length < size_t(prebuf_capacity_) - held ? length : size_t(prebuf_capacity_) - held;
        if (k) std::memcpy(prebuf_ + held, bytes, k);
        const size_t avail = held + k;
        // Waiting is allowed only when the whole chunk was copied, since the undecided rest must
        // then be all that is left.
        const bool may_wait = !final && k == length;
        size_t p = 0;
        held_ = 0;
        while (p < held) {
            DelimiterEntry* entry = nullptr;
            size_t mlen = 0;
            const Result r = Match(prebuf_ + p, avail - p, may_wait, &entry, &mlen);
            if (r == NO_MATCH) {
                at_line_start_ = 0;
                current_ = top_;
                // Runs to the next line end, where the next match can start, but not past the held
                // bytes.
                const char* stop = FindLineEnd(prebuf_ + p + 1, prebuf_ + held);
                const size_t run = stop - (prebuf_ + p);
                if (!OnBodyData(prebuf_ + p, run)) return kPutFailed;
                p += run;
            } else if (r == MATCH) {
                if (!Dispatch(entry)) return kPutFailed;
                p += mlen;
            } else {
                const size_t rest = avail - p;
                // The empty call delivers nothing, but lets MimeParser begin an entity that is due
                // after a boundary line.
                if (!OnBodyData(bytes, 0)) return kPutFailed;
                std::memmove(prebuf_, prebuf_ + p, rest);
                held_ = static_cast<int32_t>(rest);
                chunk_done = true;
                break;
            }
        }
        // A match may reach into the chunk: with 3 held bytes and a match ending at p = 7, the
        // scan goes on at offset 4.
        if (!chunk_done) pos = p - held;
    }

    // Bytes from undelivered up to pos were scanned without a match. They go out in one call when
    // a match, a hold or the end of the chunk closes the run.
    size_t undelivered = pos;
    while (!chunk_done && pos < length) {
        // Away from a line start only a terminator can begin a match, so the scan jumps to the
        // next one.
        if (!at_line_start_) {
            const char* q = FindLineEnd(bytes + pos, bytes + length);
            pos = q - bytes;
            if (pos >= length) break;
        }
        DelimiterEntry* entry = nullptr;
        size_t mlen = 0;
        const Result r = Match(bytes + pos, length - pos, !final, &entry, &mlen);
        if (r == NO_MATCH) {
            at_line_start_ = 0;
            current_ = top_;
            ++pos;
        } else if (r == MATCH) {
            // Must come before Dispatch: these bytes belong to the entity and delimiter stack as
            // they were before the handler changes them.
            if (!OnBodyData(bytes + undelivered, pos - undelivered)) return kPutFailed;
            if (!Dispatch(entry)) return kPutFailed;
            pos += mlen;
            undelivered = pos;
        } else {
            const size_t rest = length - pos;
            if (rest > size_t(prebuf_capacity_)) {
                issues_.Add('C', "prebuf is FULL");
                return kPutFailed;
            }
            if (!OnBodyData(bytes + undelivered, pos - undelivered)) return kPutFailed;
            std::memcpy(prebuf_, bytes + pos, rest);
            held_ = static_cast<int32_t>(rest);
            chunk_done = true;
        }
    }
    if (!chunk_done && !OnBodyData(bytes + undelivered, length - undelivered)) return kPutFailed;

    // Counted after parsing, so the chunk that reaches the limit is still taken whole and the next
    // Put is refused. A limit of 51200 KiB is reached at 52428800 bytes.
    total_ += length;
    if (total_ / 1024 >= size_limit_) input_ended_ = 1;
    if (input_ended_ && !OnEndOfInput()) return kPutFailed;
    return kPutAccepted;
}

// ---- HeaderBlockCollector ----

namespace {
// A space or tab lies below '!', so "Subject : x" fails at the blank and its line is skipped.
bool IsNameByte(unsigned char c) { return c >= '!' && c <= '~' && c != ':'; }
bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }
}  // namespace

HeaderBlockCollector::HeaderBlockCollector(const VEXAllocator* allocator, MimeIssueList& issues)
    : allocator_(allocator), issues_(issues), fields_(allocator, 256), decoder_(issues) {}

HeaderBlockCollector::~HeaderBlockCollector() {
    name_.Free(allocator_);
    value_.Free(allocator_);
}

// Makes the collector ready for another block. The buffers keep their memory; their texts are cut
// to empty so that no old name or value shows up in the next block.
void HeaderBlockCollector::Reset() {
    state_ = 0;
    name_complete_ = false;
    name_.length = value_.length = 0;
    if (name_.data) name_.data[0] = 0;
    if (value_.data) value_.data[0] = 0;
    if (fields_.Count()) fields_.Clear();
}

void HeaderBlockCollector::StartName(unsigned char c) {
    name_.length = value_.length = 0;
    if (value_.data) value_.data[0] = 0;
    const char byte = static_cast<char>(c);
    name_.Append(allocator_, &byte, 1);
    name_complete_ = false;
}

void HeaderBlockCollector::Store(MimeEntity&, bool with_value) {
    // A failed growth of the field list loses the field without a report.
    fields_.AppendField(NameText(), static_cast<int32_t>(name_.length), with_value ? ValueText() : "",
                               with_value ? static_cast<int32_t>(value_.length) : 0);
}

// The state survives between calls, so a header may be split at any byte. 0 is the start of the
// block, 1 a name, 2 a line end inside a name, 3 a value, 4 a line end after a value, 5 a rejected
// line being skipped and 6 the line end after it. A value is stored only when the next line shows
// that it is not continued; ProcessHeaderFields stores the last one.
void HeaderBlockCollector::Feed(const char* bytes, size_t length, MimeEntity& entity) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = b[i];
        switch (state_) {
            case 0:
                if (IsNameByte(c)) {
                    StartName(c);
                    state_ = 1;
                } else {
                    issues_.Add('E', "invalid symbol in field name [%c], at begin", c);
                    state_ = 5;
                }
                break;
            case 1:
                if (IsNameByte(c)) {
                    const char byte = static_cast<char>(c);
                    name_.Append(allocator_, &byte, 1);
                } else if (c == ':') {
                    name_complete_ = true;
                    state_ = 3;
                } else {
                    issues_.Add('E', "invalid symbol in field name [%c], current name: [%s]", c, NameText());
                    state_ = IsLineEnd(c) ? 2 : 5;
                }
                break;
            case 2:
                if (IsLineEnd(c)) break;
                if (IsBlank(c)) {
                    issues_.Add('E', "prohibited name folding in header, current name: [%s]", NameText());
                    state_ = 5;
                } else {
                    issues_.Add('E', "not a name-value format in header, current name: [%s]", NameText());
                    // The line without a colon is dropped, but this byte already belongs to the
                    // next line and may start a name at once.
                    if (IsNameByte(c)) {
                        StartName(c);
                        state_ = 1;
                    } else {
                        state_ = 5;
                    }
                }
                break;
            case 3: {
                if (IsLineEnd(c)) {
                    state_ = 4;
                    break;
                }
                const char* end = FindLineEnd(bytes + i, bytes + length);
                value_.Append(allocator_, bytes + i, end - (bytes + i));
                // Set one short, so that the loop's increment lands on the terminator, or ends the
                // loop when the piece has none.
                i = end - bytes - 1;
                break;
            }
            case 4:
                if (IsLineEnd(c)) break;
                if (IsNameByte(c)) {
                    Store(entity, true);
                    StartName(c);
                    state_ = 1;
                } else if (IsBlank(c)) {
                    // A folded line loses its terminators and keeps its leading blank: "X: a\r\n
                    // b" gives the value " a b".
                    const char byte = static_cast<char>(c);
                    value_.Append(allocator_, &byte, 1);
                    state_ = 3;
                } else {
                    issues_.Add('E', "invalid symbol in field value [%c], current name: [%s], current value: [%s]", c,
                                NameText(), ValueText());
                    state_ = 5;
                }
                break;
            case 5:
                // The name is complete here only after an error in state 4. The field is then kept
                // with an empty value, and clearing the flag makes this happen once.
                if (name_complete_) {
                    Store(entity, false);
                    name_complete_ = false;
                    name_.length = 0;
                }
                if (IsLineEnd(c)) state_ = 6;
                break;
            case 6:
                if (IsNameByte(c)) {
                    StartName(c);
                    state_ = 1;
                } else if (!IsLineEnd(c)) {
                    state_ = 5;
                }
                break;
        }
    }
    // Rejected lines are recorded too. The blank line that ends the block is consumed by the match
    // and does not arrive here: "A: b\r\n\r\n" adds 4 to the size.
    entity.AppendRawHeader(bytes, length);
    entity.headers_size_ += static_cast<uint32_t>(length);
}

// Called when the block has ended. It stores the pending field, hands the list to the entity by a
// swap instead of a copy, and then parses the fields that the parser itself depends on.
void HeaderBlockCollector::ProcessHeaderFields(MimeEntity& entity) {
    if (state_ != 5 && name_complete_) Store(entity, true);
    HeaderFieldList& fields = entity.fields_;
    fields.Swap(fields_);
    const int count = fields.Count();
    for (int i = 0; i < count; ++i) {
        const char* value;
        const char* name = fields.GetAt(&value, nullptr, i);
        if (MimeEqualNoCase(name, "Content-Type") || MimeEqualNoCase(name, "Content-Disposition")) {
            // Both names share the eight bytes "Content-", so the byte at index 8 tells them
            // apart.
            ParametrizedField& field = name[8] == 'T' || name[8] == 't'
                                           ? static_cast<ParametrizedField&>(entity.content_type_)
                                           : static_cast<ParametrizedField&>(entity.disposition_);
            field.Parse(value);
            if (field.UsesRfc2231()) {
                const int block = BuildDecodedParameterValue(field, entity.decoded_);
                if (block > 0) fields.SetDecodedIndex(i, static_cast<uint32_t>(block));
                // Skips the encoded-word step below, which could replace the index just set.
                continue;
            }
        } else if (MimeEqualNoCase(name, "Content-Transfer-Encoding")) {
            entity.cte_.Parse(value);
        } else if (MimeEqualNoCase(name, "Received")) {
            // The entity owns the object only once AddReceivedField has returned true; on false or
            // a throw it must be deleted here.
            auto* received = vex::NewOrThrow<MimeReceivedField>(allocator_, allocator_);
            try {
                received->Parse(value);
            } catch (...) {
                vex::Delete(allocator_, received);
                throw;
            }
            bool added = false;
            try {
                added = entity.AddReceivedField(received);
            } catch (...) {
                vex::Delete(allocator_, received);
                throw;
            }
            if (!added) {
                vex::Delete(allocator_, received);
            }
        }
        // An encoded word starts with "=?", so a value without it needs no decoding.
        if (*value && std::strstr(value, "=?")) {
            const int block = decoder_.Decode(entity.decoded_, value);
            if (block > 0) fields.SetDecodedIndex(i, static_cast<uint32_t>(block));
        }
    }
}

// ---- MimeParser ----

MimeParser::MimeParser(const VEXAllocator* allocator)
    : MimeStreamReader(allocator, kMimeSizeLimitKib), collector_(allocator, issues_) {
    // A message opens with a header block, so the blank line ending it is the first delimiter to
    // expect.
    PushEntry(1, nullptr, 0, 0);
    root_ = NewEntity();
    current_ = root_;
}

MimeParser::~MimeParser() {
    // Children before their parent, then the following siblings; no recursion, however deep.
    MimeEntity* e = root_;
    while (e) {
        if (e->first_child_) {
            MimeEntity* child = e->first_child_;
            // Cleared before going down, so that the way back up finds the parent without children
            // and deletes it.
            e->first_child_ = nullptr;
            e = child;
            continue;
        }
        // Read before e is freed. Only the last sibling leads up, so a parent comes up again when
        // its children are gone.
        MimeEntity* next = e->next_sibling_ ? e->next_sibling_ : e->parent_;
        DestroyEntity(e);
        e = next;
    }
}

MimeEntity* MimeParser::NewEntity() {
    MimeEntity* entity = vex::NewOrThrow<MimeEntity>(allocator_, allocator_, 1);
    ++entities_;
    return entity;
}

// False means that no entity may be created. Callers treat this as success, and the handlers do
// nothing more once entity_limit_reached_ is set.
bool MimeParser::MayAddEntity() {
    if (entity_limit_reached_) return false;
    if (entities_ < kMaxEntities) return true;
    entity_limit_reached_ = true;
    // Kept even in a full list: a rule must be able to tell that the rest went unchecked.
    issues_.AddAlways('E', kMimeEntityLimitIssue);
    EndInput();
    return false;
}

void MimeParser::DestroyEntity(MimeEntity* entity) {
    vex::Delete(allocator_, entity);
}

// Creates the entity that a boundary line announced: in state 2 as first child of current_, in
// state 3 as its next sibling. In other states nothing is due. A true result does not prove that
// an entity was made, so callers check entity_limit_reached_ as well.
bool MimeParser::BeginEntity() {
    if (state_ != 2 && state_ != 3) return true;
    if (!current_) {
        issues_.Add('C', "Current entity in a wrong state");
        return false;
    }
    if (!MayAddEntity()) return true;
    MimeEntity* entity = NewEntity();
    if (state_ == 2) {
        entity->parent_ = current_;
        current_->first_child_ = entity;
    } else {
        entity->parent_ = current_->parent_;
        current_->next_sibling_ = entity;
    }
    current_ = entity;
    state_ = 0;
    return true;
}

bool MimeParser::OnBodyData(const char* bytes, size_t length) {
    if (entity_limit_reached_) return true;
    // State 1 is the preamble after multipart headers, 4 the epilogue after a close line. Both are
    // kept for the root only; those of nested multiparts are dropped.
    if (state_ == 1 || state_ == 4) {
        if (current_ == root_ && length) {
            if (state_ == 1) root_->AppendPreamble(bytes, length);
            else root_->AppendEpilogue(bytes, length);
        }
        return true;
    }
    if (!BeginEntity()) return false;
    if (length == 0 || entity_limit_reached_) return true;
    // A kind 1 entry on top means that the header block has not ended yet.
    if (Top() && Top()->kind == 1) {
        if (current_ && current_->state_ == MimeEntity::NONE) {
            collector_.Feed(bytes, length, *current_);
            return true;
        }
        issues_.Add('C', "handling header while the current entity either in a wrong state or not exist");
        return false;
    }
    if (!current_ || current_->state_ != MimeEntity::HEADERS_PARSED) {
        issues_.Add('C', "handling message body while the current entity either in a wrong state or not exist");
        return false;
    }
    const int type = current_->content_type_.Code();
    const int cte = current_->cte_.Code();
    // The bytes of a multipart go to preamble, epilogue or children, and a message with one of
    // these codes is parsed as a child, so neither may get body bytes. A message with another
    // encoding code is collected as a plain body.
    if (type == MIME_TYPE_MULTIPART || (type == MIME_TYPE_MESSAGE && (cte == 0 || cte == MIME_CTE_7BIT || cte == MIME_CTE_8BIT))) {
        issues_.Add('C', "handling message body while the current entity has composite content type");
        return false;
    }
    return current_->AppendBody(bytes, length);
}

void MimeParser::PushBoundary(const char* boundary, int32_t length) {
    // The whole boundary goes into both texts, so that a long one keeps them apart.
    MimeBuffer text;
    // Frees the buffer on a throw too; PushEntry has made its own copies.
    struct Guard {
        const VEXAllocator* a;
        MimeBuffer& b;
        ~Guard() { b.Free(a); }
    } guard{allocator_, text};
    if (!text.Append(allocator_, "--", 2) || !text.Append(allocator_, boundary, length) || !text.Append(allocator_, "--", 2))
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    // The close line goes below the boundary line, and OnCloseBoundary relies on this order.
    // Boundary "x1" gives "--x1--" with length 6, then "--x1" with length 4 from the same buffer.
    PushEntry(3, text.data, static_cast<int32_t>(text.length), 3);
    PushEntry(2, text.data, static_cast<int32_t>(text.length) - 2, 3);
}

// Ends the header block of the current entity and chooses by its type what comes next: another
// header block for a message, boundary lines for a multipart, body bytes for the rest.
bool MimeParser::OnEntityEnd(DelimiterEntry* entry) {
    if (entity_limit_reached_) return true;
    if (!current_) return false;
    // A blank line right after a boundary line still has to make its entity, one without headers.
    if (!BeginEntity()) return false;
    if (entity_limit_reached_) return true;
    MimeEntity* entity = current_;
    collector_.ProcessHeaderFields(*entity);
    entity->state_ = MimeEntity::HEADERS_PARSED;
    if (entity == root_) reader_state_ = 2;
    collector_.Reset();
    while (Top() && Top() != entry) PopEntry();
    PopEntry();
    const int type = entity->content_type_.Code();
    const int cte = entity->cte_.Code();
    if (type == MIME_TYPE_MESSAGE && (cte == 0 || cte == MIME_CTE_7BIT || cte == MIME_CTE_8BIT)) {
        if (!MayAddEntity()) return true;
        MimeEntity* child = NewEntity();
        child->parent_ = entity;
        entity->first_child_ = child;
        current_ = child;
        // The nested message begins at once with its own header block; no delimiter line separates
        // it from its parent.
        PushEntry(1, nullptr, 0, 0);
        state_ = 0;
    } else if (type == MIME_TYPE_MULTIPART) {
        int32_t length = 0;
        const char* boundary = entity->content_type_.GetBoundary(&length);
        if (boundary) PushBoundary(boundary, length);
        else issues_.Add('E', "boundary parameter not found for multipart message");
        // Without a boundary no delimiter was pushed, so what follows counts as preamble until an
        // outer boundary line matches.
        state_ = 1;
    } else {
        state_ = 0;
    }
    return true;
}

// Ends the part before the line and prepares for the one after it. The matched entry stays on the
// stack, as more parts may follow; boundary entries above it belong to inner multiparts that were
// not closed.
bool MimeParser::OnBoundaryLine(DelimiterEntry* entry) {
    if (entity_limit_reached_) return true;
    for (DelimiterEntry* e = entry->newer; e; e = e->newer)
        if (e->kind == 2 || e->kind == 3) issues_.Add('W', "outer level boundary found, boundary %s not found", e->text);
    while (Top() != entry) PopEntry();
    // A header block cut short by the delimiter must not leak its pending field into the next part.
    collector_.Reset();
    // The next part starts with headers. Its entity is made later, by BeginEntity.
    PushEntry(1, nullptr, 0, 0);
    // At the first boundary line current_ is the multipart itself, and the coming part will be its
    // first child.
    if (state_ == 1) {
        state_ = 2;
        return true;
    }
    state_ = 3;
    // Without the leading "--" the text can be compared with the boundary parameter.
    const char* b = entry->text + 2;
    const size_t b_length = entry->length - 2;
    // Climbs to the part whose parent owns this boundary, marking entities as parsed on the way.
    // If multipart "a" holds multipart "b" with a leaf and "--a" arrives inside the leaf, the leaf
    // and "b" are completed and current_ ends at "b", whose sibling comes next.
    for (MimeEntity* e = current_; e;) {
        e->state_ = MimeEntity::PARSED;
        reader_state_ = 3;
        MimeEntity* parent = e->parent_;
        if (!parent) break;
        int32_t n = 0;
        const char* pb = parent->content_type_.GetBoundary(&n);
        if (pb && size_t(n) == b_length && std::memcmp(pb, b, b_length) == 0) break;
        current_ = e = parent;
    }
    return true;
}

bool MimeParser::OnCloseBoundary(DelimiterEntry* entry) {
    if (entity_limit_reached_) return true;
    DelimiterEntry* above = entry->newer;
    DelimiterEntry* part = nullptr;
    // The boundary entry pushed together with this close line normally sits right above it.
    // Handling it first ends the last part and unwinds inner multiparts, as one more boundary line
    // would.
    if (above && above->kind == 2 && above->length == entry->length - 2 &&
        std::memcmp(above->text, entry->text, above->length) == 0) {
        part = above;
        if (!OnBoundaryLine(part)) return false;
    }
    for (DelimiterEntry* e = entry->newer; e; e = e->newer)
        if (e != part && (e->kind == 2 || e->kind == 3))
            issues_.Add('W', "outer level boundary found, boundary %s not found", e->text);
    while (Top() != entry) PopEntry();
    // Removes the close entry as well, so neither line of this multipart can match again.
    PopEntry();
    collector_.Reset();
    if (!current_) return false;
    // State 2 means that no part was begun and current_ is the multipart itself. Otherwise
    // current_ is its last part, and the parent is the multipart that ends here.
    if (state_ == 2) {
        current_->state_ = MimeEntity::PARSED;
    } else if (current_->parent_) {
        current_ = current_->parent_;
        current_->state_ = MimeEntity::PARSED;
        reader_state_ = 3;
    } else {
        current_ = nullptr;
    }
    state_ = 4;
    return true;
}

// Put calls this once the input has ended. An entity without a delimiter after it, such as a
// simple one-part message, becomes PARSED here if it has body bytes.
bool MimeParser::OnEndOfInput() {
    if (state_ == 0 && current_ && current_->state_ == MimeEntity::HEADERS_PARSED && current_->GetOriginalBodyLength() > 0) {
        current_->state_ = MimeEntity::PARSED;
        reader_state_ = 3;
    }
    issues_.LogInfo();
    return true;
}

// After the end of input the root is marked PARSED wherever the parse stopped, so Readable() holds
// for the root of a truncated message too.
MimeEntity* MimeParser::GetRootEntity() {
    if (root_ && InputEnded() && root_->state_ != MimeEntity::PARSED) root_->state_ = MimeEntity::PARSED;
    return root_;
}

namespace {
bool Descends(const MimeEntity* e) {
    const int type = e->ContentType().Code();
    return type == MIME_TYPE_MULTIPART || type == MIME_TYPE_MESSAGE;
}

// Depth-first without recursion: the next entity and the change of level.
const MimeEntity* NextInWalk(const MimeEntity* e, const MimeEntity* root, int* level) {
    if (Descends(e) && e->FirstChild()) {
        ++*level;
        return e->FirstChild();
    }
    // Climbs until an ancestor has a next sibling, and stops at root to stay inside its subtree.
    // For a root with children a and c, where a holds b, the walk gives root 0, a 1, b 2, c 1.
    while (e && e != root) {
        if (e->NextSibling()) return e->NextSibling();
        e = e->Parent();
        if (*level > 0) --*level;
    }
    return nullptr;
}
}  // namespace

// Zero matches any type or any disposition, so CountEntities(0, 0) counts each entity that the
// walk reaches.
int MimeParser::CountEntities(int type, int disposition) const {
    int count = 0, level = 0;
    for (const MimeEntity* e = root_; e; e = NextInWalk(e, root_, &level)) {
        if ((type == 0 || e->ContentType().Code() == type) && (disposition == 0 || e->ContentDisposition().Code() == disposition))
            ++count;
    }
    return count;
}

void MimeParser::Dump(FILE* file) {
    int level = 0;
    for (const MimeEntity* e = root_; e; e = NextInWalk(e, root_, &level)) {
        std::fprintf(file, "---> level = %d\n\n", level);
        // The walk hands out const pointers while MimeEntity::Dump is not const; the entities were
        // not created const, so the cast is valid.
        const_cast<MimeEntity*>(e)->Dump(file);
    }
}
