#pragma once

// The byte tables of the single-byte code pages expat does not know itself, shared by the XML
// layer and the filtration document reader.

#include <stdint.h>

#include <expat.h>

// The 256 code points of the page (ids 4, 5, 11, 12, 13, 16), or null for any other id.
const int* expat_byte_map(uint32_t codepage_id);

// expat's unknown-encoding handler; data is the code-page context (dynamic_context_t*) that
// names the encoding. Accepts the six pages above, refuses any other.
int XmlUnknownEncodingHandler(void* data, const XML_Char* name, XML_Encoding* info);
