#pragma once

// A cursor over the parsed Received fields of the root entity, handed to the rules by value.

#include <cstdint>

class MimeEntity;
class MimeReceivedField;

struct MimeReceivedIterator {
    const MimeEntity* entity;  // null: an iterator over nothing
    int32_t position;

    // The field at the cursor, then one step on; null at the end.
    MimeReceivedField* Next();
    // The field at the cursor, null at the end.
    MimeReceivedField* Get() const;
    void Reset() { position = 0; }
};
