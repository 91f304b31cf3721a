/*
 * Merges contour signatures into a prefix tree, stores the tree as a flat image, and runs cursors
 * over a stream of parts to count completed signatures. ReadSignatureList passes part lists to
 * AddSignature, which numbers and merges them through AddPath. Match and Run feed parts one by
 * one: Feed steps the waiting cursors, collects finished ones, then starts new ones below the
 * root. IVH13FiniteMachine changes the merge rule and Step so that lengths and turning angles
 * count besides classes. Cursors point into the tree, so it must not be cleared while they are
 * still being fed.
 */
#include "FiniteMachine.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "ivh_limits.h"

namespace ivh {
namespace {

// The record holds x at 0, y at 4, id at 8, length at 12, angle at 20 and k at 24; k entries of 5
// bytes follow from 32, then n, then n child offsets of 8 bytes.
constexpr size_t kStateFixedBytes = 40;  // x, y, id, length, angle, k and n

template <class T>
void Put(uint8_t* at, T value) {
    // Copying bytes instead of casting the pointer matters because fields lie unaligned: the
    // double sits at 12, and 5-byte entries shift all that follows them.
    memcpy(at, &value, sizeof value);  // little-endian host
}

template <class T>
T Get(const uint8_t* at) {
    T value;
    memcpy(&value, at, sizeof value);
    return value;
}

// Size of one state's own record without its descendants: 2 signatures and 1 child take 40 + 10 +
// 8 = 58 bytes. The writer and both size calculations rely on it, so it must change together with
// the layout.
int64_t RecordBytes(const MachineState& state) {
    return static_cast<int64_t>(kStateFixedBytes + 5 * state.signatures.size() + 8 * state.children.size());
}

// Angles are whole degrees and compare exactly; lengths are doubles from a square root, hence the
// small margin.
bool SameGeometry(const term_part_t& a, const term_part_t& b) {
    return a.distance.angle == b.distance.angle && fabs(a.distance.length - b.distance.length) < 1e-10;
}

}  // namespace

MatchContext::MatchContext(const VEXAllocator* a)
    : allocator(a), cursors(VexStdAllocator<MatchCursor*>(a)),
      results(std::less<int32_t>(),
              VexStdAllocator<std::pair<const int32_t, MachineVector<MachineVector<int32_t>>>>(a)) {}

// The context owns its cursors, while the states they point to belong to the machine.
MatchContext::~MatchContext() {
    for (MatchCursor* cursor : cursors)
        vex::Delete(allocator, cursor);
}

// Ownership passes on every path, a full list and a failed growth included, so a caller must not
// touch the cursor afterwards.
void MatchContext::Append(MatchCursor* cursor) {
    if (cursors.size() >= kMaxMatchCursors) {
        vex::Delete(allocator, cursor);
        return;
    }
    try {
        cursors.push_back(cursor);
    } catch (const VEXErrorException&) {
        vex_log_error_indication("anti_spam/source/lib/wobl/include/wobl/collection", 243);
        vex::Delete(allocator, cursor);
    }
}

// The angle lies between the way in (p to t) and the way out (t to n). For (0,0), (3,0), (3,4) the
// length is 4, the dot product is 0 and the angle is 90. The length is set even when the result is
// false.
bool ComputeDistance(const shape_t& p, const shape_t& t, const shape_t& n, distance_t* out) {
    const double nx = double(n.x) - t.x, ny = double(n.y) - t.y;
    const double px = double(p.x) - t.x, py = double(p.y) - t.y;
    out->length = sqrt(nx * nx + ny * ny);
    const double h = sqrt(px * px + py * py);
    if (out->length < 1e-10 || h < 1e-10) {
        out->angle = 0;
        return false;
    }
    // The dot product wraps as 32-bit integers do.
    const uint32_t dx1 = uint32_t(n.x) - uint32_t(t.x), dy1 = uint32_t(n.y) - uint32_t(t.y);
    const uint32_t dx2 = uint32_t(t.x) - uint32_t(p.x), dy2 = uint32_t(t.y) - uint32_t(p.y);
    const int32_t dot = static_cast<int32_t>(dx1 * dx2 + dy1 * dy2);
    double cosine = dot / (out->length * h);
    // Rounding can push the ratio just past 1, where acos gives NaN. The test takes the absolute
    // value, so a turn straight back yields 0 degrees, as going straight on does.
    if (fabs(cosine) > 0.9999999999)
        cosine = 1;
    // The cast drops the fraction, so 59.99 degrees becomes 59.
    out->angle = static_cast<int32_t>(acos(cosine) / 3.141592653589793 * 180);
    return true;
}

void ComputeDistances(MachineVector<term_part_t>& parts) {
    const size_t m = parts.size();
    // Adding m before subtracting 1 keeps the unsigned index from wrapping at i = 0, where the
    // last part is the previous one. A single part is its own neighbour and gets length 0 and
    // angle 0.
    for (size_t i = 0; i < m; ++i)
        ComputeDistance(parts[(m + i - 1) % m].shape, parts[i].shape, parts[(i + 1) % m].shape, &parts[i].distance);
}

DeterminedFiniteMachine::DeterminedFiniteMachine(const VEXAllocator* allocator, uint32_t section_id)
    : SimpleSerializableClass(allocator, section_id) {
    m_root = vex::NewOrThrow<MachineState>(allocator, allocator);
}

DeterminedFiniteMachine::~DeterminedFiniteMachine() {
    // Clear empties a state but does not free it, so the root needs its own Delete.
    Clear(m_root);
    vex::Delete(allocator_, m_root);
}

// Without recursion: a machine read from a base may be as deep as its bytes allow. Only when
// the list of pending states cannot grow does a state's rest go by recursion.
void DeterminedFiniteMachine::Clear(MachineState* state) {
    MachineVector<MachineState*> pending{VexStdAllocator<MachineState*>(allocator_)};
    auto take = [&](MachineState* s) {
        while (!s->children.empty()) {
            try {
                // The child is pushed before it is popped: if the push throws, the child is still
                // in the list and the fallback below finds it. Children moved earlier are already
                // out of the list, so none is freed twice.
                pending.push_back(s->children.back());
            } catch (const VEXErrorException&) {
                for (MachineState* child : s->children) {
                    Clear(child);
                    vex::Delete(allocator_, child);
                }
                s->children.clear();
                return;
            }
            s->children.pop_back();
        }
    };
    take(state);
    state->signatures.clear();
    while (!pending.empty()) {
        MachineState* s = pending.back();
        pending.pop_back();
        take(s);
        vex::Delete(allocator_, s);
    }
}

// The new state belongs to nobody until the caller links it to a parent; callers delete it when
// that push fails.
MachineState* DeterminedFiniteMachine::NewState(const term_part_t& part) {
    MachineState* state = vex::NewOrThrow<MachineState>(allocator_, allocator_);
    state->part = part;
    return state;
}

bool DeterminedFiniteMachine::HasData() {
    // AddPath enters each signature number at the root, so one added signature is enough here,
    // even one without parts.
    return m_root->part.HasData() || !m_root->signatures.empty();
}

int64_t DeterminedFiniteMachine::GetSerializedSize() {
    // The sum of all records equals what Serialize returns. Serialize takes no size, so its buffer
    // must hold at least this many bytes.
    int64_t total = 0;
    MachineVector<const MachineState*> pending{VexStdAllocator<const MachineState*>(allocator_)};
    pending.push_back(m_root);
    while (!pending.empty()) {
        const MachineState* s = pending.back();
        pending.pop_back();
        total += RecordBytes(*s);
        pending.insert(pending.end(), s->children.begin(), s->children.end());
    }
    return total;
}

int64_t DeterminedFiniteMachine::Serialize(void* out) {
    if (out == nullptr)
        return 0;
    auto* buffer = static_cast<uint8_t*>(out);
    try {
        // Subtree sizes first, children before parents, then the records in pre-order.
        MachineVector<const MachineState*> order{VexStdAllocator<const MachineState*>(allocator_)};
        order.push_back(m_root);
        // The list grows while it is walked, level by level, so parents stand before their
        // children. The next loop runs backwards and finds each child's subtree size ready when it
        // reaches the parent.
        for (size_t i = 0; i < order.size(); ++i)
            order.insert(order.end(), order[i]->children.begin(), order[i]->children.end());
        std::map<const MachineState*, int64_t, std::less<const MachineState*>,
                 VexStdAllocator<std::pair<const MachineState* const, int64_t>>>
            sizes{std::less<const MachineState*>(),
                  VexStdAllocator<std::pair<const MachineState* const, int64_t>>(allocator_)};
        for (size_t i = order.size(); i-- > 0;) {
            int64_t size = RecordBytes(*order[i]);
            for (const MachineState* child : order[i]->children)
                size += sizes[child];
            sizes[order[i]] = size;
        }
        struct Pending {
            const MachineState* state;
            int64_t at;
        };
        MachineVector<Pending> pending{VexStdAllocator<Pending>(allocator_)};
        pending.push_back({m_root, 0});
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            const MachineState& s = *p.state;
            uint8_t* at = buffer + p.at;
            Put<int32_t>(at, s.part.shape.x);
            Put<int32_t>(at + 4, s.part.shape.y);
            Put<int32_t>(at + 8, s.part.shape.id);
            Put<double>(at + 12, s.part.distance.length);
            Put<int32_t>(at + 20, s.part.distance.angle);
            Put<int64_t>(at + 24, static_cast<int64_t>(s.signatures.size()));
            uint8_t* entry = at + 32;
            for (const auto& [number, ends] : s.signatures) {
                Put<uint32_t>(entry, number);
                entry[4] = ends ? 1 : 0;
                entry += 5;
            }
            Put<int64_t>(entry, static_cast<int64_t>(s.children.size()));
            entry += 8;
            // Offsets count from the start of the parent's record, not of the image. A root with 1
            // signature and 2 leaf children of 1 signature each takes 40 + 5 + 16 = 61 bytes; the
            // leaves take 45 each, so the offsets are 61 and 106 and the image is 151 bytes long.
            int64_t offset = RecordBytes(s);
            const size_t first = pending.size();
            for (const MachineState* child : s.children) {
                Put<int64_t>(entry, offset);
                entry += 8;
                pending.push_back({child, p.at + offset});
                offset += sizes[child];
            }
            // Makes the first child the next one popped. The written bytes do not depend on this,
            // because each record's place is already fixed by the subtree sizes.
            std::reverse(pending.begin() + static_cast<ptrdiff_t>(first), pending.end());
        }
        return sizes[m_root];
    } catch (const VEXErrorException&) {
        return -1;
    }
}

