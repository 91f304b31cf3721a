/*
 * Turns a closed pixel contour into a cyclic list of straight strokes, arcs and corners. The
 * contour is first smoothed and given a tangent direction at each point. Spans whose tangent
 * barely turns become straight parts, and the wider gaps between them are then filled with curved
 * parts. Corners go between neighbouring straight parts last, and the list is rotated to a
 * canonical start. Positions are indices modulo the contour length and a part's end is exclusive,
 * so a part may run through index 0. The passes edit one shared list in place and depend on their
 * order.
 */
#include "contour_analyzer/ContourAnalyzer.h"

#include <math.h>

#include <exception>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"

namespace ZAR {

namespace {

constexpr const char* kSourcePlace = "lib/libosr/contour_analyzer/countour_analyzer";
// Below this size an angle, a component or a product of turns counts as zero, so that rounding
// noise cannot choose a sign.
constexpr double kEps = 1e-10;
// In radians; the largest turn per sample, to either side, that FindBreaks still accepts inside a
// span.
constexpr double kTenDegrees = 0.17453292519943295;

// Brings a difference of two directions back to about -pi .. pi. One correction is enough, because
// two directions differ by less than two full turns apart from rounding. For example, from 170 to
// -170 degrees the raw difference is -340, and it becomes 20.
double Wrap(double v) {
    if (v > M_PI - kEps) {
        return v - 2 * M_PI;
    }
    if (v <= -(M_PI - kEps)) {
        return v + 2 * M_PI;
    }
    return v;
}

// The direction of a vector in radians, from -pi up to just below pi. The vertical case is handled
// apart to avoid dividing by zero, and a zero vector gets -pi/2. As atan covers only the right
// half plane, pi is added when x is negative: (-1, 1) gives atan(-1) = -45 degrees, then 135.
double Direction(double dx, double dy) {
    const double hx = Wrap(dx) / 2;
    const double hy = Wrap(dy) / 2;
    if (fabs(hx) < kEps) {
        if (fabs(hy) < kEps) {
            return -M_PI / 2;
        }
        return hy > 0 ? M_PI / 2 : -M_PI / 2;
    }
    double a = fabs(hy) < kEps ? 0 : atan(hy / hx);
    if (hx < 0) {
        a += M_PI;
    }
    if (a > M_PI - kEps) {
        a -= 2 * M_PI;
    }
    return a;
}

// The squared distance of q from the line through a and b; not a number when a and b coincide.
double LineDistance2(PointD q, PointD a, PointD b) {
    // Pythagoras: the squared length of q - a less the square of its projection on the line, which
    // needs no root.
    const double qx = q.x - a.x, qy = q.y - a.y;
    const double bx = b.x - a.x, by = b.y - a.y;
    const double along = qx * bx + qy * by;
    return (qx * qx + qy * qy) - along * along / (bx * bx + by * by);
}

// A run of contour points, start included and end excluded, both modulo the contour length. The
// scale is the sampling step at which the run was found, and it decides whether a finer split is
// still worth trying.
struct Span {
    int64_t start;
    int64_t end;
    int64_t scale;
};

// Failures of the working arrays leave as VEXErrorException, caught at the boundary.
template <class T>
void Push(wobl::array<T>* a, const T& item) {
    a->PushBack(item);
}
// Turns a returned error code into the exception that AnalyzeContour catches, so that the passes
// need no error paths of their own.
template <class T>
void InsertAt(wobl::array<T>* a, int64_t index, const T& item) {
    if (const int code = a->InsertAt(index, item); code != VEX_OK) {
        throw VEXErrorException(code);
    }
}

// The working state for one contour: smoothed points, tangents and the caller's list, which is
// held by reference and edited directly. The contour must not be empty, since the index arithmetic
// divides by its size.
class Analysis {
public:
    Analysis(const VEXAllocator* allocator, const Contour& contour, Segments* parts)
        : allocator_(allocator), n_(contour.size()), p_(allocator), theta_(allocator), parts_(*parts) {
        if (p_.Resize(n_) != VEX_OK || theta_.Resize(n_) != VEX_OK) {
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        const Point* xy = contour.points.data();
        PointD* p = p_.data();
        for (int64_t k = 0; k < n_; ++k) {
            auto at = [&](int64_t off) { return xy[Mod(k + off)]; };
            // A seven-point least-squares smoothing filter. The weights add up to 7 + 12 + 6 - 4 =
            // 21, hence the division below, and evenly stepped points on a line stay where they
            // are. Neighbours are taken cyclically, so the trace's start is smoothed like any
            // other point.
            const double sx = 7.0 * at(0).x + 6.0 * (at(-1).x + at(1).x) + 3.0 * (at(-2).x + at(2).x) -
                              2.0 * (at(-3).x + at(3).x);
            const double sy = 7.0 * at(0).y + 6.0 * (at(-1).y + at(1).y) + 3.0 * (at(-2).y + at(2).y) -
                              2.0 * (at(-3).y + at(3).y);
            p[k] = {sx / 21, sy / 21};
        }
        // The first point's tangent too comes from its neighbours: a fixed 0 there would break a
        // stroke that passes the trace's start, and the description would depend on where it began.
        double* theta = theta_.data();
        for (int64_t j = 0; j < n_; ++j) {
            const PointD next = p[Mod(j + 1)];
            const PointD prev = p[Mod(j - 1)];
            theta[j] = Direction(next.x - prev.x, next.y - prev.y);
        }
    }

    // Straight parts must come first, because FillArcs works on the gaps between them. Corners
    // follow the arcs, so that only straight parts still adjacent after filling and merging get
    // one. Rotation comes last because it compares the finished sequence.
    void Run() {
        parts_.Clear();
        FindStraightParts();
        CheckParts();
        FillArcs();
        CheckParts();
        if (parts_.size() >= 2) {
            AddCorners();
            CheckParts();
        }
        if (parts_.size() >= 2) {
            JoinParts();
            CheckParts();
        }
        RotateParts();
    }

private:
    // The remainder of a negative number is not positive in C++, so that case is handled apart:
    // with 10 points, -3 becomes 7 and -10 becomes 0.
    int64_t Mod(int64_t v) const {
        if (v >= 0) {
            return v % n_;
        }
        const int64_t r = (-v) % n_;
        return r == 0 ? 0 : n_ - r;
    }
    // The number of steps forward from a to b, from 0 to n_ - 1. Equal indices give 0, so a whole
    // turn cannot be told from an empty span here.
    int64_t SpanOf(int64_t a, int64_t b) const {
        int64_t d = Mod(b) - Mod(a);
        return d < 0 ? d + n_ : d;
    }
    PointD P(int64_t i) const { return p_.data()[Mod(i)]; }
    double Theta(int64_t i) const { return theta_.data()[Mod(i)]; }
    bool Straight(int64_t a, int64_t b) const { return IsStraight(p_.data(), n_, a, b); }
    static bool IsStraightPart(const segment_info& s) { return s.kind == kSegmentStraight; }
    static bool IsArc(const segment_info& s) { return s.kind == kSegmentArc || s.kind == kSegmentArcReverse; }

    // The turn in degrees between the chords of two parts. The chord ends at seg_end - 1 because
    // the end is exclusive. It is not a number if either chord has no length.
    double PartAngle(const segment_info& a, const segment_info& b) const {
        return SignedAngle(P(static_cast<int64_t>(a.seg_start)), P(static_cast<int64_t>(a.seg_end) - 1),
                           P(static_cast<int64_t>(b.seg_start)), P(static_cast<int64_t>(b.seg_end) - 1)) *
               180 / M_PI;
    }

    // Splits a stretch into quiet runs. Each sample takes half the turn between the tangents c
    // points before and after it, and one above ten degrees is a break that belongs to no run.
    // With c = 1 and s = 0, turns of 2, 3, 15, 1, 4 and 0 degrees give the spans 0..2 and 3..6.
    // Spans go in from index at onwards, which keeps them in trace order.
    void FindBreaks(int64_t s, int64_t length, int64_t c, int64_t scale, wobl::array<Span>* out, int64_t at) {
        wobl::array<double> delta(allocator_);
        for (int64_t p = s; p < s + length; p += c) {
            Push(&delta, Wrap(Theta(p + c) - Theta(p - c)) / 2);
        }
        const int64_t m = delta.size();
        int64_t e = 0;
        for (int64_t i = 0; i <= m; ++i) {
            // The extra step at i == m closes the last run; the test comes first so that no
            // element past the end is read.
            if (i == m || fabs(delta.data()[i]) > kTenDegrees) {
                if (i - e >= 2) {
                    InsertAt(out, at++, Span{Mod(s + e * c), Mod(s + i * c), scale});
                }
                e = i + 1;
            }
        }
    }

    void FindStraightParts() {
        wobl::array<Span> spans(allocator_);
        FindBreaks(0, n_, 1, 1, &spans, 0);
        // The contour is a cycle: a stroke through the start is one span, not two.
        const int64_t found = spans.size();
        // Both conditions are needed: the first span begins at 0 and the last one ends at n_,
        // stored as 0. With 100 points, 0..20 and 80..0 become 80..20.
        if (found >= 2 && spans.data()[0].start == 0 && spans.data()[found - 1].end == 0) {
            spans.data()[0].start = spans.data()[found - 1].start;
            spans.Remove(found - 1);
        }
        wobl::array<Span> straight(allocator_);
        // The list doubles as a work queue: pieces of a rejected span are inserted right behind it
        // and visited next, so the size is read anew on each round.
        for (int64_t pos = 0; pos < spans.size(); ++pos) {
            const Span span = spans.data()[pos];
            if (Straight(span.start, span.end)) {
                Push(&straight, span);
            } else if (5 * span.scale < SpanOf(span.start, span.end)) {
                // A wider step exposes gentle curves. A bend of 3 degrees a point shows as 3 at
                // step 1 and 6 at step 2, but as 12 at step 4, where it breaks. Doubling the scale
                // ends the search, as a span no longer than five times its scale is dropped and
                // left for FillArcs.
                FindBreaks(span.start, SpanOf(span.start, span.end), 2 * span.scale, 2 * span.scale, &spans, pos + 1);
            }
        }
        const int64_t count = straight.size();
        // Lengthens each stroke at both ends while the next point lies within half a pixel of its
        // line, 0.25 being that distance squared. The line stays the one through the old ends, so
        // growth does not bend it. Each end gains at most the old length per pass and stops at the
        // neighbour's edge. The second pass starts from the lines of the lengthened strokes.
        for (int pass = 0; pass < 2; ++pass) {
            for (int64_t r = 0; r < count; ++r) {
                Span* spans_r = straight.data();
                int64_t s = spans_r[r].start;
                int64_t e = spans_r[r].end;
                if (!Straight(s, Mod(e - 1))) {
                    continue;
                }
                const PointD a = P(s);
                const PointD b = P(e - 1);
                const int64_t len0 = SpanOf(s, e);
                const Span next = spans_r[(r + 1) % count];
                const Span prev = spans_r[(r + count - 1) % count];
                const int64_t e0 = e;
                while (LineDistance2(P(e), a, b) < 0.25 && SpanOf(e0, e) < len0 && e != next.start) {
                    e = Mod(e + 1);
                }
                const int64_t s0 = s;
                while (LineDistance2(P(s - 1), a, b) < 0.25 && SpanOf(s, s0) < len0 && s != prev.end) {
                    s = Mod(s - 1);
                }
                spans_r[r].start = s;
                spans_r[r].end = e;
            }
        }
        for (const Span& span : straight) {
            const int64_t length = SpanOf(span.start, span.end);
            // The length is cyclic, so a stroke whose ends have met reads as 0 and is dropped
            // along with single points.
            if (length != 0 && length != 1) {
                segment_info part;
                part.kind = kSegmentStraight;
                part.length = static_cast<int32_t>(length);
                part.seg_start = static_cast<uint64_t>(span.start);
                part.seg_end = static_cast<uint64_t>(span.end);
                Push(&parts_, part);
            }
        }
    }

    // Describes the stretch a .. b by the sense of its turning and appends at least one part.
    // Equal ends mean the whole contour here, unlike in SpanOf, and FillArcs relies on this when
    // there are no straight parts.
    void CurvedParts(int64_t a, int64_t b, Segments* out) {
        a = Mod(a);
        b = Mod(b);
        if (b <= a) {
            b += n_;
        }
        const int64_t length = b - a;
        wobl::array<double> k(allocator_);
        double total = 0;
        for (int64_t m = 0; m < length; ++m) {
            const double turn = Wrap(Theta(a + 1 + m) - Theta(a - 1 + m)) / 2;
            Push(&k, turn);
            total += turn;
        }
        double mean = total / static_cast<double>(length);
        if (fabs(mean) < kEps) {
            mean = 0;
        }
        segment_info part;
        // Too short for more than one window of 11 points, so the mean turn alone decides the
        // sense.
        if (length <= 11) {
            part.kind = mean < 0 ? kSegmentArc : kSegmentArcReverse;
            part.length = static_cast<int32_t>(length);
            part.seg_start = static_cast<uint64_t>(a);
            part.seg_end = static_cast<uint64_t>(Mod(b));
            Push(out, part);
            return;
        }
        // Each w[t] sums the turn over 11 points and stands for the middle one, a + 5 + t. The sum
        // keeps pixel noise from flipping the sign at single points.
        const int64_t m = length - 10;
        wobl::array<double> w(allocator_);
        for (int64_t t = 0; t < m; ++t) {
            double sum = 0;
            for (int64_t i = 0; i <= 10; ++i) {
                sum += k.data()[t + i];
            }
            Push(&w, fabs(sum) < kEps ? 0.0 : sum);
        }
        const double* wd = w.data();
        const int64_t before = out->size();
        int64_t h = 0;
        // Cuts the stretch where the windowed turn changes sign. With 30 points there are 20
        // windows; if the first 8 are negative and the rest positive, the arcs run from a + 5 to a
        // + 13 and from there to a + 25. Runs of one or two windows are taken as noise and give no
        // part.
        for (int64_t t = 1; t <= m; ++t) {
            bool ends = t == m;
            if (!ends) {
                const double product = wd[t - 1] * wd[t];
                ends = product < 0 && fabs(product) >= kEps;
            }
            if (!ends) {
                continue;
            }
            if (t - h > 2) {
                part.kind = wd[t - 1] < 0 ? kSegmentArc : kSegmentArcReverse;
                part.seg_start = static_cast<uint64_t>(Mod(a + 5 + h));
                part.seg_end = static_cast<uint64_t>(Mod(a + 5 + t));
                part.length = static_cast<int32_t>(SpanOf(a + 5 + h, a + 5 + t));
                Push(out, part);
            }
            h = t;
        }
        if (out->size() > before) {
            // The windows cannot reach the five points at either end, so the outer arcs are
            // stretched to the limits of the gap.
            out->data()[before].seg_start = static_cast<uint64_t>(a);
            out->data()[out->size() - 1].seg_end = static_cast<uint64_t>(Mod(b));
        } else {
            // No sense of turning lasted longer than two windows, so the whole stretch counts as
            // one straight part.
            part.kind = kSegmentStraight;
            part.seg_start = static_cast<uint64_t>(a);
            part.seg_end = static_cast<uint64_t>(Mod(b));
            part.length = static_cast<int32_t>(length % n_);
            Push(out, part);
        }
    }

    // Inserts the parts at the index; the count inserted.
    int64_t InsertParts(int64_t at, const Segments& made) {
        for (int64_t i = 0; i < made.size(); ++i) {
            InsertAt(&parts_, at + i, made.data()[i]);
        }
        return made.size();
    }

    // Fills the gaps that the straight parts leave. Gaps of up to three points stay open, so two
    // strokes meeting there remain neighbours and can later get a corner.
    void FillArcs() {
        if (parts_.size() == 0) {
            Segments made(allocator_);
            CurvedParts(0, 0, &made);
            InsertParts(0, made);
        } else {
            const segment_info& first = parts_.data()[0];
            const segment_info& last = parts_.data()[parts_.size() - 1];
            const int64_t from = static_cast<int64_t>(last.seg_end);
            const int64_t to = static_cast<int64_t>(first.seg_start);
            // The gap that runs through the list's end is handled first and its parts go to the
            // front, directly before the part they lead into.
            if (SpanOf(from, to) > 3) {
                Segments made(allocator_);
                CurvedParts(from, to, &made);
                InsertParts(0, made);
            }
            for (int64_t b = 1; b < parts_.size();) {
                const int64_t gap_from = static_cast<int64_t>(parts_.data()[b - 1].seg_end);
                const int64_t gap_to = static_cast<int64_t>(parts_.data()[b].seg_start);
                if (SpanOf(gap_from, gap_to) > 3) {
                    Segments made(allocator_);
                    CurvedParts(gap_from, gap_to, &made);
                    // Steps over the inserted parts and the part after them, so the next gap
                    // tested is the one behind that part.
                    b += InsertParts(b, made) + 1;
                } else {
                    ++b;
                }
            }
        }
        CheckParts();
        MergeParts();
    }

    // The middle point of a part, counted along the contour: with 100 points, the part 90..10 has
    // its middle at 0.
    int64_t Mid(const segment_info& x) const {
        const int64_t s = static_cast<int64_t>(x.seg_start);
        return Mod(s + SpanOf(s, static_cast<int64_t>(x.seg_end)) / 2);
    }

    // Rounds off shallow joints. Two neighbouring strokes that turn by less than 20 degrees, at
    // least one of them shorter than a fifth of the contour, and that are not straight together,
    // get an arc from middle to middle. With 100 points, strokes 10..22 and 22..52 become 10..16,
    // an arc 16..37, and 37..52.
    void MergeParts() {
        const int64_t count = parts_.size();
        if (count < 2) {
            return;
        }
        const int64_t limit = n_ / 5;
        // Decisions read the untouched list while changes go to this copy, so one rounding does
        // not affect the next test. j is the place of part i in the copy.
        Segments merged(parts_);
        int64_t j = 0;
        for (int64_t i = 0; i < count; ++i) {
            const segment_info p = parts_.data()[i];
            const segment_info q = parts_.data()[(i + 1) % count];
            if (IsStraightPart(p) && IsStraightPart(q)) {
                const double g = PartAngle(p, q);
                if (fabs(g) < 20 && (p.length < limit || q.length < limit) &&
                    !Straight(static_cast<int64_t>(p.seg_start), static_cast<int64_t>(q.seg_end))) {
                    segment_info arc;
                    arc.kind = fabs(g) < 1e-5 ? kSegmentArcReverse : g > 0 ? kSegmentArc : kSegmentArcReverse;
                    const int64_t mp = Mid(p);
                    const int64_t mq = Mid(q);
                    arc.seg_start = static_cast<uint64_t>(mp);
                    arc.seg_end = static_cast<uint64_t>(mq);
                    arc.length = static_cast<int32_t>(SpanOf(mp, mq));
                    InsertAt(&merged, j + 1, arc);
                    merged.data()[j].seg_end = static_cast<uint64_t>(mp);
                    // The last part's neighbour is the first one, at index 0 of the copy;
                    // otherwise it sits just behind the new arc.
                    const int64_t q_at = i + 1 < count ? j + 2 : 0;
                    merged.data()[q_at].seg_start = static_cast<uint64_t>(mq);
                    ++j;
                }
            }
            ++j;
        }
        parts_ = merged;
        for (int64_t k = 0; k < parts_.size();) {
            const int64_t size = parts_.size();
            segment_info& p = parts_.data()[k];
            const int64_t next = (k + 1) % size;
            // Fuses neighbouring arcs of one kind, also across the list's end. The size test keeps
            // a lone arc from being matched with itself and removed. The index stays, so a longer
            // run is absorbed one by one.
            if (size >= 2 && IsArc(p) && parts_.data()[next].kind == p.kind) {
                p.seg_end = parts_.data()[next].seg_end;
                p.length = static_cast<int32_t>(SpanOf(static_cast<int64_t>(p.seg_start), static_cast<int64_t>(p.seg_end)));
                parts_.Remove(next);
                // Removing the first entry moves the current part down by one.
                if (next < k) {
                    --k;
                }
            } else if (IsStraightPart(p) &&
                       SpanOf(static_cast<int64_t>(p.seg_start), static_cast<int64_t>(p.seg_end)) <= 1) {
                parts_.Remove(k);
            } else {
                ++k;
            }
        }
    }

    // Puts a corner between straight parts that are cyclic neighbours; the one between last and
    // first goes to the end of the list. The corner covers whatever small gap lies between them.
    // Both parts are copied because the insertion shifts the array.
    void AddCorners() {
        for (int64_t i = 0; i < parts_.size();) {
            const int64_t count = parts_.size();
            const segment_info p = parts_.data()[i];
            const segment_info q = parts_.data()[(i + 1) % count];
            if (IsStraightPart(p) && IsStraightPart(q)) {
                const double g = PartAngle(p, q);
                segment_info corner;
                corner.kind = kSegmentCorner;
                corner.length = 0;
                corner.angle = QuantiseAngle(g);
                // The unrounded turn is kept beside the rounded one: 83 degrees is stored as 90 in
                // angle and as 83 here.
                corner.angle_deg = g;
                corner.seg_start = p.seg_end;
                corner.seg_end = q.seg_start;
                InsertAt(&parts_, i + 1, corner);
                i += 2;
            } else {
                i += 1;
            }
        }
    }

    void JoinParts() {
        for (int64_t i = 0; i + 1 < parts_.size();) {
            segment_info& p = parts_.data()[i];
            const segment_info& q = parts_.data()[i + 1];
            if (IsStraightPart(p) && IsStraightPart(q)) {
                p.seg_end = q.seg_end;
                p.length = static_cast<int32_t>(SpanOf(static_cast<int64_t>(p.seg_start), static_cast<int64_t>(p.seg_end)));
                parts_.Remove(i + 1);
            } else {
                ++i;
            }
        }
        // The index advances only when nothing was removed, so the part that moved up is tested
        // too.
        for (int64_t i = 0; i < parts_.size();) {
            const segment_info& p = parts_.data()[i];
            if (IsStraightPart(p) && p.seg_start == p.seg_end) {
                parts_.Remove(i);
            } else {
                ++i;
            }
        }
    }

    // The order used to choose the starting part: corners before everything else and among
    // themselves by rounded angle, the rest by kind. Lengths and positions take no part, so they
    // cannot influence the choice.
    static bool KeyLess(const segment_info& a, const segment_info& b) {
        const bool ca = a.kind == kSegmentCorner;
        const bool cb = b.kind == kSegmentCorner;
        if (ca && cb) {
            return a.angle < b.angle;
        }
        if (ca != cb) {
            return ca;
        }
        return a.kind < b.kind;
    }

    // Picks the rotation whose sequence of keys is smallest, comparing part by part until two
    // differ. For straight, corner 90, straight, corner -90 the winner starts at index 3, with the
    // corner of -90. Equal rotations keep the earlier start.
    void RotateParts() {
        const int64_t count = parts_.size();
        if (count < 2) {
            return;
        }
        const segment_info* s = parts_.data();
        int64_t best = 0;
        for (int64_t i = 1; i < count; ++i) {
            for (int64_t k = 0; k < count; ++k) {
                const segment_info& a = s[(i + k) % count];
                const segment_info& b = s[(best + k) % count];
                if (KeyLess(a, b)) {
                    best = i;
                    break;
                }
                if (KeyLess(b, a)) {
                    break;
                }
            }
        }
        if (best == 0) {
            return;
        }
        // Built in a separate array because s points into the list being replaced.
        Segments rotated(allocator_);
        for (int64_t k = 0; k < count; ++k) {
            Push(&rotated, s[(best + k) % count]);
        }
        parts_ = rotated;
    }

    // Only logs and changes nothing; the passes go on with the part as it is. An end equal to n_
    // fails the check, which is why ends are stored modulo the length.
    void CheckParts() const {
        for (const segment_info& part : parts_) {
            if (!(part.seg_start < static_cast<uint64_t>(n_) && part.seg_end < static_cast<uint64_t>(n_))) {
                vex_log_error("VEX_FALSE_CONDITION_INDICATION at %hs:313, condition: part.seg_start < r.GetLen() && "
                              "part.seg_end < r.GetLen()",
                              kSourcePlace);
            }
        }
    }

    const VEXAllocator* allocator_;
    int64_t n_;
    wobl::array<PointD> p_;
    wobl::array<double> theta_;
    Segments& parts_;
};

}  // namespace

double SignedAngle(PointD a, PointD b, PointD c, PointD d) {
    const double ux = b.x - a.x, uy = b.y - a.y;
    const double vx = d.x - c.x, vy = d.y - c.y;
    double k = (ux * vx + uy * vy) / sqrt((ux * ux + uy * uy) * (vx * vx + vy * vy));
    // Rounding can push the cosine of parallel strokes slightly past 1, where acos gives no
    // number.
    if (k > 1) {
        k = 1;
    } else if (k < -1) {
        k = -1;
    }
    const double theta = acos(k);
    const double cross = ux * vy - vx * uy;
    // The cross product supplies the sign that acos loses: from (1, 0) to (0, -1) it is -1, so the
    // result is -90 degrees. A tiny negative value counts as zero, so exact reversals come out as
    // plus pi.
    return cross < 0 && fabs(cross) >= kEps ? -theta : theta;
}

// For example 83 / 15 + 0.5 is 6.03, which gives 90, and -97 gives -90. Rounding the magnitude and
// then restoring the sign treats left and right turns alike.
int32_t QuantiseAngle(double degrees) {
    // Strokes whose ends coincide have no direction, and their turn is not a number.
    if (!(fabs(degrees) <= 360)) {
        return 0;
    }
    const double sign = degrees > 0 ? 1 : degrees < 0 ? -1 : 0;
    return static_cast<int32_t>(sign * floor(fabs(degrees) / 15 + 0.5) * 15);
}

// Longer spans get more probes: one, three from 10 points on, seven from 20 on. The middle comes
// first, where a bow is usually widest. For 25 points the offsets are 12, 6, 18, 3, 21, 9 and 15.
int StraightnessSamples(int64_t d, int64_t offsets[7]) {
    int count = 0;
    offsets[count++] = d / 2;
    if (d >= 10) {
        offsets[count++] = d / 4;
        offsets[count++] = 3 * d / 4;
    }
    if (d >= 20) {
        offsets[count++] = d / 8;
        offsets[count++] = 7 * d / 8;
        offsets[count++] = 3 * d / 8;
        offsets[count++] = 5 * d / 8;
    }
    return count;
}

// The allowed distance grows with the length and is squared to match LineDistance2: for 20 points
// it is 1.4 pixels, returned as 1.96.
double StraightnessTolerance(int64_t d) {
    const double root = 0.05 * static_cast<double>(d) + 0.4;
    return root * root;
}

bool IsStraight(const PointD* points, int64_t n, int64_t a, int64_t b) {
    if (n <= 0) {
        return false;
    }
    auto mod = [n](int64_t v) { return v >= 0 ? v % n : ((-v) % n == 0 ? 0 : n - (-v) % n); };
    int64_t d = mod(b) - mod(a);
    if (d < 0) {
        d += n;
    }
    // Two points always form a line, while one point or none has no direction. As b is exclusive,
    // a == b counts as empty, so a whole contour is never straight.
    if (d == 2) {
        return true;
    }
    if (d <= 1) {
        return false;
    }
    const PointD pa = points[mod(a)];
    const PointD pb = points[mod(b - 1)];
    const double tolerance = StraightnessTolerance(d);
    int64_t offsets[7];
    const int count = StraightnessSamples(d, offsets);
    for (int i = 0; i < count; ++i) {
        // Coinciding ends make the distance not a number, and no comparison with it fails.
        if (LineDistance2(points[mod(a + offsets[i])], pa, pb) > tolerance) {
            return false;
        }
    }
    return true;
}

// The boundary that exceptions do not cross: they are logged and become return codes. An empty
// contour succeeds with an empty list.
int AnalyzeContour(const VEXAllocator* allocator, const Contour& contour, Segments* parts) {
    try {
        if (contour.size() == 0) {
            parts->Clear();
            return 0;
        }
        // The constructor allocates before Run clears the list, so if it throws, the caller's
        // earlier parts are still there.
        Analysis analysis(allocator, contour, parts);
        analysis.Run();
        return 0;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs. Exception caught. %hs(%d)", "AnalyzeContour", e.what(), e.code);
        return 4;
    } catch (const std::exception& e) {
        vex_log_error("%hs. Exception caught. %hs", "AnalyzeContour", e.what());
        return 4;
    } catch (...) {
        vex_log_error("%hs. Exception caught", "AnalyzeContour");
        return 255;
    }
}

}  // namespace ZAR
