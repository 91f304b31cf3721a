#pragma once

// The check's view of the database's local shingle base: "CheckLocalBase" asks it for the message
// under check.

#include <cstdint>

#include "LocalDb.h"
#include "VEXMsgCheckContext.h"

class LocalBaseSearch final : public VEXLocalBase {
public:
    LocalBaseSearch() = default;
    explicit LocalBaseSearch(vex_engine::local_db::LocalDb* base) : base_(base) {}
    void SetBase(vex_engine::local_db::LocalDb* base) { base_ = base; }

    // Without a base nothing is found.
    int Search(ContentInterpreter* interpreter, uint64_t* value) override {
        if (base_ == nullptr) {
            *value = vex_engine::local_db::kNoMime;
            return 0;
        }
        return base_->CheckMimeEntities(interpreter, value);
    }

private:
    vex_engine::local_db::LocalDb* base_ = nullptr;
};
