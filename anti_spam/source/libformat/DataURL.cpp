/*
 * Turns the text of a "data:" URL into a record that owns its own copies of the media type,
 * parameters and payload. Parse resets the parser, walks one cursor over the prefix, type,
 * parameters and base64 marker up to the comma, and then builds the record from what was gathered.
 * The cursor and the gathered parts are members, so one parser handles one URL at a time but can
 * be used again. The payload is kept as written and is decoded only when get_data is asked to.
 * Records may outlive the parser but not the allocator, which they use to free their memory.
 */
#include "DataURL.h"

#include <cstring>
#include <exception>

#include "DIdavo/VEXError.h"
#include "DIdavo/vex_log.h"
#include "mime_decoders.h"

namespace zel {
namespace {

// Stands in when the type is absent or not in the list, so "data:,hi" is read as text/plain.
constexpr const char* kDefaultMediaType = "text/plain";

// Compared with case; three entries stand twice, as the list has always had them.
constexpr const char* kDataUrlMediaTypes[] = {
    "application/atom+xml", "application/EDIFACT", "application/EDI-X12", "application/javascript",
    "application/json", "application/msword", "application/octet-stream", "application/ogg", "application/pdf",
    "application/postscript", "application/soap+xml", "application/vnd.google-earth.kml+xml",
    "application/vnd.mozilla.xul+xml", "application/vnd.ms-excel", "application/vnd.ms-powerpoint",
    "application/vnd.oasis.opendocument.graphics", "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.spreadsheet", "application/vnd.oasis.opendocument.text",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "application/x-bittorrent",
    "application/x-dvi", "application/x-font-ttf", "application/x-gzip", "application/xhtml+xml",
    "application/x-javascript", "application/x-latex", "application/xml-dtd", "application/xop+xml:XOP",
    "application/x-pkcs12", "application/x-pkcs12", "application/x-pkcs7-certificates",
    "application/x-pkcs7-certificates", "application/x-pkcs7-certreqresp", "application/x-pkcs7-mime",
    "application/x-pkcs7-mime", "application/x-pkcs7-signature", "application/x-rar-compressed",
    "application/x-shockwave-flash", "application/x-stuffit", "application/x-tar", "application/x-tex",
    "application/x-woff", "application/x-www-form-urlencoded", "application/zip", "audio/aac", "audio/basic",
    "audio/L24", "audio/mp4", "audio/mpeg", "audio/ogg", "audio/vnd.rn-realaudio", "audio/vnd.wave",
    "audio/vorbis", "audio/webm", "audio/x-ms-wax", "audio/x-ms-wma", "image/gif", "image/jpeg", "image/pjpeg",
    "image/png", "image/svg+xml", "image/tiff", "image/vnd.microsoft.icon", "image/vnd.wap.wbmp", "message/http",
    "message/imdn+xml", "message/partial", "message/rfc822", "model/example", "model/iges", "model/mesh",
    "model/vrml", "model/x3d+binary", "model/x3d+vrml", "model/x3d+xml", "multipart/alternative",
    "multipart/encrypted", "multipart/form-data", "multipart/mixed", "multipart/related", "multipart/signed",
    "text/cmd", "text/css", "text/csv", "text/html", "text/javascript", "text/php", "text/plain",
    "text/x-jquery-tmpl", "text/xml", "video/3gpp2", "video/3gpp", "video/mp4", "video/mpeg", "video/ogg",
    "video/quicktime", "video/webm", "video/x-flv", "video/x-ms-wmv",
};
// Counts array slots, repeats included, so adding or removing an entry means changing this number
// as well.
static_assert(sizeof(kDataUrlMediaTypes) / sizeof(kDataUrlMediaTypes[0]) == 102);

// The length is compared first, so memcmp does not read past end; the text need not be
// zero-terminated. end must not lie before pos, or the cast would turn the negative distance into
// a huge size.
bool StartsWith(const char* pos, const char* end, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return static_cast<size_t>(end - pos) >= n && std::memcmp(pos, prefix, n) == 0;
}

}  // namespace

DataURL_Record::DataURL_Record(const VEXAllocator* allocator)
    : allocator_(allocator),
      media_type_(StdAllocator<char>(allocator)),
      type_(StdAllocator<char>(allocator)),
      subtype_(StdAllocator<char>(allocator)),
      params_(StdAllocator<AllocatorString>(allocator)),
      payload_(StdAllocator<char>(allocator)) {
    vex_log_debug("DataURL_Record c-tor()");
}

DataURL_Record::~DataURL_Record() { vex_log_debug("DataURL_Record d-tor()"); }

// The pointer refers to the record's own string and is valid only while the record lives. An index
// past the last parameter gives null.
const char* DataURL_Record::get_param_by_idx(size_t index) const {
    const char* result = index < params_.size() ? params_[index].c_str() : nullptr;
    vex_log_debug("%hs: res = '%hs'", "get_param_by_idx", result != nullptr ? result : "NULL");
    return result;
}

const char* DataURL_Record::get_param_by_name(const char* name) const {
    const char* result = nullptr;
    if (name != nullptr) {
        const size_t n = std::strlen(name);
        for (const AllocatorString& param : params_) {
            // The name must be followed directly by '=', so "char" does not find "charset=utf-8",
            // where index 4 holds 's'. The size test keeps param[n] inside the text. Case matters,
            // and later parameters of the same name can be reached only by index.
            if (param.size() > n && param.compare(0, n, name) == 0 && param[n] == '=') {
                result = param.c_str();
                break;
            }
        }
    }
    vex_log_debug("%hs: res = '%hs'", "get_param_by_name", result != nullptr ? result : "NULL");
    return result;
}

// The result takes its memory from the record's allocator, so it must be gone before that
// allocator is. Asking to decode a payload that is not base64 logs a warning and returns it
// unchanged, with sequences such as %20 left as they are.
ByteArray DataURL_Record::get_data(bool decode) const {
    ByteArray out{StdAllocator<char>(allocator_)};
    if (decode && base64_) {
        // Four characters decode to three bytes. The division drops up to three leftover
        // characters, and the extra 3 makes room for them: 10 characters give 10 / 4 * 3 + 3 = 9
        // bytes. The second resize cuts the buffer to what was written.
        out.resize(payload_.size() / 4 * 3 + 3);
        const size_t n = Base64DecodeStream(out.data(), out.size(), payload_.data(), payload_.size(), nullptr,
                                            nullptr);
        out.resize(n);
        return out;
    }
    if (decode) {
        vex_log_warning("%hs: Data isn't decoded because Hex is not supported yet.", "get_data");
    }
    out.assign(payload_.begin(), payload_.end());
    return out;
}

AllocatedObject<DataURL_Parser> DataURL_Parser::Create(const VEXAllocator* allocator) {
    try {
        // The first argument supplies the memory for the parser, the second goes to its
        // constructor.
        return AllocatedObject<DataURL_Parser>::Make(allocator, allocator);
    } catch (const std::bad_alloc&) {
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

DataURL_Parser::DataURL_Parser(const VEXAllocator* allocator)
    : allocator_(allocator),
      media_type_(kDefaultMediaType),
      data_(StdAllocator<char>(allocator)),
      params_(StdAllocator<AllocatorString>(allocator)) {
    vex_log_debug("DataURL_Parser c-tor()");
}

DataURL_Parser::~DataURL_Parser() { vex_log_debug("DataURL_Parser d-tor()"); }

// A quick look at the prefix, with case, that also wants at least one character after it: "data:"
// alone is false. True does not mean that Parse will succeed; "data:x" passes here but has no
// comma and is rejected there.
bool DataURL_Parser::IsDataUrl(const char* text, const char* end) const {
    return text != nullptr && end != nullptr && end - text > 5 && std::memcmp(text, "data:", 5) == 0;
}

// The two parse exceptions derive from std::runtime_error, so their handlers must come before the
// std::exception one to keep their own log levels. BuildRecord runs inside the try as well, so
// running out of memory there also ends in an empty pointer.
std::shared_ptr<DataURL_Record> DataURL_Parser::Parse(const char* text, const char* end) {
    try {
        ParseOrThrow(text, end);
        return BuildRecord();
    } catch (const ParseWarning& e) {
        vex_log_warning("%hs: ParseError exception caught: %hs", "Parse", e.what());
    } catch (const ParseError& e) {
        vex_log_error("%hs: ParseError exception caught: %hs", "Parse", e.what());
    } catch (const std::exception& e) {
        vex_log_error("%hs: Exception caught: %hs ", "Parse", e.what());
    } catch (...) {
        vex_log_error("%hs: Unknown exception caught", "Parse");
    }
    return {};
}

// For "data:text/plain;charset=utf-8;base64,QQ==" the cursor passes the type, ReadParameters
// stores "charset=utf-8" and stops at ";base64", the marker check below steps over its 7
// characters, and the text after the comma, "QQ==", becomes the payload.
void DataURL_Parser::ParseOrThrow(const char* text, const char* end) {
    // Clears what an earlier call left behind, even one that threw halfway, so parameters of one
    // URL do not leak into the next.
    media_type_ = kDefaultMediaType;
    not_base64_ = true;
    params_.clear();
    data_.clear();
    if (text == nullptr || end == nullptr || text >= end) {
        throw std::runtime_error("Invalid arguments");
    }
    pos_ = text;
    end_ = end;
    if (!StartsWith(pos_, end_, "data:")) {
        throw ParseError(std::string("Expecting ") + "data:");
    }
    pos_ += 5;
    // Parameters are read only after a recognised type. Without one, "data:;base64,QQ==" is still
    // accepted by the check below, while "data:;charset=utf-8,x" is rejected.
    if (isTypeSubtype()) {
        if (pos_ < end_ && *pos_ == ';') {
            if (StartsWith(pos_, end_, ";base64")) {
                not_base64_ = false;
                pos_ += 7;
            } else {
                ReadParameters();
            }
        }
    }
    // Reached with ';' when ReadParameters stopped at something it does not store, or when no type
    // was recognised. The base64 marker is the only thing allowed here, and it must come last: a
    // parameter after it leaves the cursor on ';' instead of the comma and fails the next check.
    if (not_base64_ && pos_ < end_ && *pos_ == ';') {
        if (!StartsWith(pos_, end_, ";base64")) {
            throw ParseError("Invalid parameter");
        }
        not_base64_ = false;
        pos_ += 7;
    }
    if (pos_ >= end_ || *pos_ != ',') {
        throw ParseWarning("Missing data block");
    }
    // Only the first comma separates, so later ones belong to the payload. Nothing after it is
    // valid and gives an empty payload.
    data_.assign(pos_ + 1, end_);
}

bool DataURL_Parser::isTypeSubtype() {
    for (const char* type : kDataUrlMediaTypes) {
        const size_t n = std::strlen(type);
        // The type must end at ',' or ';', which makes the order of the list irrelevant: for
        // "video/3gpp2," the entry "video/3gpp" is followed by '2' and does not match. When
        // nothing matches, the cursor stays where it was.
        if (StartsWith(pos_, end_, type) && pos_ + n < end_ && (pos_[n] == ',' || pos_[n] == ';')) {
            media_type_ = type;
            pos_ += n;
            return true;
        }
    }
    vex_log_debug("isTypeSubtype: type didn't recognized, will use default: text/plain");
    return false;
}

// Stores "name=value" pieces and leaves the cursor on the ',' or on the first ';' whose piece is
// not such a pair. The caller then decides whether that piece is the base64 marker or an error.
void DataURL_Parser::ReadParameters() {
    while (pos_ < end_ && *pos_ == ';') {
        const char* begin = pos_ + 1;
        const char* stop = begin;
        while (stop < end_ && *stop != ';' && *stop != ',') {
            ++stop;
        }
        // An empty piece, as in ";;", is skipped. Moving the cursor to stop is what lets the loop
        // advance.
        if (stop == begin) {
            pos_ = stop;
            continue;
        }
        const char* assign = static_cast<const char*>(std::memchr(begin, '=', static_cast<size_t>(stop - begin)));
        if (assign != nullptr &&
            std::memchr(assign + 1, '=', static_cast<size_t>(stop - assign - 1)) != nullptr) {
            throw ParseError("Unexpected multiple assigns in parameter");
        }
        // No '=', an empty name or an empty value. pos_ stays on the ';' so that the caller can
        // still compare the whole ";base64".
        if (assign == nullptr || assign == begin || assign + 1 == stop) {
            return;
        }
        params_.emplace_back(begin, stop, StdAllocator<char>(allocator_));
        pos_ = stop;
    }
}

std::shared_ptr<DataURL_Record> DataURL_Parser::BuildRecord() {
    // Until release() below, this holder owns the record, so an exception while the strings are
    // copied frees it.
    AllocatedObject<DataURL_Record> made = AllocatedObject<DataURL_Record>::Make(allocator_, allocator_);
    DataURL_Record& record = *made;
    record.media_type_.assign(media_type_);
    // Splits at the first slash: "image/png" gives "image" and "png".
    if (const char* slash = std::strchr(media_type_, '/'); slash != nullptr) {
        record.type_.assign(media_type_, slash);
        record.subtype_.assign(slash + 1);
    } else {
        record.type_.assign(media_type_);
    }
    record.payload_.assign(data_.begin(), data_.end());
    for (const AllocatorString& param : params_) {
        record.params_.push_back(param);
    }
    record.base64_ = !not_base64_;
    // Copied into a local so that the deleter captures the allocator and not the parser, which may
    // be destroyed before the record.
    const VEXAllocator* allocator = allocator_;
    // The deleter and control block take their memory from the record's allocator; a refused
    // control block runs the deleter.
    return std::shared_ptr<DataURL_Record>(
        made.release(), [allocator](DataURL_Record* r) { AllocatedObject<DataURL_Record>::Destroy(r, allocator); },
        StdAllocator<char>(allocator));
}

}  // namespace zel
