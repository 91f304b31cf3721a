#pragma once

// A host with counting services for the storage tests, and Python as an independent reader and
// writer of the stored formats.

#include <string>

#include <gtest/gtest.h>

#include "oxa/serialization/storage.h"
#include "testing/oxa/counting_allocator.h"
#include "testing/oxa/recording_tracer.h"
#include "testing/oxa/test_locator.h"

namespace storage_test {

class StorageFixture : public ::testing::Test {
protected:
    StorageFixture() {
        locator.Provide(oxa::IAllocator::iid, &allocator);
        locator.Provide(oxa::ITracer::iid, &tracer);
    }

    vextest::oxa::CountingAllocator allocator;
    vextest::oxa::RecordingTracer tracer;
    vextest::oxa::TestServiceLocator locator;
};

// What `python3` prints for the script (run from a file, so it needs no quoting); `input`, when
// given, is the script's standard input.
std::string RunPython(const std::string& script, const std::string& input = std::string());

// A name through the storage's buffer protocol; "" on failure.
std::string NodeName(oxa::IStorage* node);
std::string ChildNodeName(oxa::IStorage* node, uint32_t index);
std::string ValueName(oxa::IStorage* node, uint32_t index);

}  // namespace storage_test
