/*
 * Keeps a storage tree in a TinyXML document: sub-nodes are elements, named values are attributes,
 * and the value with the empty name is an element's text. The root XmlStorage owns the document
 * and knows where to save it; storages of deeper nodes point into that document, keep the root
 * alive and reach it through tree_ to record changes and to flush. The factory and the loader
 * first parse or start a document and then bind the IO object, path or string. A flush prints the
 * whole document, and a writable root with unsaved changes also flushes when destroyed.
 */
#include "oxa/serialization/xml_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tinyxml.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/text_values.h"
#include "oxa/serialization/utf16_units.h"

namespace oxa {
namespace {

// Named in the exceptions thrown here.
constexpr char kSource[] = "oxa/source/serialization/source/xml_storage";

using AllocatorAndLocator = CompositeServiceStrategy<ServiceStrategyAdapter<AllocatorProvider>,
                                                     ServiceStrategyAdapter<ServiceLocatorProvider>>;
namespace vt = value_type;

[[noreturn]] void ThrowCheck() { throw CheckFailedException(kSource, __LINE__); }
[[noreturn]] void ThrowResult(result_t code) { throw CheckResultFailedException(kSource, __LINE__, code); }
[[noreturn]] void ThrowInvalid(result_t code) { throw InvalidResultException(kSource, __LINE__, code); }

// Refuses characters outside the allowed set and puts "item_" before a name that does not start
// with an ASCII letter, as XML names may not start with a digit: "0001" becomes "item_0001". Names
// used to find a child or read an attribute pass through here as well, so they match what was
// written.
std::string MakeXmlName(const char* name) {
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80 || std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':') continue;
        throw InvalidArgumentException(kSource, __LINE__) << "Invalid character in xml tag name";
    }
    const auto first = static_cast<unsigned char>(*name);
    if (first < 0x80 && std::isalpha(first)) return name;
    return std::string("item_") + name;
}

// The error kind of a TinyXML error, by its meaning: this TinyXML numbers its errors without the
// "memory allocation failed" entry, so its ids from 3 on are one below the documented table's.
int32_t ErrorKind(int id) {
    // Kind 1 takes every id without a case here, and ParseDocument reports it for elements that
    // nest too deeply as well.
    switch (id) {
        case TiXmlBase::TIXML_NO_ERROR: return 0;
        case TiXmlBase::TIXML_ERROR_PARSING_ELEMENT: return 3;
        case TiXmlBase::TIXML_ERROR_FAILED_TO_READ_ELEMENT_NAME: return 4;
        case TiXmlBase::TIXML_ERROR_READING_ELEMENT_VALUE: return 5;
        case TiXmlBase::TIXML_ERROR_READING_ATTRIBUTES: return 6;
        case TiXmlBase::TIXML_ERROR_PARSING_EMPTY: return 7;
        case TiXmlBase::TIXML_ERROR_READING_END_TAG: return 8;
        case TiXmlBase::TIXML_ERROR_PARSING_COMMENT: return 9;
        case TiXmlBase::TIXML_ERROR_PARSING_DECLARATION: return 2;
        case TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY: return 11;
        case TiXmlBase::TIXML_ERROR_PARSING_CDATA: return 10;
        default: return 1;
    }
}

// Whether the elements of `text` nest deeper than kMaxXmlDepth. Comments, CDATA sections,
// declarations and quoted attribute values do not count.
bool NestsTooDeep(const char* p) {
    // Runs over the raw text before TinyXML sees it, because TinyXML parses nested elements by
    // recursion and depth costs stack. For <a><b/></a> the depth goes to 1, stays there for the
    // self-closed <b/> and returns to 0.
    uint32_t depth = 0;
    while ((p = std::strchr(p, '<')) != nullptr) {
        if (std::strncmp(p, "<!--", 4) == 0 || std::strncmp(p, "<![CDATA[", 9) == 0) {
            // The third character tells the two apart: '-' in a comment, '[' in a CDATA section.
            // The whole section is skipped, so a '<' inside it is not taken for a tag.
            const char* end = std::strstr(p + 4, p[2] == '-' ? "-->" : "]]>");
            // An unterminated section is left for the parser, which can report it with a position.
            if (!end) return false;
            p = end + 3;
            continue;
        }
        if (p[1] == '/') {
            // A stray end tag at depth 0 must not wrap the unsigned counter.
            if (depth) --depth;
            ++p;
            continue;
        }
        if (p[1] == '?' || p[1] == '!') {
            ++p;
            continue;
        }
        // Looks for the end of the start tag while minding quotes, so the '>' in <a t="x>y"> does
        // not end it early.
        const char* close = p + 1;
        char quote = 0;
        while (*close && (quote || *close != '>')) {
            if (quote) {
                if (*close == quote) quote = 0;
            } else if (*close == '"' || *close == '\'') {
                quote = *close;
            }
            ++close;
        }
        if (!*close) return false;
        // A tag that ends in "/>" opens no level. Depth kMaxXmlDepth itself is still accepted; the
        // next level is refused.
        if (close[-1] != '/' && ++depth > kMaxXmlDepth) return true;
        p = close + 1;
    }
    return false;
}

