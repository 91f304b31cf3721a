/*
 * Converts one request's text between two code pages through a fixed pivot of UTF-16 units.
 * convert checks the request, settles both code pages, by detection if asked, and passes on to
 * run, which alternates between decoding a chunk into the pivot and encoding it into the room that
 * Output grants. Output holds the growth policy and writes a changed buffer back into the request
 * at once. In the request, error takes a single code while status gathers bits. A registry
 * reference must already be held, because run clones the shared converters and takes no reference
 * itself.
 */
#include <string.h>

#include <algorithm>

#include <unicode/ucnv_cb.h>

#include "codepages.h"
#include "DIdavo/VexMemory.h"

namespace transcode {
namespace {

constexpr int32_t kPivotUnits = 1024;
constexpr int32_t kSubstitutionUnits = 64;
constexpr size_t kScratchBytes = 1024;
constexpr size_t kUnsetOffset = ~static_cast<size_t>(0);

struct ToUnicodeState {
    uint32_t* status;
    bool stop;
    const UChar* substitution;
    int32_t substitution_length;
    int32_t bad_length;  // of the sequence that stopped the run
};

// ICU calls this with the failure already in *error: returning with it set ends ucnv_toUnicode,
// clearing it lets decoding go on. Without a substitution, the clearing alone drops the bad bytes.
void on_bad_input(const void* context, UConverterToUnicodeArgs* args, const char* bytes,
                              int32_t length, UConverterCallbackReason reason, UErrorCode* error) {
    // ICU also reports reset, close and clone through this callback. Those are not input errors,
    // and they must leave before the context is touched.
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
    auto* state = static_cast<ToUnicodeState*>(const_cast<void*>(context));
    *state->status |= TRANSCODE_STATUS_INVALID_INPUT;
    if (state->stop) {
        state->bad_length = length;
        return;
    }
    *error = U_ZERO_ERROR;
    if (state->substitution_length > 0)
        ucnv_cbToUWriteUChars(args, state->substitution, state->substitution_length, 0, error);
}

struct Clones {
    UConverter* source = nullptr;
    UConverter* target = nullptr;
    ~Clones() {
        if (source != nullptr) ucnv_close(source);
        if (target != nullptr) ucnv_close(target);
    }
};

// A converter carries shift state, held-back bytes and its callbacks, so each run works on its own
// copy. Null covers both a missing shared converter and a failed clone; ICU's warnings on success
// don't count as failure.
UConverter* clone(const UConverter* shared) {
    if (shared == nullptr) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UConverter* copy = ucnv_clone(shared, &status);
    if (U_FAILURE(status)) {
        if (copy != nullptr) ucnv_close(copy);
        return nullptr;
    }
    return copy;
}

void fail(transcode_request_t* request, int32_t error) {
    request->error = error;
    request->status |= TRANSCODE_STATUS_FAILED;
}

bool validate(const transcode_request_t* request) {
    if (request->input == nullptr) return false;
    const bool in_place = (request->flags & (TRANSCODE_IN_PLACE | TRANSCODE_IN_PLACE_MOVABLE)) != 0;
    // In place the output names the input's own buffer and bounds every write.
    if (in_place) return request->output != nullptr && (request->offsets_out == nullptr || request->allocator != nullptr);
    // Without a buffer, the allocator supplies one in the first growth step. A request that only
    // detects needs neither, since convert returns before run, but an offsets map would still need
    // the allocator.
    if (request->output == nullptr) {
        if (request->allocator != nullptr) return true;
        return (request->flags & TRANSCODE_DETECT_ONLY) != 0 && request->offsets_out == nullptr;
    }
    return request->offsets_out == nullptr || request->allocator != nullptr;
}

// A nonzero id wins over a name and replaces it, with null for an unknown id, which convert then
// rejects. An unknown name stays set with id 0, so it passes convert's null check and is left to
// the converter lookup in run.
void resolve(const char*& name, int32_t& id) {
    if (id != 0) {
        name = cp_id_to_name(id);
    } else if (name != nullptr) {
        id = cp_name_to_id(name);
    }
}

// Replaces the source code page only on a hit, so one the caller gave survives as the fallback.
// The signature is tried first, and a hit skips the statistics.
void detect(transcode_request_t* request, size_t length) {
    if ((request->flags & (TRANSCODE_DETECT_STATISTICS | TRANSCODE_DETECT_SIGNATURE)) == 0)
        request->flags |= TRANSCODE_DETECT_STATISTICS | TRANSCODE_DETECT_SIGNATURE;
    if (request->flags & TRANSCODE_DETECT_SIGNATURE) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t signature_length = 0;
        // The minimum is taken before the narrowing, so a huge length can't overflow int32_t:
        // length 3 probes 3 bytes, length 5000000000 probes 4.
        const int32_t probe = static_cast<int32_t>(std::min<size_t>(length, 4));
        const char* name = ucnv_detectUnicodeSignature(request->input, probe, &signature_length, &status);
        const int id = (U_SUCCESS(status) && name != nullptr) ? cp_name_to_id(name) : 0;
        if (id != 0) {
            request->from_id = id;
            request->from_name = cp_id_to_name(id);
            request->status |= TRANSCODE_STATUS_DETECTED;
            return;
        }
    }
    if (request->flags & TRANSCODE_DETECT_STATISTICS) {
        const int id = detect_cyrillic_codepage(request->input, length);
        if (id != 0) {
            request->from_id = id;
            request->from_name = cp_id_to_name(id);
            request->status |= TRANSCODE_STATUS_DETECTED;
        }
    }
}

// The output side of a run: where the converted bytes go and how the room grows.
class Output {
public:
    explicit Output(transcode_request_t* request) : request_(request) {
        const uint32_t flags = request->flags;
        in_place_ = (flags & (TRANSCODE_IN_PLACE | TRANSCODE_IN_PLACE_MOVABLE)) != 0;
        reserve_ = (flags & TRANSCODE_NO_TERMINATOR) ? 0 : 1;
        base_ = request->output;
        capacity_ = request->output_size;
        if (in_place_) {
            const auto input = reinterpret_cast<uintptr_t>(request->input);
            const auto base = reinterpret_cast<uintptr_t>(base_);
            // The first test keeps the unsigned subtraction from wrapping. Input that starts 20
            // bytes into a 100-byte buffer overlaps, and limit later adds those 20.
            overlaps_ = base <= input && input - base < capacity_;
        }
    }

