/*
 * Resolves the encoding name to a page id and copies its 256 code points to expat, refusing a page
 * without a map.
 */
#include "ExpatByteMaps.h"

#include "pcommon/convert.h"

int XmlUnknownEncodingHandler(void* data, const XML_Char* name, XML_Encoding* info) {
    const int* map = expat_byte_map(CPname2i(static_cast<const dynamic_context_t*>(data), name));
    if (map == nullptr) return XML_STATUS_ERROR;
    for (int i = 0; i < 256; ++i) info->map[i] = map[i];
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}
