#pragma once

// Name tables of media types, subtypes, dispositions and transfer encodings. Names compare
// without regard to ASCII case over their whole length: empty or none gives 0, unknown 1.
int LookupMimeTypeCode(const char* name);
int LookupMimeSubtypeCode(const char* name);
int LookupDispositionCode(const char* name);
int LookupTransferEncodingCode(const char* name);

// The first name listed for a code, "" for 0, none for a code not listed (1 included).
const char* MimeTypeName(int code);
const char* MimeSubtypeName(int code);
const char* DispositionName(int code);
const char* TransferEncodingName(int code);

enum MimeTypeCode { MIME_TYPE_TEXT = 2, MIME_TYPE_MULTIPART = 3, MIME_TYPE_MESSAGE = 4 };
enum MimeCteCode { MIME_CTE_7BIT = 2, MIME_CTE_8BIT = 3, MIME_CTE_QP = 5, MIME_CTE_BASE64 = 6, MIME_CTE_UUENCODE = 7 };
