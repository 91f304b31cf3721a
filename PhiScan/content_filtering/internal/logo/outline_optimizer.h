#pragma once

// Reduces a traced staircase to its corners before the grouper sees it.

#include <cstddef>
#include <vector>

#include "internal/logo/outline_finder.h"

namespace ap {

// Marks the points strictly between first and last that a Douglas-Peucker step drops.
void SimplifyDouglasPeucker(const ::logo::types::Outline& outline, size_t first, size_t last, float tolerance,
                            std::vector<bool>& removal);
void SimplifyDouglasPeuckerPass(::logo::types::Outline& outline, float tolerance);
// Closes the outline at the pair of points whose squared radii are closest and largest.
void RotateOutline(::logo::types::Outline& outline);
void RemoveOutlineNotches(::logo::types::Outline& outline, float min_segment);
void SimplifyByArea(::logo::types::Outline& outline, float threshold);

class DefaultOutlineOptimizer : public ::logo::OutlineFinder::HandlerI {
public:
    explicit DefaultOutlineOptimizer(::logo::OutlineFinder::HandlerI& downstream) : downstream_(downstream) {}
    bool OnOutline(const ::logo::types::OutlinePtr& outline, const ::logo::types::Rect& box) override;

private:
    ::logo::OutlineFinder::HandlerI& downstream_;
};

}  // namespace ap
