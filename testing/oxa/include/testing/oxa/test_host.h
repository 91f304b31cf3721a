#pragma once

#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace vextest::oxa {

// A host of the module under test: a counting allocator and a recording tracer, and the locator
// that hands both out.
struct TestHost {
    TestHost() {
        locator.Provide(::oxa::IAllocator::iid, &allocator);
        locator.Provide(::oxa::ITracer::iid, &tracer);
    }
    CountingAllocator allocator;
    RecordingTracer tracer;
    TestServiceLocator locator;
};

}  // namespace vextest::oxa