    char* base() const { return base_; }
    size_t used() const { return used_; }
    void advance(size_t n) { used_ += n; }

    // Writable room: never past the capacity less the terminator's byte, and in place never over
    // input not yet read.
    size_t limit(size_t unread_offset) const {
        size_t limit = capacity_ > reserve_ ? capacity_ - reserve_ : 0;
        if (in_place_ && overlaps_) {
            const size_t input_start = static_cast<size_t>(request_->input - base_);
            // kUnsetOffset exceeds the span on the right, so passing it lifts the cap once the
            // whole input is decoded. With the input at the buffer's start, capacity 100, a
            // terminator and 40 bytes read, the limit is min(99, 40) = 40.
            if (unread_offset <= capacity_ - input_start) limit = std::min(limit, input_start + unread_offset);
        }
        return std::max(limit, used_);
    }

    // More room after the limit was reached: false ends the run with the request's codes set.
    bool grow(int32_t** aux, bool want_aux) {
        const VEXAllocator* allocator = request_->allocator;
        const uint32_t flags = request_->flags;
        if (in_place_) {
            if (!(flags & TRANSCODE_IN_PLACE_MOVABLE)) return full(TRANSCODE_STATUS_OUTPUT_FULL);
            if (allocator == nullptr) return full(TRANSCODE_STATUS_IN_PLACE_OVERFLOW);
            // The input buffer stays the caller's: the rest goes into a new buffer of our own.
            const size_t size = std::max<size_t>(16, std::max(capacity_, used_ + reserve_) * 3 / 2);
            char* moved = static_cast<char*>(VEXMalloc(allocator, size));
            if (moved == nullptr) return no_memory();
            if (used_ != 0) memcpy(moved, base_, used_);
            base_ = moved;
            capacity_ = size;
            // The output no longer shares memory with the input, so limit drops its cap and the
            // next growth takes the realloc path below.
            in_place_ = false;
            request_->output = base_;
            request_->output_size = capacity_;
            return grow_aux(aux, want_aux);
        }
        if (allocator == nullptr) return full(TRANSCODE_STATUS_OUTPUT_FULL);
        // Half as much again, at least 16: a run that starts with no room goes 0, 16, 24, 36.
        const size_t size = std::max<size_t>(16, capacity_ * 3 / 2);
        char* grown = static_cast<char*>(VEXRealloc(allocator, base_, size));
        if (grown == nullptr) return no_memory();
        base_ = grown;
        capacity_ = size;
        // The request names the new buffer before the offsets array grows, so if that second
        // allocation fails the caller still has the right pointer to free.
        request_->output = base_;
        request_->output_size = capacity_;
        return grow_aux(aux, want_aux);
    }

