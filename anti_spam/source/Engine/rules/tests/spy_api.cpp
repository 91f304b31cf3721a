/*
 * Gives each operation listed in InterpreterAPI.def a body that packs its arguments into a tuple,
 * records the call and then returns the answer a test has set.
 */
#include "spy_api.h"

#include "MimeReceivedIterator.h"
#include "pqm/pqm_types.h"

namespace bindingtest {

struct SpyAPI::Records {
    MimeReceivedIterator received{nullptr, 0};
    query_res_t query{};
    ShinglesArr built{};
};

SpyAPI::SpyAPI() : records_(std::make_shared<Records>()) {}
SpyAPI::~SpyAPI() = default;

MimeReceivedIterator& SpyAPI::received() {
    return records_->received;
}
query_res_t& SpyAPI::query() {
    return records_->query;
}
ShinglesArr& SpyAPI::built() {
    return records_->built;
}

// Operations may be const, yet recording grows calls and an answer may use up an attachment, hence
// the const_cast.
#define VEX_RULE_OP(order, name, result, params, args, qualifier)           \
    result SpyAPI::name params qualifier {                                  \
        auto arguments = std::make_tuple args;                              \
        const_cast<SpyAPI*>(this)->Record(order, #name, arguments);         \
        return const_cast<SpyAPI*>(this)->Answer<result>(order, arguments); \
    }
#include "InterpreterAPI.def"
#undef VEX_RULE_OP

}  // namespace bindingtest
