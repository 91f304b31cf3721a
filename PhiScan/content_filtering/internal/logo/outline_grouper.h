#pragma once

// Gathers the outlines of one image into groups that touch or stand side by side like letters.

#include <cstdint>
#include <list>
#include <vector>

#include "internal/logo/outline_finder.h"

namespace logo {

// A member E and a new entry N belong together when their boxes nearly touch, or when one of them
// is as tall as text and they stand close on a line.
struct DefaultGroupCheck {
    static bool Check(const types::Rect& member, const types::Rect& entry);
};

// Heights 6 to 29 are what letters of mail images measure.
inline bool IsTextHeight(const types::Rect& box) { return (box.maxy - box.miny) - 6u < 24u; }

class OutlineGrouper : public OutlineFinder::HandlerI {
public:
    struct Entry {
        types::OutlinePtr outline;
        types::Rect box;
    };
    struct OutlineGroup {
        uint32_t score = 0;
        std::vector<Entry> members;
        types::Rect box;
    };

    bool OnOutline(const types::OutlinePtr& outline, const types::Rect& box) override;
    const Entry* FindMatch(const OutlineGroup& group, const Entry& entry) const;
    const std::list<OutlineGroup>& groups() const { return groups_; }

private:
    std::list<OutlineGroup> groups_;
};

// Union of two boxes, one corner of the other box at a time.
void Widen(types::Rect& box, const types::Rect& other);

}  // namespace logo