// LinkEndChild hands the new element to the document, which deletes it later.
std::unique_ptr<TiXmlDocument> NewDocument(const std::string& root_name) {
    auto document = std::make_unique<TiXmlDocument>();
    document->LinkEndChild(new TiXmlElement(root_name));
    return document;
}

// Parses a NUL-terminated text; a failure fills `error` and throws MediaError.
std::unique_ptr<TiXmlDocument> ParseDocument(const char* text, XmlStorageErrorInfo* error) {
    auto document = std::make_unique<TiXmlDocument>();
    // Has to come before Parse, whose recursion is what the check limits.
    if (NestsTooDeep(text)) {
        if (error) {
            error->kind = 1;
            MultibyteToUtf16Converter::AppendTo(std::begin("Elements nest too deeply"),
                                                std::end("Elements nest too deeply") - 1, error->message);
        }
        ThrowInvalid(result::MediaError);
    }
    document->Parse(text, nullptr, TIXML_DEFAULT_ENCODING);
    // The position and description come from TinyXML's first error. The message is appended, so
    // what the caller's error object already holds stays in front.
    if (document->Error()) {
        if (error) {
            error->kind = ErrorKind(document->ErrorId());
            const char* description = document->ErrorDesc();
            MultibyteToUtf16Converter::AppendTo(description, description + std::strlen(description), error->message);
            error->line = document->ErrorRow();
            error->column = document->ErrorCol();
        }
        ThrowInvalid(result::MediaError);
    }
    // A text without any element, such as a lone comment, parses without error, but Adopt needs a
    // root element to work on.
    if (!document->FirstChildElement()) ThrowInvalid(result::MediaError);
    return document;
}

std::unique_ptr<TiXmlDocument> ReadDocument(IIO* io, uint64_t size, XmlStorageErrorInfo* error) {
    // One read answers at most INT32_MAX bytes.
    if (size == 0 || size > INT32_MAX) ThrowCheck();
    // The extra zero byte terminates the text, which the parser needs because it gets no length.
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    int32_t got = 0;
    const result_t rc = io->Read(buffer.data(), static_cast<uint32_t>(size), &got);
    if (Failed(rc)) {
        if (error) {
            const char prefix[] = "Can't read from IO object. Error code: ";
            MultibyteToUtf16Converter::AppendTo(prefix, prefix + sizeof prefix - 1, error->message);
            error->message.append(GetResultCodeText(rc));
        }
        throw CheckResultFailedException(kSource, __LINE__, rc) << "Can't read XML document from IO object";
    }
    // A short read would leave zeros at the end and parse as a cut-off document, so it counts as a
    // failure. A negative count becomes huge in the cast and fails as well.
    if (static_cast<uint64_t>(got) != size) ThrowCheck();
    return ParseDocument(buffer.c_str(), error);
}

uint64_t SizeOf(IIO* io) {
    uint64_t size = 0;
    const result_t rc = io->GetSize(&size);
    if (Failed(rc)) ThrowResult(rc);
    return size;
}

std::string Utf8Of(const u16string_t& text) {
    // Three bytes per UTF-16 unit is the worst case: a single unit needs at most three, and a
    // surrogate pair needs four for its two units. The resize then cuts to the length really
    // written.
    std::string utf8(text.size() * 3 + 1, '\0');
    utf8.resize(Utf16UnitsToUtf8(text.data(), text.size(), utf8.data()));
    return utf8;
}

void AppendUpperHex(std::string& out, const uint8_t* begin, const uint8_t* end) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (const uint8_t* p = begin; p != end; ++p) {
        out.push_back(kDigits[*p >> 4]);
        out.push_back(kDigits[*p & 15]);
    }
}

// `out` needs room for half the text's length. "1F" gives 1 * 16 + 15 = 31. An odd length is
// refused before anything is written, but a bad digit is found only after the bytes before it were
// stored.
bool HexToBytes(const std::string& text, uint8_t* out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int pair = 0;
        for (size_t k = 0; k < 2; ++k) {
            const int d = HexDigitValue(text[i + k]);
            if (d < 0) return false;
            pair = pair * 16 + d;
        }
        out[i / 2] = static_cast<uint8_t>(pair);
    }
    return true;
}

// Accepts decimal and 0x-prefixed hex, so "31" and "0x1F" give the same number. A leading minus is
// read too and wraps: "-5" becomes 2^64 - 5, which turns back into -5 when ParseValue narrows it
// to a signed type.
bool ReadUnsigned(const std::string& text, uint64_t* out) {
    const char* p = text.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    unsigned long long value = 0;
    int n = 0;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        n = std::sscanf(p + 2, "%llx", &value);
    } else {
        n = std::sscanf(p, "%llu", &value);
    }
    // sscanf returns EOF for an empty text and 0 for one without digits; both end here.
    if (n != 1) return false;
    *out = value;
    return true;
}

void AppendUnsigned(std::string& out, uint64_t value) {
    string_t text;
    AppendInteger(text, value, false, NumberFormat());
    out.append(text.data(), text.size());
}

