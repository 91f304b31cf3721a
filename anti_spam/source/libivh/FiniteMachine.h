#pragma once

// Kind-13 signatures merged into one tree of states: every signature is a path from the root,
// and paths that begin alike share states. The contours of an image are fed part by part, and
// cursors follow the paths they may belong to.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <vector>

#include "DIdavo/VexStdAllocator.h"
#include "Serialize.h"

namespace ivh {

struct shape_t {
    int32_t x = 0;
    int32_t y = 0;
    int32_t id = 0;  // contour class number
    bool HasData() const { return x != 0 && y != 0 && id != 0; }
    bool Equals(const shape_t& other) const { return id == other.id; }
};

struct distance_t {
    double length = -1.0;
    int32_t angle = -1;  // degrees
    bool HasData() const { return length != -1.0 && angle != -1; }
};

struct term_part_t {
    shape_t shape;
    distance_t distance;
    bool HasData() const { return shape.HasData() || distance.HasData(); }
};

template <class T>
using MachineVector = std::vector<T, VexStdAllocator<T>>;

struct MachineState {
    explicit MachineState(const VEXAllocator* allocator)
        : children(VexStdAllocator<MachineState*>(allocator)),
          signatures(std::less<uint32_t>(), VexStdAllocator<std::pair<const uint32_t, bool>>(allocator)) {}
    MachineVector<MachineState*> children;
    term_part_t part;
    // Signature number -> whether the signature ends here.
    std::map<uint32_t, bool, std::less<uint32_t>, VexStdAllocator<std::pair<const uint32_t, bool>>> signatures;
};

struct MatchCursor {
    explicit MatchCursor(const VEXAllocator* allocator) : positions(VexStdAllocator<int32_t>(allocator)) {}
    int32_t signature = 0;
    const MachineState* state = nullptr;
    term_part_t last;
    term_part_t previous;
    MachineVector<int32_t> positions;
};

struct MatchContext {
    explicit MatchContext(const VEXAllocator* allocator);
    ~MatchContext();
    MatchContext(const MatchContext&) = delete;
    MatchContext& operator=(const MatchContext&) = delete;

    // Takes the cursor, or frees it when the context holds as many as it may.
    void Append(MatchCursor* cursor);

    const VEXAllocator* allocator;
    MachineVector<MatchCursor*> cursors;
    std::map<int32_t, MachineVector<MachineVector<int32_t>>, std::less<int32_t>,
             VexStdAllocator<std::pair<const int32_t, MachineVector<MachineVector<int32_t>>>>>
        results;
    int32_t position = 0;
};

// Fills the distance of the middle part: the length to the next one always, the turning angle
// when both neighbours lie apart from it (true then).
bool ComputeDistance(const shape_t& previous, const shape_t& self, const shape_t& next, distance_t* out);
// Every part of a signature, cyclically.
void ComputeDistances(MachineVector<term_part_t>& parts);

class DeterminedFiniteMachine : public SimpleSerializableClass {
public:
    DeterminedFiniteMachine(const VEXAllocator* allocator, uint32_t section_id);
    ~DeterminedFiniteMachine() override;

    int64_t Serialize(void* buffer) override;
    // A damaged image reads as 0 and leaves the machine empty.
    int64_t Deserialize(const void* buffer, size_t size) override;
    int64_t GetSerializedSize() override;
    bool HasData() override;

    // VEXErrorException(3) when a state cannot be had; what was added stays.
    virtual void AddSignature(const MachineVector<term_part_t>& parts);
    virtual uint32_t Match(const MachineVector<term_part_t>& parts);
    virtual uint32_t Run(const MachineVector<term_part_t>& parts, MatchContext& context);
    virtual void Feed(const term_part_t& part, MatchContext& context);
    virtual void Step(const term_part_t& part, MatchContext& context, size_t index);

    const MachineState& root() const { return *m_root; }

protected:
    MachineState* NewState(const term_part_t& part);
    void AddPath(const MachineVector<term_part_t>& parts, bool geometry);
    void Clear(MachineState* state);

    MachineState* m_root;
    int32_t m_last_signature = 0;
};

class IVH13FiniteMachine : public DeterminedFiniteMachine {
public:
    IVH13FiniteMachine(const VEXAllocator* allocator, uint32_t section_id)
        : DeterminedFiniteMachine(allocator, section_id) {}

    void AddSignature(const MachineVector<term_part_t>& parts) override;
    void Step(const term_part_t& part, MatchContext& context, size_t index) override;

    int32_t m_tolerance = 5;  // percent
};

// Adds each record {i32 count, count × {i32 x, i32 y, i32 id}}; 0, or -1 without a buffer or at
// a record that runs past size.
int ReadSignatureList(DeterminedFiniteMachine* machine, const void* buffer, size_t size);

}  // namespace ivh