    void terminate() {
        if (reserve_ != 0 && base_ != nullptr && used_ < capacity_) base_[used_] = '\0';
    }

    // Tells a full buffer from a failed allocation. grow returns false for both, but only a full
    // buffer lets run go on counting.
    bool full_stop() const { return full_; }

private:
    // The array holds one int32_t per output byte and run indexes it by the bytes used, so it has
    // to match the new capacity before the next step.
    bool grow_aux(int32_t** aux, bool want_aux) {
        if (!want_aux) return true;
        int32_t* grown = vex::ResizeArray(request_->allocator, *aux, capacity_);
        if (grown == nullptr) return no_memory();
        *aux = grown;
        return true;
    }
    bool full(uint32_t status) {
        request_->error = TRANSCODE_ERROR_OUTPUT_FULL;
        request_->status |= status;
        full_ = true;
        return false;
    }
    bool no_memory() {
        request_->error = TRANSCODE_ERROR_NO_MEMORY;
        return false;
    }

    transcode_request_t* request_;
    char* base_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t reserve_ = 1;
    bool in_place_ = false;
    bool overlaps_ = false;
    bool full_ = false;
};

void run(transcode_request_t* request, size_t length) {
    Clones clones;
    clones.source = clone(registry_source(request->from_id));
    clones.target = clone(registry_target(request->to_id));
    if (clones.source == nullptr || clones.target == nullptr) {
        fail(request, TRANSCODE_ERROR_NO_CONVERTER);
        return;
    }

    UChar substitution[kSubstitutionUnits];
    int32_t substitution_length = 0;
    if (request->substitution != nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        // The substitution comes in the target code page but is inserted on the Unicode side, so
        // it is decoded first. It may have at most 63 units: exactly 64 leaves no room for ICU's
        // terminator and gives the warning rejected below.
        substitution_length =
            ucnv_toUChars(clones.target, substitution, kSubstitutionUnits, request->substitution, -1, &status);
        ucnv_reset(clones.target);
        if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) {
            fail(request, TRANSCODE_ERROR_ARGUMENT);
            return;
        }
    }

    const VEXAllocator* allocator = request->allocator;
    const bool want_offsets = request->offsets_out != nullptr;
    size_t* offsets = nullptr;
    int32_t* aux = nullptr;
    Output out(request);
    if (want_offsets) {
        offsets = vex::NewArray<size_t>(allocator, std::max<size_t>(length, 1));
        if (offsets == nullptr) {
            request->error = TRANSCODE_ERROR_NO_MEMORY;
            return;
        }
        // 0 is a real output offset, so an unset entry needs a value of its own. The map goes to
        // the caller right after this, and stays the caller's to release even if the run fails
        // later.
        for (size_t i = 0; i < length; ++i) offsets[i] = kUnsetOffset;
        *request->offsets_out = offsets;
        if (request->output_size != 0) {
            aux = vex::NewArray<int32_t>(allocator, request->output_size);
            if (aux == nullptr) {
                request->error = TRANSCODE_ERROR_NO_MEMORY;
                return;
            }
        }
    }

