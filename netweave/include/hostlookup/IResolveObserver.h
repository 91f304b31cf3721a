#pragma once

// How resolvers and the DNS cache speak: an observer is asked for remembered answers and told
// outcomes; an observable resolver takes observers.

#include <cstdint>

#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"

namespace hostlookup {

using AddressList = oxa::vector_t<oxa::string_t>;
using NameList = oxa::vector_t<oxa::u16string_t>;

struct CacheRequest {
    uint32_t maxCount = 0;  // results wanted; 0 for all
    uint8_t variant = 0;    // part of a reverse key; 0 for forward requests
    uint32_t timeout = 0;   // longest wait for another asker's query, 100-ns ticks; 0 for 600 s
};

struct IResolveObserver : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x89d6a965;
    using base_interface = oxa::IObject;

    virtual oxa::result_t ForwardLookup(const oxa::u16string_t& name, const CacheRequest* request,
                                        AddressList* out) = 0;
    virtual oxa::result_t ReverseLookup(const oxa::string_t& address, const CacheRequest* request,
                                        NameList* out) = 0;
    virtual oxa::result_t ForwardFailed(const oxa::u16string_t& name, const CacheRequest* request) = 0;
    virtual oxa::result_t ReverseFailed(const oxa::string_t& address, const CacheRequest* request) = 0;
    virtual oxa::result_t ForwardSucceeded(const oxa::u16string_t& name, const CacheRequest* request,
                                           const AddressList& addresses) = 0;
    virtual oxa::result_t ReverseSucceeded(const oxa::string_t& address, const CacheRequest* request,
                                           const NameList& names) = 0;

protected:
    ~IResolveObserver() = default;
};

struct IResolveObservable : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x6748a5b0;
    using base_interface = oxa::IObject;

    virtual oxa::result_t Subscribe(IResolveObserver* observer) = 0;
    // 1 when the observer was not subscribed.
    virtual oxa::result_t Unsubscribe(IResolveObserver* observer) = 0;

protected:
    ~IResolveObservable() = default;
};

}  // namespace hostlookup
