/*
 * Maps MIME names to small codes and back through constant tables scanned from the front. All the
 * public functions are thin wrappers that pick a table for Lookup or Name. Codes have meaning only
 * within their own table: "form-data" is 35 as a subtype and 4 as a disposition.
 */
#include "mime_codes.h"

#include "mime_char_class.h"

namespace {
struct Entry {
    const char* name;
    int code;
};

constexpr Entry kTypes[] = {{"application", 5}, {"audio", 7}, {"image", 6}, {"message", 4},
                            {"multipart", 3},   {"text", 2},  {"video", 8}};
// Several names may share a code, and their order matters: "jpeg" stands before "pjpeg", so code
// 20 is turned back into "jpeg".
constexpr Entry kSubtypes[] = {
    {"plain", 2}, {"richtext", 3}, {"enriched", 4}, {"html", 5}, {"mixed", 6}, {"alternative", 7},
    {"digest", 8}, {"parallel", 9}, {"rfc822", 10}, {"partial", 11}, {"external-body", 12},
    {"postscript", 13}, {"octet-stream", 14}, {"jpeg", 20}, {"pjpeg", 20}, {"png", 21}, {"gif", 22},
    {"basic", 23}, {"mpeg", 24}, {"signed", 25}, {"encrypted", 26}, {"rfc822-headers", 27},
    {"report", 28}, {"feedback-report", 29}, {"delivery-status", 30}, {"related", 31},
    {"appledouble", 32}, {"applefile", 33}, {"www-form-urlencode", 34}, {"form-data", 35},
    {"vnd.wap.mms-message", 36}, {"pgp-encrypted", 37}, {"pgp-signature", 38}, {"pgp-keys", 39},
    {"pkcs7-mime", 40}, {"pkcs10", 41}, {"pkcs7-signature", 42}, {"rtf", 15}, {"pdf", 16},
    {"msword", 17}, {"excel", 18}, {"vnd.ms-excel", 18}, {"powerpoint", 19}, {"vnd.ms-powerpoint", 19}};
constexpr Entry kDispositions[] = {{"attachment", 3}, {"form-data", 4}, {"inline", 2}};
constexpr Entry kEncodings[] = {{"7bit", 2}, {"8bit", 3}, {"base64", 6}, {"binary", 4}, {"quoted-printable", 5},
                                {"uue", 7},  {"x-uue", 7}, {"x-uuencode", 7}, {"uuencode", 7}};

template <size_t N>
int Lookup(const Entry (&table)[N], const char* name) {
    // 0 and 1 are kept for no name and an unknown name, so a table entry must not use them.
    if (!name || !*name) return 0;
    for (const Entry& e : table)
        if (MimeEqualNoCase(e.name, name)) return e.code;
    return 1;
}

// Not a full inverse of Lookup: "x-uue" gives 7, which comes back as "uue", and the code 1 of an
// unknown name gives null, which callers must check before printing.
template <size_t N>
const char* Name(const Entry (&table)[N], int code) {
    if (code == 0) return "";
    for (const Entry& e : table)
        if (e.code == code) return e.name;
    return nullptr;
}
}  // namespace

int LookupMimeTypeCode(const char* name) { return Lookup(kTypes, name); }
int LookupMimeSubtypeCode(const char* name) { return Lookup(kSubtypes, name); }
int LookupDispositionCode(const char* name) { return Lookup(kDispositions, name); }
int LookupTransferEncodingCode(const char* name) { return Lookup(kEncodings, name); }
const char* MimeTypeName(int code) { return Name(kTypes, code); }
const char* MimeSubtypeName(int code) { return Name(kSubtypes, code); }
const char* DispositionName(int code) { return Name(kDispositions, code); }
const char* TransferEncodingName(int code) { return Name(kEncodings, code); }