    ToUnicodeState state{&request->status, (request->flags & TRANSCODE_STOP_ON_INVALID) != 0, substitution,
                         substitution_length, 0};
    UConverterToUCallback previous_action;
    const void* previous_context;
    {
        UErrorCode status = U_ZERO_ERROR;
        ucnv_setToUCallBack(clones.source, on_bad_input, &state, &previous_action, &previous_context, &status);
    }

    UChar pivot[kPivotUnits];
    int32_t pivot_offsets[kPivotUnits];
    char scratch[kScratchBytes];
    const char* const input = request->input;
    const char* source = input;
    const char* const source_end = input + length;
    const UChar* pending = pivot;
    UChar* pending_end = pivot;
    size_t chunk_start = 0;  // input offset of the pivot's first unit's chunk
    bool read_all = false;
    bool counting = false;  // output full: only the size of the rest is wanted

    for (;;) {
        // A full output leaves units pending, and those must be encoded before the pivot is
        // overwritten.
        if (pending == pending_end && !read_all) {
            pending = pending_end = pivot;
            chunk_start = static_cast<size_t>(source - input);
            UErrorCode status = U_ZERO_ERROR;
            // Flush is true on every call because source_end is the real end of the input: a
            // sequence cut off there is reported as bad instead of being held back for more.
            ucnv_toUnicode(clones.source, &pending_end, pivot + kPivotUnits, &source, source_end,
                           want_offsets ? pivot_offsets : nullptr, true, &status);
            if (status == U_BUFFER_OVERFLOW_ERROR) {
                // The pivot is full; more to read.
            } else if (U_FAILURE(status)) {
                // Stopping on bad input sets no error code, and what was decoded before it is
                // still encoded. Stepping back makes consumed_out end in front of the bad
                // sequence: 10 bytes read, the last 2 bad, gives 8.
                read_all = true;
                source -= state.bad_length;
            } else {
                read_all = true;
            }
            // Counts input decoded into the pivot, which can be ahead of what was written when the
            // output fills up.
            if (request->consumed_out != nullptr) *request->consumed_out = static_cast<size_t>(source - input);
        }

        const UChar* step_start = pending;
        UErrorCode status = U_ZERO_ERROR;
        size_t produced;
        if (counting) {
            char* target = scratch;
            ucnv_fromUnicode(clones.target, &target, scratch + kScratchBytes, &pending, pending_end, nullptr,
                             read_all, &status);
            produced = static_cast<size_t>(target - scratch);
        } else if (out.base() == nullptr) {
            // No buffer yet: the first growth step allocates it.
            status = U_BUFFER_OVERFLOW_ERROR;
            produced = 0;
        } else {
            char* const before = out.base() + out.used();
            char* target = before;
            // source is already past everything held in the pivot, so in place the bytes before it
            // may be overwritten. Once all input is decoded, only the capacity bounds the write.
            char* const target_limit = out.base() + out.limit(read_all ? kUnsetOffset : static_cast<size_t>(source - input));
            int32_t* const step_offsets = aux != nullptr ? aux + out.used() : nullptr;
            ucnv_fromUnicode(clones.target, &target, target_limit, &pending, pending_end, step_offsets, read_all,
                             &status);
            produced = static_cast<size_t>(target - before);
            if (offsets != nullptr && step_offsets != nullptr) {
                const int32_t pivot_base = static_cast<int32_t>(step_start - pivot);
                for (size_t j = 0; j < produced; ++j) {
                    // ICU gives -1 for bytes it can't tie to this call's input, such as the rest
                    // of a character held back when the previous call ran out of room.
                    if (step_offsets[j] < 0) continue;
                    const int32_t unit = pivot_base + step_offsets[j];
                    if (pivot_offsets[unit] < 0) continue;
                    const size_t in = chunk_start + static_cast<size_t>(pivot_offsets[unit]);
                    // The first output byte of an input position wins. If input byte 3 becomes two
                    // bytes written at 6 and 7, offsets[3] is set to 6 and the second byte finds
                    // it taken.
                    if (in < length && offsets[in] == kUnsetOffset) offsets[in] = out.used() + j;
                }
            }
            out.advance(produced);
            if (request->written_out != nullptr) *request->written_out = out.used();
        }
        // Added to in both modes, so it ends as the bytes written plus the bytes only counted.
        if (request->needed_out != nullptr) *request->needed_out += produced;

        // Handled before the exit test below: ICU may have taken all the units and still hold
        // bytes of the last character, which only another call brings out.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            if (counting) continue;
            if (out.grow(&aux, want_offsets)) continue;
            if (request->needed_out == nullptr || !out.full_stop()) break;
            counting = true;
            continue;
        }
        if (U_FAILURE(status)) {
            fail(request, TRANSCODE_ERROR_NO_CONVERTER);
            break;
        }
        if (read_all && pending == pending_end) break;
    }

    out.terminate();
    if (offsets != nullptr) {
        size_t previous = 0;
        for (size_t i = 0; i < length; ++i) {
            // Input bytes that began no output take the offset of the nearest earlier one that
            // did. Two 2-byte characters that become single bytes give 0, unset, 1, unset, filled
            // to 0, 0, 1, 1.
            if (offsets[i] == kUnsetOffset) offsets[i] = previous;
            else previous = offsets[i];
        }
    }
    {
        UErrorCode status = U_ZERO_ERROR;
        const void* ours;
        UConverterToUCallback action;
        // ucnv_close calls the callback once more, and clones is destroyed after state, which was
        // declared later. Restoring the old callback keeps ICU from holding a pointer to a dead
        // object.
        ucnv_setToUCallBack(clones.source, previous_action, previous_context, &action, &ours, &status);
    }
    if (aux != nullptr) VEXFree(allocator, aux);
}

}  // namespace

