/*
 * Takes outlines one at a time and keeps them in groups of neighbours, joining groups when a new
 * outline matches more than one. A match is decided against the boxes of single members, so lying
 * inside a group's overall box is not enough; that box serves the merge score.
 */
#include "internal/logo/outline_grouper.h"

#include <cmath>

namespace logo {

namespace {

uint32_t Gap(uint32_t emin, uint32_t emax, uint32_t nmin, uint32_t nmax) {
    if (emax < nmin) return nmin - emax;
    if (nmax < emin) return emin - nmax;
    return 0;
}

uint32_t Centre(uint32_t lo, uint32_t hi) { return lo + (hi - lo) / 2; }
uint32_t AbsDiff(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

}  // namespace

void Widen(types::Rect& box, const types::Rect& other) {
    // Include moves one bound per coordinate, so both corners are needed: 10 to 20 widened by 5 to
    // 30 gets its 5 here and its 30 from the next call.
    types::Include(box, other.minx, other.miny);
    types::Include(box, other.maxx, other.maxy);
}

bool DefaultGroupCheck::Check(const types::Rect& e, const types::Rect& n) {
    const uint32_t gx = Gap(e.minx, e.maxx, n.minx, n.maxx);
    const uint32_t gy = Gap(e.miny, e.maxy, n.miny, n.maxy);
    // The distance is cut to a whole number: gaps of 3 and 3 give 4.24, so 4, and still match.
    const uint32_t d =
        gx == 0 ? gy : static_cast<uint32_t>(std::sqrt(static_cast<double>(gx * gx + gy * gy)));
    if (d <= 4) return true;
    return (IsTextHeight(n) || IsTextHeight(e)) && gx <= 10 && gy <= 4;
}

const OutlineGrouper::Entry* OutlineGrouper::FindMatch(const OutlineGroup& group, const Entry& entry) const {
    for (const auto& member : group.members)
        if (DefaultGroupCheck::Check(member.box, entry.box)) return &member;
    return nullptr;
}

bool OutlineGrouper::OnOutline(const types::OutlinePtr& outline, const types::Rect& box) {
    const Entry entry{outline, box};
    OutlineGroup* target = nullptr;
    bool merged = false;
    for (auto& group : groups_) {
        if (!FindMatch(group, entry)) continue;
        // The first matching group takes the entry; later matches are merged into that group.
        if (!target) {
            group.members.push_back(entry);
            Widen(group.box, box);
            target = &group;
            continue;
        }
        target->members.insert(target->members.end(), group.members.begin(), group.members.end());
        const types::Rect& t = target->box;
        const types::Rect& m = group.box;
        const uint32_t dx = AbsDiff(Centre(t.minx, t.maxx), Centre(m.minx, m.maxx));
        const uint32_t dy = AbsDiff(Centre(t.miny, t.maxy), Centre(m.miny, m.maxy));
        const uint32_t s1 = dy < dx && dy <= 5 ? 1 : 0;
        const uint32_t s2 = AbsDiff(t.maxy - t.miny, m.maxy - m.miny) < 6 ? 1 : 0;
        const uint32_t s3 = IsTextHeight(t) || IsTextHeight(m) ? 1 : 0;
        // Scored before the target's box is widened, so the two groups are compared as they stood.
        // A target at 1 with all three signs gets 2 * 1 + 3 = 5; the absorbed group's score is not
        // carried over.
        target->score = 2 * target->score + s1 + s2 + s3;
        Widen(target->box, m);
        group.members.clear();  // an emptied group is taken out after the pass
        merged = true;
    }
    if (merged) {
        // Removing list elements leaves the others in place, so target stays valid.
        groups_.remove_if([target](const OutlineGroup& g) { return &g != target && g.members.empty(); });
    }
    if (!target) groups_.push_back(OutlineGroup{IsTextHeight(box) ? 1u : 0u, {entry}, box});
    return true;
}

}  // namespace logo
