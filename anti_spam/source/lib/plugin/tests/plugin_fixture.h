#pragma once

#include <cstdint>

// Handed to the fixture library through the context's host data.
struct FixtureRecord {
    int sequence = 0;
    int inits = 0;
    int destroyed = 0;  // when the interface object's destructor ran
    int unloaded = 0;   // when the library was unloaded
};

constexpr uint64_t kFixtureInterfaceId = 805020000;
