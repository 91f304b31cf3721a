/*
 * Turns a result code of the library into a short English text for messages.
 */
#include "FltCommon.h"

// Returns string literals, which the caller must not free. Codes without a case, 0 among them,
// give "unknown". Some codes share a text, so the text can't be turned back into a code.
const char* cf_result_name(int code) {
    switch (code) {
        case CF_TERM_EMPTY: return "term is empty";
        case CF_INVALID_MORPH: return "invalid morph results";
        case CF_DUPLICATE_TERM:
        case CF_DUPLICATE_WEIGHT: return "duplicate term";
        case CF_CONFLICT: return "conflict";
        case CF_BREAK: return "break iteration";
        case CF_ERR_NO_MEMORY: return "not enough memory";
        case CF_ERR_PERMISSION: return "permission denied";
        case CF_ERR_INVALID_ARG: return "invalid argument";
        case CF_ERR_RANGE: return "data is out of range";
        case CF_ERR_EMPTY: return "dataset is empty";
        case CF_ERR_MODE: return "invalid operation for current mode";
        case CF_ERR_FORMAT: return "invalid data format";
        case CF_ERR_MORPH: return "invalid morph results";
        case CF_ERR_LINGPROC: return "error using lingproc";
        case CF_ERR_FSTORAGE: return "error using fstorage";
        default: return "unknown";
    }
}