// States are read in pre-order, and each must lie past every record read before it: the layout
// the writer makes, and no state can be shared or revisited however the offsets are forged.
int64_t DeterminedFiniteMachine::Deserialize(const void* in, size_t size) {
    if (in == nullptr)
        return 0;
    // Reading replaces the machine's content instead of adding to it. A null buffer returns
    // earlier and leaves the content alone.
    Clear(m_root);
    m_root->part = term_part_t();
    m_last_signature = 0;
    const auto* buffer = static_cast<const uint8_t*>(in);
    struct Pending {
        MachineState* state;
        uint64_t at;
    };
    MachineVector<Pending> pending{VexStdAllocator<Pending>(allocator_)};
    // End of the last record read, and in the end the return value. Gaps between records are
    // accepted, overlaps and steps backwards are not.
    uint64_t read_up_to = 0;
    try {
        pending.push_back({m_root, 0});
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            // The test against size comes before the subtraction, which would otherwise wrap. The
            // 40 fixed bytes include n, although n lies behind the signature entries.
            if (p.at < read_up_to || p.at > size || size - p.at < kStateFixedBytes)
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            const uint8_t* at = buffer + p.at;
            const uint64_t room = size - p.at - kStateFixedBytes;
            const int64_t k = Get<int64_t>(at + 24);
            // Dividing room avoids the overflow that 5 * k could give with a huge k. The bound
            // also keeps the read of n inside the image: with 51 bytes left, room is 11, k may be
            // 2, and n then occupies bytes 42 to 49.
            if (k < 0 || static_cast<uint64_t>(k) > room / 5)
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            const int64_t n = Get<int64_t>(at + 32 + 5 * k);
            if (n < 0 || static_cast<uint64_t>(n) > (room - 5 * static_cast<uint64_t>(k)) / 8)
                throw VEXErrorException(VEX_ERROR_INVALID_DATA);
            MachineState& s = *p.state;
            s.part.shape = {Get<int32_t>(at), Get<int32_t>(at + 4), Get<int32_t>(at + 8)};
            s.part.distance = {Get<double>(at + 12), Get<int32_t>(at + 20)};
            for (int64_t i = 0; i < k; ++i)
                s.signatures[Get<uint32_t>(at + 32 + 5 * i)] = at[32 + 5 * i + 4] != 0;
            const uint64_t record = kStateFixedBytes + 5 * static_cast<uint64_t>(k) + 8 * static_cast<uint64_t>(n);
            read_up_to = p.at + record;
            const uint8_t* table = at + 40 + 5 * k;
            const size_t first = pending.size();
            for (int64_t i = 0; i < n; ++i) {
                const int64_t offset = Get<int64_t>(table + 8 * i);
                // The lower bound also rejects negative offsets, so the cast after it is sound.
                // Whether a whole record fits at the target is checked when the child is popped.
                if (offset < static_cast<int64_t>(record) || static_cast<uint64_t>(offset) > size - p.at)
                    throw VEXErrorException(VEX_ERROR_INVALID_DATA);
                MachineState* child = NewState(term_part_t());
                try {
                    s.children.push_back(child);
                } catch (...) {
                    vex::Delete(allocator_, child);
                    throw;
                }
                // The child is already linked to its parent here, so if this push throws, Clear on
                // the root frees it too.
                pending.push_back({child, p.at + static_cast<uint64_t>(offset)});
            }
            // Here the order matters: a first child and its whole subtree must be read before the
            // second child. Taken the other way round, read_up_to would already lie past the first
            // child, and a valid image would be rejected.
            std::reverse(pending.begin() + static_cast<ptrdiff_t>(first), pending.end());
        }
    } catch (const VEXErrorException& exception) {
        // Drops the half-built tree. Lack of memory is passed on to the caller, while other errors
        // count as a damaged image and give 0.
        Clear(m_root);
        m_root->part = term_part_t();
        if (exception.code == VEX_ERROR_NO_MEMORY)
            throw;
        return 0;
    }
    return static_cast<int64_t>(read_up_to);
}