// The text of a value; false for a tag without one.
bool FormatValue(const Value& value, std::string& out) {
    // `out` must be empty on entry, since some cases assign to it and others append.
    const void* d = value.datum();
    switch (value.base_type()) {
        case vt::Bool: out = *static_cast<const uint8_t*>(d) ? "1" : "0"; return true;
        // Signed numbers are written as unsigned 32-bit ones: an Int8 of -2 is widened to 32 bits
        // and becomes "4294967294". ParseValue keeps the low bits on reading, which gives -2
        // again. Int64 does the same with 64 bits.
        case vt::Int8: AppendUnsigned(out, static_cast<uint32_t>(int32_t{*static_cast<const int8_t*>(d)})); return true;
        case vt::Int16: AppendUnsigned(out, static_cast<uint32_t>(int32_t{*static_cast<const int16_t*>(d)})); return true;
        case vt::Int32: AppendUnsigned(out, static_cast<uint32_t>(*static_cast<const int32_t*>(d))); return true;
        case vt::Int64: AppendUnsigned(out, static_cast<uint64_t>(*static_cast<const int64_t*>(d))); return true;
        case vt::UInt8: AppendUnsigned(out, *static_cast<const uint8_t*>(d)); return true;
        case vt::UInt16: AppendUnsigned(out, *static_cast<const uint16_t*>(d)); return true;
        case vt::UInt32: AppendUnsigned(out, *static_cast<const uint32_t*>(d)); return true;
        case vt::UInt64:
        case vt::DateTime: AppendUnsigned(out, *static_cast<const uint64_t*>(d)); return true;
        case vt::Double: out = FormatDouble(*static_cast<const double*>(d)); return true;
        case vt::String: {
            const auto& s = *static_cast<const string_t*>(d);
            u16string_t wide;
            // A String is in the multibyte encoding and the document in UTF-8, so the text goes
            // through UTF-16 on its way.
            const result_t rc = MultibyteToUtf16Converter::AppendTo(s.begin(), s.end(), wide);
            if (Failed(rc)) ThrowResult(rc);
            out = Utf8Of(wide);
            return true;
        }
        case vt::WString: out = Utf8Of(*static_cast<const u16string_t*>(d)); return true;
        case vt::Bytes: {
            const auto& r = *static_cast<const BytesRange*>(d);
            AppendUpperHex(out, r.begin, r.end);
            return true;
        }
        case vt::ByteVector: {
            const auto& v = *static_cast<const byte_vector_t*>(d);
            AppendUpperHex(out, v.data(), v.data() + v.size());
            return true;
        }
        default: return false;
    }
}

// Converts the text by the value's tag; InvalidType when it does not convert.
result_t ParseValue(const std::string& text, Value& value) {
    // A caller that states no type gets the text as a WString. This has to happen before the tag
    // is read below, as it changes the tag.
    if (value.type == vt::Empty) AssignWString(value, u16string_t());
    uint64_t n = 0;
    const uint32_t tag = value.base_type();
    switch (tag) {
        case vt::Bool:
        case vt::Int8:
        case vt::Int16:
        case vt::Int32:
        case vt::Int64:
        case vt::UInt8:
        case vt::UInt16:
        case vt::UInt32:
        case vt::UInt64:
        case vt::DateTime:
            // All integer-like types share one reading step, and the cases below narrow the
            // result. Nothing has been stored yet when it fails.
            if (!ReadUnsigned(text, &n)) return result::InvalidType;
            break;
        default:
            break;
    }
    switch (tag) {
        case vt::Bool: {
            const bool b = static_cast<uint32_t>(n) != 0;
            // A by-reference value points at the caller's own variable, which is written in place;
            // otherwise the Value itself takes the new content. The string and byte vector cases
            // below follow the same split.
            if (value.by_ref()) {
                *static_cast<uint8_t*>(value.datum()) = b;
            } else {
                AssignBool(value, b);
            }
            return result::NoError;
        }
        // The cast keeps the low bits, which brings negative numbers back: 4294967295 becomes -1.
        case vt::Int8: StoreDatum<int8_t>(value, static_cast<int8_t>(n), AssignInt8); return 0;
        case vt::Int16: StoreDatum<int16_t>(value, static_cast<int16_t>(n), AssignInt16); return 0;
        case vt::Int32: StoreDatum<int32_t>(value, static_cast<int32_t>(n), AssignInt32); return 0;
        case vt::Int64: StoreDatum<int64_t>(value, static_cast<int64_t>(n), AssignInt64); return 0;
        case vt::UInt8: StoreDatum<uint8_t>(value, static_cast<uint8_t>(n), AssignUInt8); return 0;
        case vt::UInt16: StoreDatum<uint16_t>(value, static_cast<uint16_t>(n), AssignUInt16); return 0;
        case vt::UInt32: StoreDatum<uint32_t>(value, static_cast<uint32_t>(n), AssignUInt32); return 0;
        case vt::UInt64: StoreDatum<uint64_t>(value, n, AssignUInt64); return 0;
        case vt::DateTime: StoreDatum<uint64_t>(value, n, AssignDateTime); return 0;
        case vt::Double: {
            double d = 0;
            if (!ParseDouble(text.data(), text.size(), &d)) return result::InvalidType;
            StoreDatum<double>(value, d, AssignDouble);
            return result::NoError;
        }
        case vt::String: {
            u16string_t wide;
            AppendLenientUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size(), wide);
            string_t narrow;
            // The local encoding may have no form for a character of the document, so this
            // conversion can fail where the WString case has no such step.
            if (Failed(Utf16ToLocaleConverter::Convert(wide.begin(), wide.end(), narrow))) return result::InvalidType;
            if (value.by_ref()) {
                static_cast<string_t*>(value.datum())->assign(narrow.data(), narrow.size());
            } else {
                AssignString(value, narrow);
            }
            return result::NoError;
        }
        case vt::WString: {
            u16string_t wide;
            AppendLenientUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size(), wide);
            if (value.by_ref()) {
                static_cast<u16string_t*>(value.datum())->assign(wide.data(), wide.size());
            } else {
                AssignWString(value, wide);
            }
            return result::NoError;
        }
        case vt::Bytes: {
            if (text.empty()) return result::NoError;
            auto& r = *static_cast<BytesRange*>(value.datum());
            // The range comes in as the caller's buffer, and its current length is the space
            // available. With 10 bytes of room and the text "0A0B", two bytes are written and
            // `end` moves to begin + 2, which tells the caller the size.
            if (static_cast<size_t>(r.end - r.begin) < text.size() / 2) return result::InvalidType;
            if (!HexToBytes(text, r.begin)) return result::InvalidType;
            r.end = r.begin + text.size() / 2;
            return result::NoError;
        }
        case vt::ByteVector: {
            auto* target = static_cast<byte_vector_t*>(value.datum());
            // Decodes into a local vector first, so that a bad digit leaves the caller's vector as
            // it was.
            byte_vector_t bytes;
            bytes.resize(text.size() / 2);
            if (!HexToBytes(text, bytes.data())) return result::InvalidType;
            if (value.by_ref()) {
                *target = bytes;
            } else {
                AssignByteVector(value, bytes);
            }
            return result::NoError;
        }
        default:
            return result::NoError;
    }
}

