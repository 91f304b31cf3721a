/*
 * Holds one counted reference to a parent until it is replaced or the holder is destroyed.
 */
#include "ObjectBases.h"

#include <utility>

namespace vex_engine {

CParentHolder::~CParentHolder() {
    if (parent_ != nullptr)
        parent_->Release();
}

void CParentHolder::SetParentObject(oxa::IObject* parent) {
    // Taken before the old reference is dropped, so setting the same parent again cannot destroy
    // it.
    if (parent != nullptr)
        parent->AddRef();
    oxa::IObject* old = std::exchange(parent_, parent);
    if (old != nullptr)
        old->Release();
}

}  // namespace vex_engine