// Follows the first child of an equal class; with geometry, only when its length and angle agree
// too, else a new state starts there.
void DeterminedFiniteMachine::AddPath(const MachineVector<term_part_t>& parts, bool geometry) {
    // Numbers start at 1 after construction or Deserialize and grow with each call, including
    // calls with an empty list. After classes 7, 8 and then 7, 9, state 7 carries numbers 1 and 2,
    // state 8 only 1 and state 9 only 2.
    const uint32_t s = static_cast<uint32_t>(++m_last_signature);
    m_root->signatures.erase(s);
    m_root->signatures[s] = false;
    MachineState* current = m_root;
    for (size_t i = 0; i < parts.size(); ++i) {
        MachineState* next = nullptr;
        for (MachineState* child : current->children)
            if (child->part.shape.Equals(parts[i].shape)) {
                if (!geometry || SameGeometry(child->part, parts[i]))
                    next = child;
                // Later children of the same class are not tried, so with geometry a parent can
                // have several children of one class. NextState tells them apart by signature
                // number.
                break;
            }
        if (next == nullptr) {
            next = NewState(parts[i]);
            try {
                current->children.push_back(next);
            } catch (...) {
                vex::Delete(allocator_, next);
                throw;
            }
        }
        next->signatures.erase(s);
        // True only at the last part. An empty list leaves just the root's false entry and can
        // complete nowhere.
        next->signatures[s] = i + 1 == parts.size();
        current = next;
    }
}

