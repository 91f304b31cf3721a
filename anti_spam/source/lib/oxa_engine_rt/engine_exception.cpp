/*
 * Implements exceptions whose details sit in one reference-counted block shared by all copies, and
 * the typed property list through which a result code travels. Constructors fill the block through
 * GetData and store codes with the property setters; what() later renders message, properties and
 * call stack into a text cached in the same block. ResultCodeFromProperties goes the other way and
 * derives a code from the stored properties, translating an errno value or a loader message when
 * no direct code is present.
 */
#include "oxa_engine_rt/engine_exception.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "oxa_engine_rt/report_writer.h"
#include "oxa_engine_rt/wrapper_edition.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

namespace {

// Derives a property's identifier from the characters of its key, without the terminator; the key
// must not be null.
uint32_t KeyCrc(const char* key) {
    return static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(key), static_cast<uInt>(std::strlen(key))));
}

// Gives up one reference and deletes the block with the last one. fetch_sub returns the count
// before the decrement, so 1 means that no other holder is left; the acquire-release order makes
// the other threads' earlier writes visible before the delete. Null is accepted, for exceptions
// that never made a block.
void Release(ExceptionData* data) noexcept {
    if (data != nullptr && data->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete data;
    }
}

// Puts the value into its own 4-byte heap block and hands that to the BoxedValue under the kind's
// descriptor and tag. The tag is what Read and the report later go by, so it has to match what was
// stored.
BoxedValue BoxUInt32(BuiltInKind kind, uint32_t value) {
    void* block = std::malloc(4);
    if (block == nullptr)
        throw std::bad_alloc();
    std::memcpy(block, &value, 4);
    return BoxedValue(UInt32Descriptor(kind), block, static_cast<int32_t>(kind));
}

// Copies the value out only if the tag is the expected one and there is data; otherwise `out`
// stays untouched and the caller can try another property. T must have the size that was stored
// under this tag.
template <typename T>
bool Read(const BoxedValue* value, BuiltInKind tag, T* out) {
    if (value == nullptr || value->tag() != static_cast<int32_t>(tag) || value->data() == nullptr)
        return false;
    std::memcpy(out, value->data(), sizeof(T));
    return true;
}

}  // namespace

// POSIX errno values of Linux x86-64; this generation's table, not the SDK's.
result_t PlatformResultFromErrno(int32_t e) noexcept {
    // Several errno values can share one result, as 1 and 13 do, so the mapping cannot be
    // reversed. 0xFFFF is outside the errno range and gets its own case, which is why the generic
    // range below ends at 0xFFFE.
    switch (e) {
        case 0:
            return result::NoError;
        case 1:
        case 13:
            return result::AccessDenied;
        case 2:
            return result::FileNotFound;
        case 5:
            return result::MediaError;
        case 8:
            return engine_result::SystemImageBadFormat;
        case 9:
            return result::InvalidHandle;
        case 12:
            return result::OutOfMemory;
        case 16:
        case 26:
            return result::Locked;
        case 17:
            return result::AlreadyExists;
        case 20:
            return result::PathNotFound;
        case 22:
            return result::InvalidArgument;
        case 27:
            return engine_result::FileIsTooBig;
        case 28:
            return result::OutOfSpace;
        case 36:
            return result::InvalidSize;
        case 40:
            return result::InvalidState;
        case 75:
            return result::BufferTooSmall;
        case 0xFFFF:
            return result::SymbolNotFound;
        default:
            break;
    }
    // Positive values without a case keep their number in the low 16 bits: 11 becomes 0x8006000B.
    // Negative values and those above 0xFFFF do not fit that form and give the unspecified error.
    if (e >= 1 && e <= 0xFFFE)
        return static_cast<result_t>(0x80060000u + static_cast<uint32_t>(e));
    return result::UnspecifiedPlatformError;
}