void convert(transcode_request_t* request) {
    request->error = TRANSCODE_OK;
    request->status = 0;
    // A rejected request returns before the out values are reset, so they keep what the caller had
    // in them.
    if (!validate(request)) {
        request->error = TRANSCODE_ERROR_ARGUMENT;
        request->status = TRANSCODE_STATUS_FAILED;
        return;
    }
    if (request->consumed_out != nullptr) *request->consumed_out = 0;
    if (request->written_out != nullptr) *request->written_out = 0;
    if (request->needed_out != nullptr) *request->needed_out = 0;
    if (request->used_name_out != nullptr) *request->used_name_out = nullptr;
    if (request->used_id_out != nullptr) *request->used_id_out = 0;
    if (request->offsets_out != nullptr) *request->offsets_out = nullptr;

    const size_t length = request->input_length != 0 ? request->input_length : strlen(request->input);
    resolve(request->from_name, request->from_id);
    resolve(request->to_name, request->to_id);
    if (request->flags & (TRANSCODE_DETECT | TRANSCODE_DETECT_ONLY)) detect(request, length);
    // For a source given by name and not replaced by detection, this is the caller's own pointer,
    // not the table's canonical name.
    if (request->used_name_out != nullptr) *request->used_name_out = request->from_name;
    if (request->used_id_out != nullptr) *request->used_id_out = cp_name_to_id(request->from_name);
    if (request->flags & TRANSCODE_DETECT_ONLY) return;
    if (request->from_name == nullptr) {
        fail(request, (request->flags & TRANSCODE_DETECT) ? TRANSCODE_ERROR_NOT_DETECTED : TRANSCODE_ERROR_ARGUMENT);
        return;
    }
    if (request->to_name == nullptr) {
        fail(request, TRANSCODE_ERROR_ARGUMENT);
        return;
    }
    run(request, length);
}

}  // namespace transcode
