/*
 * Builds the checking objects for a pairing of check kind and masks kind. Each factory owns one
 * database: streams are loaded into it, Build finishes it, and the checkers and matchers are then
 * created over it. The template parameters fix the masks type, the checker type and whether
 * keywords are loaded.
 */
#include <memory>

#include "um/database.h"
#include "um/easy.h"
#include "um/error.h"
#include "um/joint_url_masks.h"
#include "um/keyword_matcher.h"
#include "um/legacy_url_masks.h"
#include "um/url_checker.h"

namespace um::easy {

namespace {

// The database's Load returns only 0 to 3, so its codes pass through unchanged.
int Small(int code) { return code >= 1 && code <= 3 ? code : 0; }

// Flag: the keyword block is loaded too.
template <typename Masks, template <typename> class Checker, bool Flag>
class CheckFactory : public CheckFactoryI {
public:
    // Black and white masks are attached up front because the database raises error 4 when it
    // loads file contents or builds without them.
    CheckFactory() { db_.AttachMasks(std::make_unique<Masks>(), std::make_unique<Masks>()); }

    int Load(const std::shared_ptr<db::InputStreamI>& stream) override {
        // A reference of its own keeps the stream alive for the whole load, even if the caller's
        // pointer is reset meanwhile.
        const std::shared_ptr<db::InputStreamI> held = stream;
        return Small(db_.Load(held, Flag ? db::kLoadUrls | db::kLoadKeywords : db::kLoadUrls));
    }
    int Build() override { return Small(db_.Build()); }
    std::shared_ptr<URLCheckerI> CreateUrlChecker() override { return std::make_shared<Checker<Masks>>(db_); }
    std::shared_ptr<KeywordMatcherI> CreateKeywordMatcher() override { throw Error("Not supported"); }

protected:
    db::URLMasksDatabase db_;
};

template <typename Masks>
class DAPCheckFactory : public CheckFactory<Masks, DAPUrlChecker, false> {};

// The only factory here that loads the keyword block, and so the only one that overrides the
// throwing CreateKeywordMatcher.
template <typename Masks>
class ParCtlCheckFactory : public CheckFactory<Masks, ParCtlUrlChecker, true> {
public:
    std::shared_ptr<KeywordMatcherI> CreateKeywordMatcher() override {
        // The base class depends on Masks, so db_ is found only when named through this->.
        return std::make_shared<ParCtlKeywordMatcher>(this->db_);
    }
};

}  // namespace

// A pairing not listed here raises an error rather than returning null.
std::shared_ptr<CheckFactoryI> CreateCheckFactory(int kind, int masksKind) {
    using db::mask::JointURLMasks;
    using db::mask::LegacyURLMasks;
    if (masksKind == Joint && kind == DAP) return std::make_shared<DAPCheckFactory<JointURLMasks>>();
    if (masksKind == Joint && kind == ParCtl) return std::make_shared<ParCtlCheckFactory<JointURLMasks>>();
    if (masksKind == Legacy && kind == DAP) return std::make_shared<DAPCheckFactory<LegacyURLMasks>>();
    if (masksKind == Legacy && kind == ParCtl) return std::make_shared<ParCtlCheckFactory<LegacyURLMasks>>();
    throw Error("Not implemented yet");
}

}  // namespace um::easy
