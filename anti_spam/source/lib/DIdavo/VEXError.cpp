/*
 * Translates error codes into their names for logs and for VEXErrorException::what().
 */
#include "DIdavo/VEXError.h"

namespace {

// The position in this table is the code, so entries must keep their order: index 3 is
// VEX_ERROR_NO_MEMORY. The null at index 11 holds a place without a name.
const char* const kNames[] = {
    "VEX_OK",
    "VEX_ERROR_INVALID_ARGUMENT",
    "VEX_ERROR_INVALID_DATA",
    "VEX_ERROR_NO_MEMORY",
    "VEX_ERROR_READ",
    "VEX_ERROR_WRITE",
    "VEX_ERROR_BASE_CREATE",
    "VEX_ERROR_BASE_READ",
    "VEX_ERROR_BASE_WRITE",
    "VEX_ERROR_BASE_SAVE",
    "VEX_ERROR_HOSTLOOKUP",
    nullptr,
    "VEX_ERROR_CF",
    "VEX_ERROR_IVH",
    "VEX_ERROR_PDB_COMPILER",
    "VEX_ERROR_PDB_INTERPRETER",
    "VEX_ERROR_INTERNAL",
    "VEX_ERROR_DB_COMPILER",
    "VEX_ERROR_LIB_ARCHIVE",
    "VEX_ERROR_IVH_INIT",
    "VEX_ERROR_PQM_INIT",
    "VEX_ERROR_CF_INIT",
    "VEX_ERROR_PQM",
    "VEX_ERROR_DNS_INIT",
    "VEX_ERROR_FILE_DELETE",
    "VEX_ERROR_SHARED_LOADER",
    "VEX_ERROR_PROFILES_INIT",
    "VEX_ERROR_MESSAGE_FORMAT",
    "VEX_ERROR_ENGINE_INIT",
    "VEX_ERROR_LUA",
    "VEX_ERROR_CLOUD",
};

}  // namespace

const char* vex_error_name(int code) {
    // Unsigned, so a negative code is simply out of the table.
    unsigned index = static_cast<unsigned>(code);
    const char* name = nullptr;
    if (index < sizeof kNames / sizeof kNames[0]) name = kNames[index];
    else if (code == VEX_ERROR_OPEN) name = "VEX_ERROR_OPEN";
    else if (code == VEX_ERROR_UNSPECIFIED) name = "VEX_ERROR_UNSPECIFIED";
    // Code 11 and values outside the table both end up here as the unknown text, so callers never
    // get null.
    return name != nullptr ? name : "VEX_ERROR_???";
}

// The text is a string literal, so the pointer stays valid after the exception is gone.
const char* VEXErrorException::what() const { return vex_error_name(code); }
