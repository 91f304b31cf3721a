#pragma once

#include <unicode/ucnv.h>

#include "transcode_object.h"

namespace transcode {

// Canonical name of an id, null for an empty entry or an id outside 0..112.
const char* cp_id_to_name(int id);
// Id of an accepted name (ASCII case ignored), 0 when unknown, null or longer than 18 bytes.
int cp_name_to_id(const char* name);

// The process-wide converters, open while at least one reference is held. Acquire and release
// are serialised; the handles are only read (cloned) while a reference is held.
void registry_acquire();
void registry_release();
// The shared converter of an id for the source or the target side, null when ICU can't open it.
const UConverter* registry_source(int id);
const UConverter* registry_target(int id);

// 4, 11, 12, 13 or 16 for a Russian text in that code page, 0 when no candidate has 10 hits.
int detect_cyrillic_codepage(const char* text, size_t length);

void convert(transcode_request_t* request);

}  // namespace transcode
