/*
 * Supplies the tests with a service locator to create resolvers from, and converts between
 * AddressList and plain string vectors so that lists can be written and compared directly.
 */
#pragma once

// A host for the resolver: counting allocator and recording tracer behind a test locator.

#include <string>
#include <vector>

#include "IHostResolver.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace hostquery::testing {

struct Host {
    Host() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }
    // Declared before the locator, which is given their addresses, so both are destroyed after it.
    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
};

inline AddressList List(const std::vector<std::string>& texts) {
    AddressList list;
    for (const std::string& text : texts) list.push_back(oxa::string_t(text.c_str()));
    return list;
}

inline std::vector<std::string> Texts(const AddressList& list) {
    std::vector<std::string> out;
    for (size_t i = 0; i < list.size(); ++i) out.emplace_back(list[i].c_str(), list[i].size());
    return out;
}

}  // namespace hostquery::testing