namespace {

// The text of one property value in the report.
void AppendValueText(ShortText& out, const BoxedValue& value) {
    const FormatSpec format{};
    const void* data = value.data();
    // The tag decides how the data pointer may be read, so a case must match the type that was
    // boxed. Missing data leaves a text value empty and prints a number as zeros.
    switch (value.tag()) {
        case 7:
            if (data) {
                const auto* text = static_cast<const string_t*>(data);
                out.append(text->data(), text->size());
            }
            return;
        case 8:
            if (data)
                AppendUtf16Value(out, format, *static_cast<const u16string_t*>(data));
            return;
        case 20:
        case 21: {
            uint32_t v = 0;
            if (data)
                std::memcpy(&v, data, 4);
            // Eight digits for 4 bytes, so 5 is written as 0x00000005; the 8-byte values below get
            // sixteen.
            AppendHex(out, v, 8);
            return;
        }
        case 22:
        case 23: {
            uint64_t v = 0;
            if (data)
                std::memcpy(&v, data, 8);
            AppendHex(out, v, 16);
            return;
        }
        default: {
            // Widened to 64 bits so that negating the smallest 32-bit tag cannot overflow. Tag -3
            // is written as <typeid=-3>.
            const int64_t tag = value.tag();
            out.append("<typeid=");
            AppendInteger(out, format, static_cast<uint64_t>(tag < 0 ? -tag : tag), 10,
                          tag < 0 ? "-" : nullptr, tag < 0 ? 1 : 0);
            out.append(">");
            return;
        }
    }
}

// Writes "file(line): message." first, then the properties, then the call stack. Without
// properties the result reads "f.cpp(12): text. Call stack:"; with them, each goes on its own line
// as key=value and "Call stack:" starts a new line.
std::string BuildReport(const char* file, int32_t line, const ExceptionData& data) {
    ShortText out;
    const FormatSpec format{};
    AppendCString(out, format, file);
    out.append("(");
    if (line < 0) {
        AppendInteger(out, format, static_cast<uint64_t>(-static_cast<int64_t>(line)), 10, "-", 1);
    } else {
        AppendInteger(out, format, static_cast<uint64_t>(line), 10, nullptr, 0);
    }
    out.append("): ");
    out.append(data.message);
    out.append(".");
    if (data.properties.empty()) {
        out.append(" ");
    } else {
        out.append(" Properties:");
        for (const ExceptionProperty& property : data.properties) {
            out.append("\n");
            out.append(property.key);
            out.append("=");
            AppendValueText(out, property.value);
        }
        out.append("\n");
    }
    out.append("Call stack:\n");
    FormatSpec index_format{};
    index_format.width = 2;
    size_t index = 0;
    for (uint64_t address : data.call_stack) {
        AppendInteger(out, index_format, index++, 10, nullptr, 0);
        out.append("# ");
        const ExceptionModuleRecord* module = nullptr;
        // Takes the first module that ends at or after the address and stops there, so the records
        // must be sorted by ascending base. With modules at 1000 and 2000, each 100 long, address
        // 1500 stops at the second, lies below its base and is treated as outside both.
        for (const ExceptionModuleRecord& record : data.modules) {
            if (record.base + record.size >= address) {
                if (address >= record.base)
                    module = &record;
                break;
            }
        }
        if (module != nullptr) {
            out.append(module->name.data(), module->name.size());
            out.append("!");
            out.append(module->second_name.data(), module->second_name.size());
            out.append("!");
            // Inside a module the offset from its base is printed, otherwise the absolute address.
            AppendInteger(out, format, address - module->base, 16, nullptr, 0);
        } else {
            AppendInteger(out, format, address, 16, nullptr, 0);
        }
        out.append("\n");
    }
    return out;
}

}  // namespace

// Shares the block instead of copying it, so copying cannot run out of memory, and a later change
// through GetData shows in every copy. Relaxed order is enough for the increment because `other`
// already holds a reference.
exception::exception(const exception& other) noexcept
    : std::exception(other), file_(other.file_), line_(other.line_), data_(other.data_) {
    if (data_ != nullptr)
        data_->references.fetch_add(1, std::memory_order_relaxed);
}

// Takes the new reference before dropping the old one. If both objects share a block with a count
// of 2, it goes to 3 and back to 2 and does not reach zero on the way.
exception& exception::operator=(const exception& other) noexcept {
    if (this != &other) {
        if (other.data_ != nullptr)
            other.data_->references.fetch_add(1, std::memory_order_relaxed);
        Release(data_);
        file_ = other.file_;
        line_ = other.line_;
        data_ = other.data_;
    }
    return *this;
}

exception::~exception() {
    Release(data_);
}

// Creates the block on first use, even on a const object, with its count starting at 1 for this
// exception. May throw std::bad_alloc. A copy made before this point has no block and will create
// its own.
ExceptionData& exception::GetData() const {
    if (data_ == nullptr)
        data_ = new ExceptionData();
    return *data_;
}

const char* exception::what() const noexcept {
    if (data_ == nullptr)
        return "Unknown exception";
    // Once built, the report is returned as it is, so changes to message or properties after the
    // first call do not appear. The pointer stays valid as long as the block does.
    if (!data_->report.empty())
        return data_->report.c_str();
    // Building allocates and may throw, which a noexcept function must not let out. The bare
    // message is returned then, and the cleared report lets a later call try again.
    try {
        data_->report = BuildReport(file_, line_, *data_);
        return data_->report.c_str();
    } catch (...) {
        data_->report.clear();
        return data_->message.c_str();
    }
}