// Unlike a truncating copy, this refuses a buffer that cannot hold the whole name. For "node" a
// query without a buffer gives 5; a length of 4 fails with BufferTooSmall and stays unchanged; a
// length of 5 copies the name and returns 4.
result_t CopyName(const char* name, char* buffer, uint32_t* length) {
    if (!length) return result::InvalidArgument;
    const size_t n = std::strlen(name);
    if (!buffer) {
        *length = static_cast<uint32_t>(n + 1);
        return result::NoError;
    }
    // A zero length with a buffer counts as success and writes nothing.
    if (*length == 0) return result::NoError;
    if (*length < n + 1) return result::BufferTooSmall;
    std::memcpy(buffer, name, n + 1);
    *length = static_cast<uint32_t>(n);
    return result::NoError;
}

// Walks the siblings from the first one, so the cost grows with the index. An index past the end,
// like a null element, gives null, which the callers report as not found.
TiXmlElement* ChildElementAt(TiXmlElement* element, uint32_t index) {
    if (!element) return nullptr;
    TiXmlElement* child = element->FirstChildElement();
    while (child && index--) child = child->NextSiblingElement();
    return child;
}

// Counts attributes in the same order as GetValueCount and ReadValueByIndex see them.
TiXmlAttribute* AttributeAt(TiXmlElement* element, uint32_t index) {
    if (!element) return nullptr;
    TiXmlAttribute* a = element->FirstAttribute();
    while (a && index--) a = a->Next();
    return a;
}

