/*
 * Presents a ContentEntity through the RuleContentEntity interface, so that tests can give scripts
 * a real parsed part. Each override names one getter, and a shared helper makes the call and
 * passes on the length.
 */
#pragma once

// What the rules see of one content entity, over a real entity of the content interpreter.

#include <cstdint>

#include "ContentEntityIterator.h"
#include "content_entity.h"

namespace bindingtest {

class EntityView : public RuleContentEntity {
public:
    explicit EntityView(ContentEntity* entity) : entity_(entity) {}
    const char* get_original_headers_str(size_t* length) const override {
        return Text(&ContentEntity::GetHeadersText, length);
    }
    const char* get_original_body_str(size_t* length) const override {
        return Text(&ContentEntity::GetBody, length);
    }
    const char* get_cf_body_str(size_t* length) const override {
        return Text(&ContentEntity::GetFilterBody, length);
    }
    const char* get_kept_cf_body_str(size_t* length) const override {
        return Text(&ContentEntity::GetKeptFilterBody, length);
    }

private:
    // The getters write a uint64_t while callers pass a size_t pointer, so the length goes through
    // a local. It is stored without a null test, so callers must pass a valid pointer.
    const char* Text(const char* (ContentEntity::*get)(uint64_t*) const, size_t* length) const {
        uint64_t n = 0;
        const char* text = (entity_->*get)(&n);
        *length = n;
        return text;
    }
    // Not owned; the entity must outlive the view.
    ContentEntity* entity_;
};

}  // namespace bindingtest