// Stores the interface id, the service key and the answer as properties; the answer goes under the
// key that ResultCodeFromProperties looks up first. The identifiers are checksums of the keys,
// except the fixed one for the service key.
GetInterfaceException::GetInterfaceException(const char* file, int32_t line, uint32_t iid,
                                             uint32_t service_key, result_t result)
    : exception(file, line) {
    // A failure here destroys the half-built exception, which releases the block.
    ExceptionData& data = GetData();
    data.message = "Can't get interface";
    SetUInt32Property(data.properties, kIidPropertyKey, iid, KeyCrc(kIidPropertyKey));
    SetUInt32Property(data.properties, kServiceKeyPropertyKey, service_key, kServiceKeyPropertyId);
    SetResultCodeProperty(data.properties, kResultPropertyKey, result, KeyCrc(kResultPropertyKey));
}

// The description passed to the base stays empty, since the text goes to the block's message;
// `length` bounds it, so no terminator is needed. The code is kept twice: in the member and as the
// property that ResultCodeFromProperties reads.
ResultCodeException::ResultCodeException(const char* file, int32_t line, const char* message, size_t length,
                                         result_t code)
    : ExceptionBase(file, line, u16string_t()), has_code_(true), code_(code) {
    ExceptionData& data = GetData();
    data.message.assign(message, length);
    SetResultCodeProperty(data.properties, kResultPropertyKey, code, KeyCrc(kResultPropertyKey));
}

// Lengths must agree before bytes are compared, so a key that is a mere prefix of another does not
// match. The result points into the vector and is invalid once the vector reallocates.
const BoxedValue* FindProperty(const vector_t<ExceptionProperty>& properties, const char* key) {
    const size_t length = std::strlen(key);
    for (const ExceptionProperty& property : properties) {
        if (std::strlen(property.key) == length && std::memcmp(property.key, key, length) == 0) {
            return &property.value;
        }
    }
    return nullptr;
}

void SetProperty(vector_t<ExceptionProperty>& properties, const char* key, BoxedValue value, uint32_t id) {
    if (auto* found = const_cast<BoxedValue*>(FindProperty(properties, key))) {
        found->swap(value);  // the old value goes with `value`
        return;
    }
    const size_t length = std::strlen(key);
    // The record's key array has 32 bytes, 31 characters and the terminator; a longer key would
    // overrun the copy below.
    if (length > ExceptionProperty::kMaxKeyLength)
        throw std::bad_alloc();
    // Capacity goes 4, 8, 16 and so on. Growing happens before the record is built, so a failure
    // here leaves the list as it was.
    if (properties.size() == properties.capacity()) {
        properties.reserve(properties.empty() ? 4 : 2 * properties.size());
    }
    ExceptionProperty record{};
    std::memcpy(record.key, key, length + 1);
    // Swapping moves the boxed value into the record without a copy; `value` leaves with the empty
    // one.
    record.value.swap(value);
    record.id = id;
    properties.push_back(std::move(record));
}

void SetUInt32Property(vector_t<ExceptionProperty>& properties, const char* key, uint32_t value,
                       uint32_t id) {
    SetProperty(properties, key, BoxUInt32(BuiltInKind::UInt32, value), id);
}

void SetResultCodeProperty(vector_t<ExceptionProperty>& properties, const char* key, result_t value,
                           uint32_t id) {
    SetProperty(properties, key, BoxUInt32(BuiltInKind::ResultCode, static_cast<uint32_t>(value)), id);
}

// Tries the sources in a fixed order: the direct result code, an errno value, then the text of a
// module error. A property with an unexpected type counts as absent and the search goes on. The
// returned code can be a success, for instance for errno 0, so callers that need a failure must
// check.
result_t ResultCodeFromProperties(const exception& e) noexcept {
    const ExceptionData* data = e.data();
    if (data == nullptr)
        return engine_result::ExceptionHasNoResultCode;
    int32_t code = 0;
    if (Read(FindProperty(data->properties, kResultPropertyKey), BuiltInKind::ResultCode, &code))
        return code;
    uint32_t os = 0;
    if (Read(FindProperty(data->properties, kOsResultPropertyKey), BuiltInKind::UInt32, &os)) {
        return PlatformResultFromErrno(static_cast<int32_t>(os));
    }
    const BoxedValue* module = FindProperty(data->properties, kOsModuleResultPropertyKey);
    if (module != nullptr && module->tag() == static_cast<int32_t>(BuiltInKind::String) &&
        module->data() != nullptr) {
        const auto* text = static_cast<const string_t*>(module->data());
        static constexpr char kUndefinedSymbol[] = "undefined symbol:";
        if (text->empty())
            return result::NoError;
        // The prefix has 17 characters; checking the size first keeps the comparison inside the
        // text.
        if (text->size() >= 17 && std::memcmp(text->data(), kUndefinedSymbol, 17) == 0)
            return result::SymbolNotFound;
        return result::UnspecifiedPlatformError;
    }
    return engine_result::ExceptionHasNoResultCode;
}

OXA_ENGINE_RT_END
}  // namespace oxa