// Writes `print` next to `path` and renames it over the path, so that the old file stays whole
// until the new one is complete.
void ReplaceFile(const u16string_t& path, const std::string& print) {
    string_t target;
    const result_t converted = Utf16ToUtf8Converter::Convert(path.begin(), path.end(), target);
    if (Failed(converted)) ThrowResult(converted);
    const std::string final_path = target.str();
    const size_t slash = final_path.rfind('/');
    // "a.xml" gives ".", "/a.xml" gives "/" and "/x/a.xml" gives "/x". The directory is needed at
    // the end to make the rename durable.
    const std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : final_path.substr(0, slash);

    // Remembers the old file's permissions, since the rename puts a new file in its place.
    struct stat existing {};
    const bool exists = ::stat(final_path.c_str(), &existing) == 0;
    // Together with the process id this keeps names apart between threads and between processes.
    static std::atomic<uint32_t> counter{0};
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // The temporary file lies in the target's directory because rename can replace a file in
        // one step only within a file system.
        temporary = final_path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
        // O_EXCL reports a name that is already taken, perhaps left by an earlier process with the
        // same id, and the next counter value is tried. Any other error ends the loop at once, as
        // does a long run of taken names.
        if (fd < 0 && (errno != EEXIST || attempt > 100)) ThrowResult(ErrnoToPlatformResult(errno));
    }
    // Cleans up and throws in every case. The callers convert errno while building the argument,
    // before close and unlink can change it. Code 0 stands for a failure without an errno, such as
    // a short write.
    auto fail = [&](result_t code) {
        ::close(fd);
        ::unlink(temporary.c_str());
        if (code) ThrowResult(code);
        ThrowCheck();
    };
    // The mode given to open is reduced by the process's umask, so the old permissions are set
    // explicitly.
    if (exists && ::fchmod(fd, existing.st_mode & 07777) != 0) fail(ErrnoToPlatformResult(errno));
    const ssize_t written = ::write(fd, print.data(), print.size());
    if (written < 0) fail(ErrnoToPlatformResult(errno));
    if (static_cast<size_t>(written) != print.size()) fail(0);
    // The content has to be on disk before the rename, or a crash could leave the final name
    // pointing at an incomplete file.
    if (::fsync(fd) != 0) fail(ErrnoToPlatformResult(errno));
    // Does not use `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        ThrowResult(ErrnoToPlatformResult(error));
    }
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        ThrowResult(ErrnoToPlatformResult(error));
    }
    // Syncing the directory makes the rename itself survive a crash. Errors are ignored here,
    // because the new file is already in place.
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// One object per opened node. Only the root, set up through Adopt, has a document_; the others
// borrow an element from it.
class XmlStorage : public ObjectRootEx<AllocatorAndLocator>,
                   public IStorage,
                   public IStoragePosition,
                   public IXmlStorageOptions {
public:
    using Interfaces = oxa::Interfaces<IStorage, IStoragePosition, IXmlStorageOptions>;

    explicit XmlStorage(IServiceLocator* locator) : ObjectRootEx(locator), tree_(this) {}
    ~XmlStorage() {
        // Storages of deeper nodes have no document_ and skip this. A root that was created but
        // not bound to a target is skipped too, so a failed setup writes nothing.
        if (document_ && (target_string_ || io_ || !path_.empty()) && !read_only_ && modified_) {
            // An exception must not leave a destructor. Callers that need to know about a failed
            // save have to call Flush themselves.
            try {
                DoFlush();
            } catch (...) {
            }
        }
    }

    // ---- set up by the creation routines ----
    void Adopt(std::unique_ptr<TiXmlDocument> document, bool read_only) {
        // The document has to be stored first, as the element is then taken from it. It must
        // contain a root element, which ParseDocument and NewDocument see to.
        document_ = std::move(document);
        element_ = document_->FirstChildElement();
        read_only_ = read_only;
    }
    void StartNew(const std::string& root_name) {
        Adopt(NewDocument(root_name), false);
        // A new document counts as changed, so it is saved even if nothing is ever added to it.
        modified_ = true;
    }
    void BindIo(IIO* io) { io_.Reset(io); }
    // Keeps just the pointer, so the string has to outlive the root storage.
    void BindString(u16string_t* text) { target_string_ = text; }
    void BindPath(const u16string_t& path) { path_ = path; }

    // ---- IStorage ----
    result_t CreateNode(const char* name, IStorage** out) override {
        try {
            // An empty name is refused for nodes, since for values it means the element's own
            // text.
            if (!name || !*name || !out) ThrowCheck();
            if (read_only_) return result::UnspecifiedError;
            // LinkEndChild takes ownership of the new element and always appends, so several
            // children may have the same name.
            auto* child = static_cast<TiXmlElement*>(element_->LinkEndChild(new TiXmlElement(MakeXmlName(name))));
            *out = MakeChild(child, false);
            tree_->modified_ = true;
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t DeleteNode(const char* name) override {
        try {
            if (!name || !*name) ThrowCheck();
            if (read_only_) return result::UnspecifiedError;
            // Finds the first child of that name; later ones of the same name stay.
            TiXmlElement* child = element_ ? element_->FirstChildElement(MakeXmlName(name)) : nullptr;
            if (!child) return result::PathNotFound;
            // TinyXML deletes the element with everything below it, so storages still open on it
            // or on its descendants must not be used afterwards.
            element_->RemoveChild(child);
            tree_->modified_ = true;
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t OpenNode(const char* name, IStorage** out) override {
        try {
            if (!name || !*name || !out) ThrowCheck();
            TiXmlElement* child = element_ ? element_->FirstChildElement(MakeXmlName(name)) : nullptr;
            if (!child) return result::PathNotFound;
            *out = MakeChild(child, read_only_);
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t GetName(char* buffer, uint32_t* length) override {
        if (!element_) return result::PathNotFound;
        return CopyName(element_->Value(), buffer, length);
    }
    result_t GetNodeCount(uint32_t* count) override {
        if (!element_) return result::PathNotFound;
        uint32_t n = 0;
        // Counts elements alone; text and comments are skipped here just as they are in
        // ChildElementAt, so counts and indexes agree.
        for (TiXmlElement* c = element_->FirstChildElement(); c; c = c->NextSiblingElement()) ++n;
        *count = n;
        return result::NoError;
    }
    result_t GetNodeName(uint32_t index, char* buffer, uint32_t* length) override {
        TiXmlElement* child = ChildElementAt(element_, index);
        if (!child) return result::PathNotFound;
        return CopyName(child->Value(), buffer, length);
    }
    result_t OpenNodeByIndex(uint32_t index, IStorage** out) override {
        try {
            TiXmlElement* child = ChildElementAt(element_, index);
            if (!child) return result::PathNotFound;
            *out = MakeChild(child, read_only_);
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t GetValueCount(uint32_t* count) override {
        if (!element_) return result::Unexpected;
        uint32_t n = 0;
        for (TiXmlAttribute* a = element_->FirstAttribute(); a; a = a->Next()) ++n;
        *count = n;
        return result::NoError;
    }
    result_t GetValueName(uint32_t index, char* buffer, uint32_t* length) override {
        TiXmlAttribute* a = AttributeAt(element_, index);
        if (!a) return result::FileNotFound;
        return CopyName(a->Name(), buffer, length);
    }
    result_t WriteValue(const char* name, const Value* value, IValueTextConverter* converter) override;
    result_t ReadValue(const char* name, Value* value, IValueTextConverter* converter) override {
        try {
            if (!name || !value) return result::InvalidArgument;
            if (!element_) return result::FileNotFound;
            std::string text;
            if (*name) {
                // A null result means that the attribute is missing, while an attribute with an
                // empty text is found and read as such.
                const std::string* attribute = element_->Attribute(MakeXmlName(name));
                if (!attribute) return result::FileNotFound;
                text = *attribute;
            } else if (TiXmlNode* first = element_->FirstChild(); first && first->ToText()) {
                text = first->Value();
            }
            return ReadText(text, value, converter);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t ReadValueByIndex(uint32_t index, Value* value, IValueTextConverter* converter) override {
        try {
            if (!value) return result::InvalidArgument;
            TiXmlAttribute* a = AttributeAt(element_, index);
            if (!a) return result::FileNotFound;
            return ReadText(a->ValueStr(), value, converter);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }
    result_t Flush() override {
        try {
            // The document and its target belong to the root, so flushing any node saves the whole
            // document.
            return tree_->DoFlush();
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    // ---- IStoragePosition ----
    result_t GetNodePosition(uint32_t* line, uint32_t* column) override {
        // TinyXML counts rows and columns from 1, so 0 means that no position is known, as for
        // elements created in memory.
        if (!element_ || !line || !column) return result::InvalidArgument;
        *line = static_cast<uint32_t>(element_->Row() < 0 ? 0 : element_->Row());
        *column = static_cast<uint32_t>(element_->Column() < 0 ? 0 : element_->Column());
        return result::NoError;
    }
    result_t GetValuePosition(const char* name, uint32_t* line, uint32_t* column) override {
        if (!name || !line || !column) return result::InvalidArgument;
        for (TiXmlAttribute* a = element_ ? element_->FirstAttribute() : nullptr; a; a = a->Next()) {
            if (std::strcmp(a->Name(), name) == 0) {
                *line = static_cast<uint32_t>(a->Row() < 0 ? 0 : a->Row());
                *column = static_cast<uint32_t>(a->Column() < 0 ? 0 : a->Column());
                return result::NoError;
            }
        }
        return result::NotFound;
    }

    // ---- IXmlStorageOptions ----
    result_t GetFlags(int32_t* flags) override {
        *flags = flags_;
        return result::NoError;
    }
    result_t SetFlags(int32_t flags) override {
        // Affects this storage and those opened from it later; storages already open keep their
        // copy.
        flags_ = flags;
        return result::NoError;
    }

private:
    IStorage* MakeChild(TiXmlElement* element, bool read_only) {
        auto* child = new Object<XmlStorage>(GetServiceLocator());
        // Owns the child until Detach, so an exception in between releases it.
        RefPtr<IStorage> keep = RefPtr<IStorage>::Adopt(static_cast<IStorage*>(child));
        child->element_ = element;
        child->tree_ = tree_;
        // The child's element pointer is valid only while the document exists, so each child holds
        // a reference to the root. A caller may therefore release the root before its children.
        child->keep_root_.Reset(static_cast<IStorage*>(tree_));
        child->read_only_ = read_only;
        child->flags_ = flags_;
        return keep.Detach();
    }

    result_t ReadText(const std::string& text, Value* value, IValueTextConverter* converter) {
        // A caller's converter takes over the whole conversion, including how the type of `value`
        // is treated.
        if (converter) return converter->FromText(text.data(), static_cast<uint32_t>(text.size()), value);
        return ParseValue(text, *value);
    }

    void SetText(const char* name, const std::string& text) {
        if (*name) {
            // Replaces the text of an attribute that already exists.
            element_->SetAttribute(MakeXmlName(name), text);
            return;
        }
        for (TiXmlNode* n = element_->FirstChild(); n; n = n->NextSibling()) {
            if (n->ToText()) {
                element_->RemoveChild(n);
                // The loop has to stop here, because RemoveChild has deleted the node that it
                // would step on from.
                break;
            }
        }
        auto* node = new TiXmlText(text);
        // CDATA is used on request, and just for text where it makes a difference, such as "a<b"
        // or text with line breaks. Text that contains "]]>" would end the section early and is
        // written with escapes instead.
        if ((flags_ & XmlStorageUseCData) && text.find_first_of("\"'&<>\r\n") != std::string::npos &&
            text.find("]]>") == std::string::npos) {
            node->SetCDATA(true);
        }
        element_->LinkEndChild(node);
    }

    result_t DoFlush() {
        // A read-only storage treats a flush as done, so callers need not ask before calling it.
        if (read_only_) return result::NoError;
        // There is nowhere to save to, which differs from having nothing to save and is reported.
        if (!target_string_ && !io_ && path_.empty()) return result::UnspecifiedError;
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        printer.SetLineBreak("\n");
        document_->Accept(&printer);
        const std::string& print = printer.Str();
        if (print.empty()) return result::Unexpected;
        if (target_string_) {
            // Decoded into a local string and swapped in at the end, so an exception during
            // decoding leaves the caller's text whole.
            u16string_t decoded;
            AppendLenientUtf8(reinterpret_cast<const uint8_t*>(print.data()), print.size(), decoded);
            target_string_->swap(decoded);
        } else if (!path_.empty()) {
            ReplaceFile(path_, print);
        } else {
            // Rewinds and empties the object before writing, because a shorter document would
            // otherwise leave the tail of the old one behind it.
            result_t rc = io_->Seek(0, 0, nullptr);
            if (Failed(rc)) ThrowResult(rc);
            rc = io_->SetSize(0);
            if (Failed(rc)) ThrowResult(rc);
            int32_t written = 0;
            rc = io_->Write(print.data(), static_cast<uint32_t>(print.size()), &written);
            if (Failed(rc)) ThrowResult(rc);
            rc = io_->Flush();
            if (Failed(rc)) ThrowResult(rc);
        }
        // Reached only when saving threw nothing. After a failure the flag stays set, and the
        // destructor tries once more.
        modified_ = false;
        return result::NoError;
    }

    std::unique_ptr<TiXmlDocument> document_;
    TiXmlElement* element_ = nullptr;
    // The change flag, the target and the document are reached through this pointer from any
    // depth, since children copy it from their parent.
    XmlStorage* tree_;  // the root storage; this one for the root
    // Empty in the root: a reference to itself would keep it alive for good.
    RefPtr<IStorage> keep_root_;
    // Stays true until Adopt or MakeChild decides.
    bool read_only_ = true;
    // Not owned. It may be written as late as in the root's destructor.
    u16string_t* target_string_ = nullptr;
    RefPtr<IIO> io_;
    u16string_t path_;
    int32_t flags_ = 0;
    // The root's flag is the one that counts; changes in deeper nodes set it through tree_.
    bool modified_ = false;
};

result_t XmlStorage::WriteValue(const char* name, const Value* value, IValueTextConverter* converter) {
    // Declared outside the try block so that the catch block can free it when the converter or the
    // string throws.
    char* allocated = nullptr;
    try {
        if (!name || !value) return result::InvalidArgument;
        if (!element_) return result::FileNotFound;
        if (value->type == vt::Empty) {
            if (*name) element_->RemoveAttribute(name);
            tree_->modified_ = true;
            return result::NoError;
        }
        std::string text;
        if (converter) {
            // Most texts fit on the stack. When the converter answers BufferTooSmall, `length`
            // holds the size it needs and the second call gets a buffer of that size.
            char buffer[255];
            uint32_t length = sizeof buffer;
            char* target = buffer;
            result_t rc = converter->ToText(value, buffer, &length);
            if (rc == result::BufferTooSmall) {
                allocated = static_cast<char*>(GetAllocator()->Allocate(length));
                if (!allocated) return result::UnspecifiedError;
                target = allocated;
                rc = converter->ToText(value, allocated, &length);
            }
            if (Succeeded(rc)) text.assign(target, length);
            if (allocated) GetAllocator()->Free(allocated);
            // Cleared at once, so that a later exception, for example from SetText, does not free
            // the buffer a second time.
            allocated = nullptr;
            if (Failed(rc)) return result::UnspecifiedError;
        } else if (!FormatValue(*value, text)) {
            return result::UnspecifiedError;
        }
        // The text is complete by now, so a failed conversion has left the element as it was.
        SetText(name, text);
        tree_->modified_ = true;
        return result::NoError;
    } catch (...) {
        if (allocated) GetAllocator()->Free(allocated);
        return ExceptionToResultCode();
    }
}

// Makes a storage, lets `set_up` fill it and hands it out; a failure leaves *out untouched.
template <typename SetUp>
result_t MakeStorage(IServiceLocator* locator, IStorage** out, SetUp set_up) {
    if (!out) return result::InvalidArgument;
    try {
        auto* raw = new Object<XmlStorage>(locator);
        RefPtr<IStorage> storage = RefPtr<IStorage>::Adopt(static_cast<IStorage*>(raw));
        // If this throws, the RefPtr releases the half-built storage and the exception becomes a
        // result code.
        set_up(*raw);
        *out = storage.Detach();
        return result::NoError;
    } catch (...) {
        return ExceptionToResultCode();
    }
}

// Creates or opens documents on an IO object. Unlike the loader, it does not turn an empty object
// into a new document.
class XmlStorageFactory : public ObjectRootEx<FullServiceStrategy>, public IXmlStorageFactory {
public:
    using Interfaces = oxa::Interfaces<IXmlStorageFactory>;
    explicit XmlStorageFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

    result_t CreateDocument(IIO* io, const char* const* root_name, IStorage** out) override {
        if (!io || !root_name || !*root_name) return result::InvalidArgument;
        return MakeStorage(GetServiceLocator(), out, [&](XmlStorage& s) {
            // The root name follows the rules for other names: "7up" becomes "item_7up". The IO
            // object is not touched here; it is written by a flush or by the destructor.
            s.StartNew(MakeXmlName(*root_name));
            s.BindIo(io);
        });
    }
    result_t OpenDocument(IIO* io, bool read_only, IStorage** out) override {
        return OpenDocumentWithErrorInfo(io, read_only, out, nullptr);
    }
    result_t OpenDocumentWithErrorInfo(IIO* io, bool read_only, IStorage** out, XmlStorageErrorInfo* error) override {
        if (!io) return result::InvalidArgument;
        return MakeStorage(GetServiceLocator(), out, [&](XmlStorage& s) {
            // An empty object fails in ReadDocument. Binding comes after parsing, so a document
            // that does not parse cannot lead to a write to its source.
            s.Adopt(ReadDocument(io, SizeOf(io), error), read_only);
            s.BindIo(io);
        });
    }
};

// A source with text is parsed; an empty one starts a new "root" document, which a read-only
// open refuses.
template <typename Parse>
void LoadOrStart(XmlStorage& storage, bool has_text, bool read_only, Parse parse) {
    // `parse` is called only when there is text, so LoadFile may pass one that uses a file object
    // it does not have.
    if (has_text) {
        storage.Adopt(parse(), read_only);
    } else if (read_only) {
        ThrowInvalid(result::UnspecifiedError);
    } else {
        // Counts as modified, so the new document is saved to the target bound afterwards even if
        // it stays empty.
        storage.StartNew("root");
    }
}

// Loads from text, a file, an IO object or a string. All but LoadText bind the source as the
// target for saving as well.
class XmlStorageLoader : public ObjectRootEx<FullServiceStrategy>, public IXmlStorageLoader {
public:
    using Interfaces = oxa::Interfaces<IXmlStorageLoader>;
    explicit XmlStorageLoader(IServiceLocator* locator) : ObjectRootEx(locator) {}

    result_t LoadText(const char* xml, IStorage** out) override {
        if (!xml) return result::InvalidArgument;
        // Opened read-only and without a target, since the caller's text is const. A flush on it
        // succeeds and does nothing.
        return MakeStorage(GetServiceLocator(), out, [&](XmlStorage& s) { s.Adopt(ParseDocument(xml, nullptr), true); });
    }
    result_t LoadFile(const u16string_t* path, bool read_only, IStorage** out) override {
        if (!path) return result::InvalidArgument;
        return MakeStorage(GetServiceLocator(), out, [&](XmlStorage& s) {
            RefPtr<IIO> file;
            const result_t rc = OpenFileIO(*path, 0x10001, file_mode::OpenExisting, file);
            // A missing file is treated like an empty one: size 0 starts a new document, or fails
            // when read_only is set. Other errors, such as missing rights, are passed on.
            if (Failed(rc) && rc != result::FileNotFound) ThrowResult(rc);
            const uint64_t size = file ? SizeOf(file.get()) : 0;
            LoadOrStart(s, size > 0, read_only, [&] { return ReadDocument(file.get(), size, nullptr); });
            // Only the path is kept. The file object is released when this function ends, and a
            // flush replaces the file by name, which also creates it if it was missing.
            s.BindPath(*path);
        });
    }
    result_t LoadOrCreate(IIO* io, bool read_only, IStorage** out) override {
        if (!io) return result::InvalidArgument;
        return MakeStorage(GetServiceLocator(), out, [&](XmlStorage& s) {
            const uint64_t size = SizeOf(io);
            // The size decides: an object of size 0 starts a new "root" document, and anything
            // larger has to parse.
            LoadOrStart(s, size > 0, read_only, [&] { return ReadDocument(io, size, nullptr); });
            s.BindIo(io);
        });
    }
    result_t LoadString(u16string_t* text, bool read_only, IStorage** out) override {
        if (!text) return result::InvalidArgument;
        return MakeStorage(GetServiceLocator(), out, [&](XmlStorage& s) {
            // The string is read now and overwritten by a later flush, so the caller should expect
            // its content to change until the storage is gone.
            LoadOrStart(s, !text->empty(), read_only,
                        [&] { return ParseDocument(Utf8Of(*text).c_str(), nullptr); });
            s.BindString(text);
        });
    }
};

}  // namespace

result_t CreateXmlStorageFactory(IServiceLocator* locator, iid_t id, void** out) {
    return CreateLocatorObject<XmlStorageFactory>(locator, id, out);
}

result_t CreateXmlStorageLoader(IServiceLocator* locator, iid_t id, void** out) {
    return CreateLocatorObject<XmlStorageLoader>(locator, id, out);
}

}  // namespace oxa