// Merging by class alone leaves a shared state with the geometry of the signature that created it;
// this class's Step does not look at geometry.
void DeterminedFiniteMachine::AddSignature(const MachineVector<term_part_t>& parts) {
    AddPath(parts, false);
}

void IVH13FiniteMachine::AddSignature(const MachineVector<term_part_t>& parts) {
    AddPath(parts, true);
}

uint32_t DeterminedFiniteMachine::Match(const MachineVector<term_part_t>& parts) {
    // The completions with their positions are dropped with this context; a caller who needs them
    // calls Run with a context of its own.
    MatchContext context(allocator_);
    return Run(parts, context);
}

uint32_t DeterminedFiniteMachine::Run(const MachineVector<term_part_t>& parts, MatchContext& context) {
    for (const term_part_t& part : parts) {
        Feed(part, context);
        context.position += 1;
    }
    // Counts all completions held in the context, so a second Run with the same context includes
    // those of the first, and positions go on from where it stopped.
    uint32_t count = 0;
    for (const auto& [signature, lists] : context.results)
        count += static_cast<uint32_t>(lists.size());
    return count;
}

void DeterminedFiniteMachine::Feed(const term_part_t& part, MatchContext& context) {
    size_t i = 0;
    // Taken before any step, so that copies appended by Step lie beyond it and wait for the next
    // part.
    size_t bound = context.cursors.size();
    while (i < bound) {
        Step(part, context, i);
        // Fetched again by index after Step, which may have appended cursors and moved the array.
        MatchCursor* cursor = context.cursors[i];
        const auto found = cursor->state->signatures.find(static_cast<uint32_t>(cursor->signature));
        if (found != cursor->state->signatures.end() && found->second) {
            try {
                auto& lists = context.results.try_emplace(cursor->signature, VexStdAllocator<MachineVector<int32_t>>(allocator_))
                                  .first->second;
                lists.push_back(cursor->positions);
            } catch (const VEXErrorException&) {
                // The completion is lost, the cursor leaves all the same.
            }
            // The next cursor slides into slot i, so i stays and bound shrinks. With 3 cursors and
            // the one at 1 finished, the former third is handled next at 1, and the loop ends at
            // 2.
            context.cursors.erase(context.cursors.begin() + static_cast<ptrdiff_t>(i));
            vex::Delete(allocator_, cursor);
            // Cursors appended by this part's steps wait for the next part: taking them in now
            // would step a copy with the part that made it, and that copy makes another.
            --bound;
        } else {
            ++i;
        }
    }
    for (const MachineState* child : m_root->children) {
        if (!child->part.shape.Equals(part.shape))
            continue;
        // One cursor for each signature that passes through the state: a first state shared by
        // signatures 1 and 2 starts two cursors.
        for (const auto& [number, ends] : child->signatures) {
            if (context.cursors.size() >= kMaxMatchCursors)
                return;
            MatchCursor* cursor = vex::New<MatchCursor>(allocator_, allocator_);
            if (cursor == nullptr)
                continue;
            cursor->signature = static_cast<int32_t>(number);
            cursor->state = child;
            // With both set to the same part, the first geometric step finds no incoming direction
            // and compares only the length. The positions list starts empty, so a reported list
            // covers the second and later parts.
            cursor->last = cursor->previous = part;
            context.Append(cursor);
        }
    }
}

