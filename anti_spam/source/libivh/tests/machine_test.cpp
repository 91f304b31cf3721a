/*
 * Checks the kind-13 finite machine, which stores signatures as paths of contour parts and counts
 * the signatures that a sequence of contours completes. The tests add signatures or read them from
 * a list, match contours against them, and compare the serialized bytes field by field. Distances
 * between parts are computed for stored signatures of several parts, while matching input is
 * passed without them. The remaining cases bound the matching work and feed damaged or very deep
 * images to the reader.
 */
#include <string.h>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "FiniteMachine.h"
#include "ivh_limits.h"
#include "testing/engine/counting_allocator.h"
#include "testing/engine/log_capture.h"

namespace ivh {
namespace {

using Parts = MachineVector<term_part_t>;

// Each point is {x, y, id}. With distances set, the lengths and angles between neighbouring parts
// are filled in as well, which a signature of several parts needs before it is added.
Parts Contours(const VEXAllocator* alloc, std::initializer_list<std::array<int, 3>> points, bool distances) {
    Parts parts{VexStdAllocator<term_part_t>(alloc)};
    for (const auto& p : points) {
        term_part_t part;
        part.shape = {p[0], p[1], p[2]};
        parts.push_back(part);
    }
    if (distances)
        ComputeDistances(parts);
    return parts;
}

// Asks for the size first and then requires Serialize to write exactly that many bytes.
std::vector<uint8_t> Image(DeterminedFiniteMachine& machine) {
    std::vector<uint8_t> image(static_cast<size_t>(machine.GetSerializedSize()));
    EXPECT_EQ(machine.Serialize(image.data()), static_cast<int64_t>(image.size()));
    return image;
}

// Copies the bytes out, because fields such as those at 37 and 45 are not aligned for a direct
// read.
template <class T>
T At(const std::vector<uint8_t>& image, size_t at) {
    T v;
    memcpy(&v, image.data() + at, sizeof v);
    return v;
}

TEST(Machine, StoredFormOfOneSignatureOfOnePart) {
    vextest::CountingAllocator alloc;
    {
        IVH13FiniteMachine machine(alloc, 1);
        machine.AddSignature(Contours(alloc, {{4, 5, 6}}, false));
        const std::vector<uint8_t> image = Image(machine);
        // A record takes 40 bytes, 5 more for a signature entry and 8 more for a child offset. The
        // root has one of both, 53 bytes, and its child has one entry and no children, 45 bytes,
        // which makes 98.
        ASSERT_EQ(image.size(), 98u);
        EXPECT_EQ(At<int32_t>(image, 8), 0);
        EXPECT_EQ(At<double>(image, 12), -1.0);
        EXPECT_EQ(At<int32_t>(image, 20), -1);
        EXPECT_EQ(At<int64_t>(image, 24), 1);
        EXPECT_EQ(At<uint32_t>(image, 32), 1u);
        // The byte after a signature number tells whether the signature ends in this state: 0 in
        // the root, where the path only begins, and 1 in the child at 53.
        EXPECT_EQ(image[36], 0);
        EXPECT_EQ(At<int64_t>(image, 37), 1);
        EXPECT_EQ(At<int64_t>(image, 45), 53);
        EXPECT_EQ(At<int32_t>(image, 53 + 8), 6);
        EXPECT_EQ(At<int64_t>(image, 53 + 24), 1);
        EXPECT_EQ(image[53 + 36], 1);
        EXPECT_EQ(At<int64_t>(image, 53 + 37), 0);

        // Reading the image and writing it again must give the same bytes, so nothing stored is
        // lost on the way.
        IVH13FiniteMachine read(alloc, 1);
        EXPECT_EQ(read.Deserialize(image.data(), image.size()), 98);
        EXPECT_EQ(Image(read), image);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(Machine, OneSignatureTwiceSharesItsPathAndCompletesTwice) {
    const VEXAllocator* alloc = vex_default_allocator();
    IVH13FiniteMachine machine(alloc, 1);
    // The two additions get the numbers 1 and 2 but follow one path, so the root keeps a single
    // child and the last state carries both numbers as completed. One matching input therefore
    // counts 2.
    const Parts signature = Contours(alloc, {{10, 10, 1}, {60, 10, 2}, {60, 60, 3}}, true);
    machine.AddSignature(signature);
    machine.AddSignature(signature);
    const MachineState* last = machine.root().children[0]->children[0]->children[0];
    ASSERT_EQ(machine.root().children.size(), 1u);
    EXPECT_EQ(last->signatures.size(), 2u);
    EXPECT_TRUE(last->signatures.at(1) && last->signatures.at(2));
    EXPECT_EQ(machine.Match(Contours(alloc, {{10, 10, 1}, {60, 10, 2}, {60, 60, 3}}, false)), 2u);
}

// A two-part signature whose parts lie 100 apart, fed with the second at a given distance and one
// more contour after it, for the completed copy to be counted.
TEST(Machine, LengthAndAngleTolerances) {
    const VEXAllocator* alloc = vex_default_allocator();
    IVH13FiniteMachine lengths(alloc, 1);
    lengths.AddSignature(Contours(alloc, {{10, 10, 1}, {110, 10, 2}}, true));
    // The stored length is 100, so 95 and 105 lie just inside the tolerance and 94 and 106 just
    // outside it.
    for (const auto& [length, accepted] : std::vector<std::pair<int, bool>>{{95, true}, {105, true}, {94, false}, {106, false}})
        EXPECT_EQ(lengths.Match(Contours(alloc, {{10, 10, 1}, {10 + length, 10, 2}, {1, 1, 9}}, false)), accepted ? 1u : 0u)
            << length;

    IVH13FiniteMachine angles(alloc, 1);
    // The path runs along x and then along y, a right-angle turn. Against the stored 90, the
    // angles 86 and 94 pass while 85 and 95 do not, so a difference of 5 degrees is already too
    // much.
    const Parts square = Contours(alloc, {{0, 1000, 1}, {1000, 1000, 2}, {1000, 2000, 3}}, true);
    ASSERT_EQ(square[1].distance.angle, 90);
    angles.AddSignature(square);
    for (const auto& [angle, accepted] : std::vector<std::pair<int, bool>>{{86, true}, {94, true}, {85, false}, {95, false}, {90, true}}) {
        // The third contour 1000 away from the second, turned by angle and a half degree.
        const double turn = (angle + 0.5) * 3.141592653589793 / 180;
        // Rounding to whole coordinates at a distance of 1000 shifts the angle by a few hundredths
        // of a degree. The added half degree keeps that from crossing into the next whole degree,
        // and the distance stays within its own tolerance.
        const int x = 1000 + static_cast<int>(lround(1000 * cos(turn)));
        const int y = 1000 + static_cast<int>(lround(1000 * sin(turn)));
        distance_t d;
        ComputeDistance({0, 1000, 1}, {1000, 1000, 2}, {x, y, 3}, &d);
        ASSERT_EQ(d.angle, angle);
        EXPECT_EQ(angles.Match(Contours(alloc, {{0, 1000, 1}, {1000, 1000, 2}, {x, y, 3}}, false)), accepted ? 1u : 0u)
            << angle;
    }
}

TEST(Machine, DistancesAndShortSignatures) {
    const VEXAllocator* alloc = vex_default_allocator();
    distance_t d;
    EXPECT_TRUE(ComputeDistance({0, 0, 1}, {5, 0, 1}, {10, 0, 1}, &d));
    EXPECT_EQ(d.angle, 0);
    EXPECT_EQ(d.length, 5.0);
    // Turning straight back gives angle 0, just as going straight on does, so the angle alone
    // cannot tell the two apart.
    EXPECT_TRUE(ComputeDistance({0, 0, 1}, {5, 0, 1}, {0, 0, 1}, &d));
    EXPECT_EQ(d.angle, 0);
    // The first two points coincide and give no direction to measure from, so the computation
    // reports failure.
    EXPECT_FALSE(ComputeDistance({5, 0, 1}, {5, 0, 1}, {0, 0, 1}, &d));

    IVH13FiniteMachine machine(alloc, 1);
    machine.AddSignature(Contours(alloc, {{3, 3, 7}}, true));
    // A signature of one part is not counted when its contour ends the input; any contour after
    // it, even one of another id, makes it count.
    EXPECT_EQ(machine.Match(Contours(alloc, {{3, 3, 7}}, false)), 0u);
    EXPECT_EQ(machine.Match(Contours(alloc, {{3, 3, 7}, {9, 9, 8}}, false)), 1u);

    // Records: {0} then {1: (3, 3, 7)}.
    std::vector<int32_t> list = {0, 1, 3, 3, 7};
    // The record of zero parts still takes number 1 and ends in the root. The second record gets
    // number 2, which is why the child knows 2 and not 1.
    IVH13FiniteMachine read(alloc, 1);
    ASSERT_EQ(ReadSignatureList(&read, list.data(), list.size() * 4), 0);
    EXPECT_EQ(read.root().signatures.size(), 2u);
    EXPECT_EQ(read.root().children[0]->signatures.count(1), 0u);
    EXPECT_EQ(read.root().children[0]->signatures.at(2), true);

    vextest::LogCapture log;
    // The second record now claims two parts, six integers, but three remain, so the list is
    // refused. A list of zero bytes is valid and gives 0.
    list = {0, 2, 3, 3, 7};
    EXPECT_EQ(ReadSignatureList(&read, list.data(), list.size() * 4), -1);
    EXPECT_EQ(ReadSignatureList(&read, nullptr, 4), -1);
    EXPECT_TRUE(log.Contains("Wrong buffer specified"));
    EXPECT_EQ(ReadSignatureList(&read, list.data(), 0), 0);
}

// Contours on one spot pass every check, and each step both waits and advances: without a cap
// the cursors would double with every contour.
TEST(Machine, ContoursOfOneClassCannotMultiplyCursorsWithoutBound) {
    const VEXAllocator* alloc = vex_default_allocator();
    IVH13FiniteMachine machine(alloc, 1);
    Parts signature{VexStdAllocator<term_part_t>(alloc)};
    term_part_t part;
    part.shape = {5, 5, 1};
    for (int i = 0; i < 8; ++i)
        signature.push_back(part);
    ComputeDistances(signature);
    machine.AddSignature(signature);
    Parts input{VexStdAllocator<term_part_t>(alloc)};
    for (int i = 0; i < 64; ++i)
        input.push_back(part);
    const auto start = std::chrono::steady_clock::now();
    // Run works on a context owned by the caller, so the cursors left at the end can be inspected
    // here.
    MatchContext context(alloc);
    EXPECT_GT(machine.Run(input, context), 0u);
    EXPECT_LE(context.cursors.size(), kMaxMatchCursors);
    // More than half the cap in use shows that the cursors really multiplied and that the cap, not
    // a lack of matches, held them back.
    EXPECT_GT(context.cursors.size(), kMaxMatchCursors / 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(Machine, DamagedImagesReadAsNothing) {
    const VEXAllocator* alloc = vex_default_allocator();
    IVH13FiniteMachine built(alloc, 1);
    built.AddSignature(Contours(alloc, {{1, 1, 1}, {2, 2, 2}}, true));
    built.AddSignature(Contours(alloc, {{1, 1, 3}}, true));
    const std::vector<uint8_t> good = Image(built);
    // Root at 0 (k = 2, n = 2: 66 bytes), its children at 66 and, behind the first's subtree, later.
    auto put64 = [](std::vector<uint8_t>& image, size_t at, int64_t v) { memcpy(image.data() + at, &v, 8); };
    // In the root record k stands at 24 and two 5-byte entries follow from 32. That puts n at 42
    // and the child offsets at 50 and 58.
    const struct {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
    } cases[] = {
        {"child offset backwards", [&](auto& im) { put64(im, 50, 0); }},
        {"children sharing a record", [&](auto& im) { put64(im, 58, At<int64_t>(im, 50)); }},
        {"child offset past the end", [&](auto& im) { put64(im, 58, 1 << 20); }},
        {"k past the end", [&](auto& im) { put64(im, 24, 1 << 28); }},
        {"negative k", [&](auto& im) { put64(im, 24, -1); }},
        {"n past the end", [&](auto& im) { put64(im, 42, 1 << 28); }},
        {"record cut short", [&](auto& im) { im.resize(im.size() - 1); }},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> image = good;
        c.damage(image);
        IVH13FiniteMachine read(alloc, 1);
        // Damage in one place discards the whole image: the reader returns 0 and keeps no states,
        // not even those read before the fault.
        EXPECT_EQ(read.Deserialize(image.data(), image.size()), 0) << c.what;
        EXPECT_FALSE(read.HasData()) << c.what;
    }

    // A chain of states 10^5 deep reads and goes without recursion.
    std::vector<uint8_t> chain;
    // With k = 0 a record is 40 bytes, n stands at 32 and the one child offset at 40. Offsets
    // count from the start of their own record, so 48 leads to the next record at any depth. The
    // last record has no child.
    const int depth = 100000;
    for (int i = 0; i < depth; ++i) {
        std::vector<uint8_t> record(i + 1 < depth ? 48 : 40, 0);
        put64(record, 12, 0);
        put64(record, 32, i + 1 < depth ? 1 : 0);
        if (i + 1 < depth)
            put64(record, 40, 48);
        chain.insert(chain.end(), record.begin(), record.end());
    }
    IVH13FiniteMachine deep(alloc, 1);
    EXPECT_EQ(deep.Deserialize(chain.data(), chain.size()), static_cast<int64_t>(chain.size()));
    EXPECT_EQ(deep.GetSerializedSize(), static_cast<int64_t>(chain.size()));
    // The missing byte belongs to the deepest record, so the reader finds out only at the end of
    // the chain and must still return 0.
    chain.pop_back();
    EXPECT_EQ(deep.Deserialize(chain.data(), chain.size()), 0);
}

}  // namespace
}  // namespace ivh
