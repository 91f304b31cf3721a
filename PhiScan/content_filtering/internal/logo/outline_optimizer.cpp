/*
 * Reduces a traced outline to few points in place, then hands it to the next handler.
 * Distance-based simplification removes the fine steps first, after which longer outlines are
 * closed at a chosen point. Short pieces between long segments are replaced by the point where
 * those segments meet, and points that span little area are dropped. A coarser simplification and
 * a second notch pass finish the work. The order matters, because each step works on the points
 * the previous one left.
 */
#include "internal/logo/outline_optimizer.h"

#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

namespace ap {

using ::logo::types::Outline;
using ::logo::types::OutlinePoint;

namespace {

// Equal ends a and b give 0 / 0, a NaN that fails comparisons. Farthest then stays with its first
// candidate, first + 1, which is where a closed outline gets split.
float LineDistance(const OutlinePoint& p, const OutlinePoint& a, const OutlinePoint& b) {
    const float px = static_cast<float>(p.x), py = static_cast<float>(p.y);
    const float ax = static_cast<float>(a.x), ay = static_cast<float>(a.y);
    const float bx = static_cast<float>(b.x), by = static_cast<float>(b.y);
    const float dx = bx - ax, dy = by - ay;
    return std::fabs(px * (ay - by) + py * (bx - ax) + (ax * by - ay * bx)) / std::sqrt(dx * dx + dy * dy);
}

// Ties go to the earliest point; an undefined distance never wins.
std::pair<size_t, float> Farthest(const Outline& outline, size_t first, size_t last) {
    // Needs at least one point between first and last; both callers check this beforehand.
    size_t best = first + 1;
    float distance = LineDistance(outline[best], outline[first], outline[last]);
    for (size_t i = first + 2; i < last; ++i) {
        const float d = LineDistance(outline[i], outline[first], outline[last]);
        if (d > distance) {
            distance = d;
            best = i;
        }
    }
    return {best, distance};
}

void RemoveMarked(Outline& outline, const std::vector<bool>& removal) {
    size_t out = 0;
    for (size_t i = 0; i < outline.size(); ++i)
        if (!removal[i]) outline[out++] = outline[i];
    outline.resize(out);
}

double Distance(const OutlinePoint& a, const OutlinePoint& b) {
    // Coordinates are unsigned, so a difference taken before the conversion could wrap.
    const double dx = static_cast<double>(a.x) - static_cast<double>(b.x);
    const double dy = static_cast<double>(a.y) - static_cast<double>(b.y);
    return std::sqrt(dx * dx + dy * dy);
}

float TriangleArea(const OutlinePoint& prev, const OutlinePoint& cur, const OutlinePoint& next) {
    const float cx = static_cast<float>(cur.x), cy = static_cast<float>(cur.y);
    return std::fabs((static_cast<float>(next.x) - cx) * (static_cast<float>(prev.y) - cy) -
                     (static_cast<float>(next.y) - cy) * (static_cast<float>(prev.x) - cx)) *
           0.5f;
}

}  // namespace

// The recursion of the step runs on an explicit stack: a long outline must not exhaust the thread's.
void SimplifyDouglasPeucker(const Outline& outline, size_t first, size_t last, float tolerance,
                            std::vector<bool>& removal) {
    std::vector<std::pair<size_t, size_t>> pending{{first, last}};
    while (!pending.empty()) {
        const auto [a, b] = pending.back();
        pending.pop_back();
        if (b <= a + 1) continue;
        const auto [m, d] = Farthest(outline, a, b);
        // At tolerance 0.4, (2,1) between (0,0) and (3,1) lies about 0.32 off the line and is
        // dropped. A NaN distance fails this test, so the range is split instead of cleared.
        if (d < tolerance) {
            for (size_t i = a + 1; i < b; ++i) removal[i] = true;
            continue;
        }
        pending.emplace_back(m, b);
        pending.emplace_back(a, m);
    }
}

void SimplifyDouglasPeuckerPass(Outline& outline, float tolerance) {
    if (outline.size() < 3) return;
    const size_t last = outline.size() - 1;
    std::vector<bool> removal(outline.size(), false);
    // The split point ends both ranges, so it stays even when it lies within the tolerance, and at
    // least three points remain.
    const size_t m = Farthest(outline, 0, last).first;
    SimplifyDouglasPeucker(outline, 0, m, tolerance, removal);
    SimplifyDouglasPeucker(outline, m, last, tolerance, removal);
    RemoveMarked(outline, removal);
}

void RotateOutline(Outline& outline) {
    const size_t n = outline.size();
    if (n < 2) return;
    size_t k = 0;
    float best = 0.0f;
    for (size_t i = 1; i < n; ++i) {
        const uint32_t a = outline[i - 1].x * outline[i - 1].x + outline[i - 1].y * outline[i - 1].y;
        const uint32_t b = outline[i].x * outline[i].x + outline[i].y * outline[i].y;
        const float hi = static_cast<float>(a > b ? a : b);
        const float lo = static_cast<float>(a > b ? b : a);
        // Large and similar values score highest: squared radii 100 and 100 give 200, 100 and 50
        // give 75. Two points at the origin give NaN, which never beats best.
        const float value = (hi + lo) * lo / hi;
        if (value > best) {
            best = value;
            k = i - 1;
        }
    }
    Outline rotated;
    rotated.reserve(n + 1);
    // With k = 2 the points A B C D E become C D E A B C: one longer, with equal ends.
    rotated.insert(rotated.end(), outline.begin() + static_cast<std::ptrdiff_t>(k), outline.end());
    rotated.insert(rotated.end(), outline.begin(), outline.begin() + static_cast<std::ptrdiff_t>(k) + 1);
    outline.swap(rotated);
}

// Joins two long segments across the short ones between them. With min_segment 4, the points
// (0,0), (10,0), (11,1), (11,11) have a short middle segment; the long ones extended meet at
// (11,0), giving (0,0), (11,0), (11,11). Jumps are collected first and applied in one rebuild, so
// the search sees only the original points.
void RemoveOutlineNotches(Outline& outline, float min_segment) {
    const size_t n = outline.size();
    if (n < 4) return;
    const size_t segments = n - 1;
    std::vector<float> length(segments);
    for (size_t s = 0; s < segments; ++s) length[s] = static_cast<float>(Distance(outline[s], outline[s + 1]));
    constexpr size_t kNone = SIZE_MAX;
    std::vector<size_t> jump(segments, kNone);
    std::vector<OutlinePoint> meet(segments);
    bool any = false;
    for (size_t s = 0; s + 1 < segments; ++s) {
        if (!(length[s] > min_segment)) continue;
        const OutlinePoint& end = outline[s + 1];
        for (size_t j = s + 1; j < segments; ++j) {
            // The search ends at the first segment that starts more than 5 from this segment's
            // end.
            if (static_cast<float>(Distance(outline[j], end)) > 5.0f) break;
            // The directly following segment already shares its start with this end, so it is
            // passed over even when long.
            if (length[j] <= min_segment || j == s + 1) continue;
            const float ax = static_cast<float>(outline[s].x), ay = static_cast<float>(outline[s].y);
            const float d1x = static_cast<float>(end.x) - ax, d1y = static_cast<float>(end.y) - ay;
            const float cx = static_cast<float>(outline[j].x), cy = static_cast<float>(outline[j].y);
            const float d2x = static_cast<float>(outline[j + 1].x) - cx;
            const float d2y = static_cast<float>(outline[j + 1].y) - cy;
            float det = d1x * d2y - d1y * d2x;
            float num = (cx - ax) * d2y - (cy - ay) * d2x;
            if (det < 0) {
                det = -det;
                num = -num;
            }
            if (det != 0.0f) {
                // The position of the crossing along segment s; above 1 it lies beyond the
                // segment's end, as with 110 / 100 = 1.1 in the example. Parallel segments have
                // det 0 and no crossing.
                const float t = num / det;
                const OutlinePoint point{static_cast<uint32_t>(static_cast<int64_t>(ax + t * d1x)),
                                         static_cast<uint32_t>(static_cast<int64_t>(ay + t * d1y))};
                if (Distance(point, end) <= 4.0 && Distance(point, outline[j]) <= 4.0) {
                    jump[s] = j;
                    meet[s] = point;
                    any = true;
                }
            }
            // Only the first long candidate is tried, whether or not its crossing was accepted.
            break;
        }
    }
    if (!any) return;
    Outline rebuilt{outline[0]};
    for (size_t s = 0; s < segments;) {
        if (jump[s] == kNone) {
            rebuilt.push_back(outline[s + 1]);
            ++s;
        } else {
            // The target segment then adds its own end or meeting point.
            rebuilt.push_back(meet[s]);
            // A jump leads at least two segments ahead, so the loop always advances.
            s = jump[s];
        }
    }
    outline.swap(rebuilt);
}

// Repeatedly removes the point whose triangle with its current neighbours is smallest, until that
// area reaches the threshold. The two end points are never entered and so always stay.
void SimplifyByArea(Outline& outline, float threshold) {
    const size_t n = outline.size();
    if (n < 4) return;
    std::vector<size_t> prev(n), next(n);
    for (size_t i = 0; i < n; ++i) {
        // The outer links of the two ends are out of range, but they are never followed.
        prev[i] = i - 1;
        next[i] = i + 1;
    }
    // Keyed by area, then by the order of entry, so equal areas come out first in, first out.
    std::set<std::pair<float, uint64_t>> order;
    std::vector<std::pair<float, uint64_t>> entry(n);
    std::vector<size_t> point_of;
    uint64_t serial = 0;
    auto enter = [&](size_t i, float area) {
        // The serial doubles as the index into point_of, so the two must grow together. A point
        // entered again gets a new serial and queues behind equal areas.
        entry[i] = {area, serial++};
        point_of.push_back(i);
        order.insert(entry[i]);
    };
    for (size_t i = 1; i + 1 < n; ++i) enter(i, TriangleArea(outline[i - 1], outline[i], outline[i + 1]));
    std::vector<bool> removed(n, false);
    while (!order.empty()) {
        const auto smallest = *order.begin();
        if (threshold <= smallest.first) break;
        order.erase(order.begin());
        const size_t i = point_of[smallest.second];
        removed[i] = true;
        const size_t p = prev[i], q = next[i];
        // Unlinks the point, so that the neighbours' new triangles reach across the gap.
        next[p] = q;
        prev[q] = p;
        for (const size_t neighbour : {p, q}) {
            if (neighbour == 0 || neighbour == n - 1) continue;
            const float area = TriangleArea(outline[prev[neighbour]], outline[neighbour], outline[next[neighbour]]);
            // An area below the one just removed is ignored in favour of the old entry: after
            // removing 1.0, a neighbour at 1.2 whose new area is 0.3 stays at 1.2.
            const float kept = area >= smallest.first ? area : entry[neighbour].first;
            order.erase(entry[neighbour]);
            enter(neighbour, kept);
        }
    }
    RemoveMarked(outline, removed);
}

// The points are changed through the shared pointer, so other holders of the outline see the
// result, while the box stays as traced. Dropped outlines return true to keep the scan going;
// otherwise the next handler's answer is passed back.
bool DefaultOutlineOptimizer::OnOutline(const ::logo::types::OutlinePtr& outline, const ::logo::types::Rect& box) {
    Outline& points = *outline;
    if (points.size() < 3) return true;
    SimplifyDouglasPeuckerPass(points, 0.4f);
    if (points.size() >= 5) RotateOutline(points);
    RemoveOutlineNotches(points, 4.0f);
    SimplifyByArea(points, 1.5f);
    if (points.size() >= 3) SimplifyDouglasPeuckerPass(points, 0.98f);
    RemoveOutlineNotches(points, 4.0f);
    // A box of 3 by 2 is dropped, one of 3 by 3 is handed on.
    if ((box.maxx - box.minx) + (box.maxy - box.miny) <= 5) return true;
    return downstream_.OnOutline(outline, box);
}

}  // namespace ap