namespace {

const MachineState* NextState(const MatchCursor& cursor, const term_part_t& part) {
    // A shared state may have children that belong to other signatures only, so the class alone is
    // not enough; the child must also carry the cursor's number.
    for (const MachineState* child : cursor.state->children)
        if (child->part.shape.Equals(part.shape) &&
            child->signatures.count(static_cast<uint32_t>(cursor.signature)) != 0)
            return child;
    return nullptr;
}

void Advance(MatchCursor& cursor, const MachineState* child, const term_part_t& part, int32_t position) {
    cursor.state = child;
    cursor.previous = cursor.last;
    cursor.last = part;
    // Comes last, so when it throws the cursor has already moved and only this position is
    // lacking.
    cursor.positions.push_back(position);
}

// A copy of the cursor for the context, or null when it cannot be had.
MatchCursor* Copy(const VEXAllocator* allocator, const MatchCursor& cursor) {
    try {
        return vex::New<MatchCursor>(allocator, cursor);
    } catch (const VEXErrorException&) {
        return nullptr;
    }
}

}  // namespace

void DeterminedFiniteMachine::Step(const term_part_t& part, MatchContext& context, size_t index) {
    MatchCursor& cursor = *context.cursors[index];
    // A cursor without a fitting child stays where it is, so unrelated parts may lie between two
    // parts of a signature.
    if (const MachineState* child = NextState(cursor, part)) {
        try {
            Advance(cursor, child, part, context.position);
        } catch (const VEXErrorException&) {
        }
    }
}

