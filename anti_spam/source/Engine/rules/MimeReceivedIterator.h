#pragma once

// The Received fields of one MIME entity as the rules walk them: the entity that holds the table
// and the position in it. A value type; the rules get copies.

#include <cstdint>

class MimeEntity;
class MimeReceivedField;

struct MimeReceivedIterator {
    const MimeEntity* entity = nullptr;  // null: an iterator over nothing
    int32_t position = 0;

    MimeReceivedField* next();
    MimeReceivedField* get() const;
    void reset() { position = 0; }
};