void IVH13FiniteMachine::Step(const term_part_t& part, MatchContext& context, size_t index) {
    MatchCursor& cursor = *context.cursors[index];
    const MachineState* child = NextState(cursor, part);
    if (child == nullptr)
        return;
    distance_t d;
    // Measures the length from the last matched part to this one and the turn at the last part.
    // Both are compared with what the current state stores, since a state's distance describes the
    // way to its successor.
    const bool has_angle = ComputeDistance(cursor.previous.shape, cursor.last.shape, part.shape, &d);
    const double f = d.length;
    const int32_t u = d.angle;
    const double h = cursor.state->part.distance.length;
    const int32_t t = cursor.state->part.distance.angle;
    const int32_t g = m_tolerance;
    // The margin is a percentage of the longer length: at 5 percent, 100 against 96 passes (5
    // covers 4) and 100 against 94 fails. The negated form also rejects a NaN length read from an
    // image.
    if (!(g * std::max(f, h) / 100.0 + 1e-10 >= fabs(h - f)))
        return;
    const bool full = context.cursors.size() >= kMaxMatchCursors;
    if (has_angle) {
        // Whole-number division makes small angles strict: at 5 percent, 90 against 87 allows 4
        // and passes, while below 20 degrees the allowance is 0 and the angles must be equal. The
        // 64-bit product cannot overflow.
        const int64_t allowed = (int64_t{g} * std::max(t, u)) / 100;
        if (!(static_cast<double>(allowed) + 1e-10 >= static_cast<double>(std::abs(int64_t{t} - u))))
            return;
        // An inexact turn may not be the right part, so a copy made before the advance keeps
        // waiting at the old state. When the context is full, the cursor advances without leaving
        // a copy.
        if (t != u && !full) {
            if (MatchCursor* copy = Copy(allocator_, cursor))
                context.Append(copy);
        }
        try {
            Advance(*context.cursors[index], child, part, context.position);
        } catch (const VEXErrorException&) {
        }
        return;
    }
    // Without an angle only the length speaks for the part, so the original must keep waiting and
    // a copy goes ahead. With no room for the copy, the part is passed over.
    if (full)
        return;
    MatchCursor* copy = Copy(allocator_, cursor);
    if (copy == nullptr)
        return;
    try {
        Advance(*copy, child, part, context.position);
    } catch (const VEXErrorException&) {
        // The context has not taken the copy yet, so it is freed here.
        vex::Delete(allocator_, copy);
        return;
    }
    context.Append(copy);
}

int ReadSignatureList(DeterminedFiniteMachine* machine, const void* buffer, size_t size) {
    if (buffer == nullptr || machine == nullptr) {
        vex_log_error("Wrong buffer specified");
        return -1;
    }
    if (size == 0) {
        vex_log_info("Buffer size 0. Aborting deserialization");
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    MachineVector<term_part_t> parts{VexStdAllocator<term_part_t>(machine->GetAllocator())};
    size_t at = 0;
    while (at < size) {
        // Signatures added from earlier records stay in the machine when a later record is bad and
        // -1 is returned.
        if (size - at < 4) {
            vex_log_error("Signature record at %lu runs past the list's %lu bytes", (unsigned long)at, (unsigned long)size);
            return -1;
        }
        const int32_t count = Get<int32_t>(bytes + at);
        at += 4;
        parts.clear();
        if (count > 0) {
            // The count is tested by division before any part is read: with 30 bytes left after
            // the count, at most 2 parts of 12 bytes fit.
            if (static_cast<uint64_t>(count) > (size - at) / 12) {
                vex_log_error("Signature record at %lu runs past the list's %lu bytes", (unsigned long)(at - 4),
                              (unsigned long)size);
                return -1;
            }
            for (int32_t i = 0; i < count; ++i, at += 12) {
                term_part_t part;
                part.shape = {Get<int32_t>(bytes + at), Get<int32_t>(bytes + at + 4), Get<int32_t>(bytes + at + 8)};
                parts.push_back(part);
            }
            ComputeDistances(parts);
        }
        // Also reached with a count of zero or less. The empty signature takes a number, so later
        // records keep numbers that match their place in the list.
        machine->AddSignature(parts);
    }
    return 0;
}

}  // namespace ivh
