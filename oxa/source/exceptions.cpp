#include "oxa/rtl/exceptions.h"

#include <cstring>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/result_description.h"

namespace oxa {

Exception::Exception(const char* file, int32_t line, uint32_t flags, const u16string_t& message)
    : file(file), line(line), flags(flags), message(message) {}

Exception::Exception(const Exception& other)
    : std::exception(other),
      file(other.file),
      line(other.line),
      flags(other.flags),
      message(other.message),
      nested_(other.nested_ ? other.nested_->Clone() : nullptr),
      insertion_flags_(other.insertion_flags_) {}

Exception::~Exception() { delete nested_; }

void Exception::SetNested(Exception* nested) {
    delete nested_;
    nested_ = nested;
}

u16string_t Exception::GetDescription() const { return message; }

void Exception::AppendText(const char* text) {
    // Each byte is one character.
    const size_t n = text ? std::strlen(text) : 0;
    detail::BlockGuard guard;
    message.reserve_extra(&guard, n);
    for (size_t i = 0; i < n; ++i) message.push_back(static_cast<unsigned char>(text[i]));
}

void Exception::AppendText(const u16string_t& text) { message.append(text); }

namespace {

// Appends wide text as UTF-16; a value that is no code point throws std::bad_cast.
void AppendWide(u16string_t& target, const std::wstring& wide) {
    const result_t rc = Utf32ToUtf16Converter::AppendTo(wide.data(), wide.data() + wide.size(), target);
    if (rc == result::OutOfMemory) throw std::bad_alloc();
    if (rc < 0) throw std::bad_cast();
}

void AppendHex8(u16string_t& target, uint32_t value) {
    static const char16_t kDigits[] = u"0123456789abcdef";
    char16_t text[10] = {u'0', u'x'};
    for (int i = 0; i < 8; ++i) text[2 + i] = kDigits[(value >> (28 - 4 * i)) & 0xF];
    target.append(text, 10);
}

}  // namespace

void Exception::AppendNumber(uint32_t value) {
    std::wostringstream stream;
    stream.flags(insertion_flags_);
    stream << value;
    AppendWide(message, stream.str());
}

void Exception::ApplyManipulator(std::ios_base& (*manipulator)(std::ios_base&)) {
    std::wostringstream stream;
    stream.flags(insertion_flags_);
    manipulator(stream);
    insertion_flags_ = stream.flags();
}

SystemException::SystemException(const char* file, int32_t line, result_t code, const char* message)
    : ExceptionBase(file, line, code) {
    try {
        this->message = u16string_t::FromLocaleCString(message);
    } catch (const std::bad_cast&) {
        this->message = u16string_t(u"Unknown description");
    }
}

u16string_t ResultCodeException::GetDescription() const {
    u16string_t text(message);
    if (!text.empty()) text.append(u": ");
    AppendHex8(text, static_cast<uint32_t>(code));
    text.append(u" (");
    text.append(GetResultCodeDescription(code));
    text.append(u")");
    return text;
}

u16string_t GetInterfaceException::GetDescription() const {
    u16string_t text = ResultCodeException::GetDescription();
    if (!text.empty()) text.append(u": ");
    text.append(u"iid = ");
    AppendHex8(text, iid);
    return text;
}

u16string_t BadQueryInterfaceException::GetDescription() const {
    u16string_t text(message);
    if (!text.empty()) text.append(u": ");
    text.append(u"iid = ");
    AppendHex8(text, iid);
    return text;
}

u16string_t FormatDescription(const Exception& e) {
    u16string_t text = u16string_t::FromLocaleCString(e.what());
    text.append(u" - ");
    text.append(e.GetDescription());
    text.append(u". At ");
    text.append(u16string_t::FromLocaleCString(e.file));
    text.append(u"(");
    const std::string line = std::to_string(e.line);
    for (char c : line) text.push_back(static_cast<char16_t>(c));
    text.append(u") ");
    return text;
}

TextFormatStream& WriteException(TextFormatStream& stream, const Exception& e) {
    static const char kConversionError[] = "<Exception display text conversion error>";
    bool first = true;
    for (const Exception* p = &e; p; p = p->nested()) {
        if (!first) stream.WriteText(";", 1);
        first = false;
        string_t local;
        bool converted = false;
        try {
            const u16string_t description = FormatDescription(*p);
            converted = Utf16ToLocaleConverter::Convert(description.begin(), description.end(), local, 0) >= 0;
        } catch (...) {
            converted = false;
        }
        if (converted) {
            stream.WriteText(local.data(), local.size());
        } else {
            stream.WriteText(kConversionError, sizeof(kConversionError) - 1);
        }
    }
    return stream;
}

result_t ExceptionToResultCode() noexcept {
    try {
        throw;
    } catch (const contract::RequireViolation&) {
        return result::RequireViolated;
    } catch (const contract::InvariantViolation&) {
        return result::InvariantViolated;
    } catch (const contract::EnsureViolation&) {
        return result::EnsureViolated;
    } catch (const ResultCodeException& e) {
        return e.code == 0 ? result::Unexpected : e.code;
    } catch (const Exception&) {
        return result::UnknownException;
    } catch (const std::bad_alloc&) {
        return result::OutOfMemory;
    } catch (const std::length_error&) {
        return result::OutOfMemory;
    } catch (...) {
        return result::UnknownException;
    }
}

result_t TraceCurrentException(ITracer* tracer, int32_t level, const char* prefix) noexcept {
    try {
        try {
            throw;
        } catch (const Exception& e) {
            TraceRecord record(tracer, level);
            TextFormatStream stream(record);
            if (prefix) stream.WriteCString(prefix);
            WriteException(stream, e);
        } catch (const std::exception& e) {
            TraceRecord record(tracer, level);
            TextFormatStream stream(record);
            if (prefix) stream.WriteCString(prefix);
            stream.WriteCString(e.what());
        } catch (...) {
        }
    } catch (...) {
        // Tracing is best effort; the code still comes back.
    }
    return ExceptionToResultCode();
}

result_t TraceCurrentExceptionVia(IServiceLocator* locator, const char* prefix) noexcept {
    RefPtr<ITracer> tracer;
    if (locator && locator->GetInterface(ITracer::iid, 0, tracer.OutVoid()) >= 0 && tracer) {
        return TraceCurrentException(tracer.get(), trace_level::Error, prefix);
    }
    return ExceptionToResultCode();
}

void FrameworkExceptionPolicy::ThrowGetInterface(iid_t iid, result_t code, const char* file, int line) {
    throw GetInterfaceException(iid, file, line, code);
}

void FrameworkExceptionPolicy::ThrowRuntimeError(const char* message, const char* file, int line) {
    throw RuntimeError(file, line) << message;
}

result_t FrameworkExceptionPolicy::TraceCurrentExceptionVia(IServiceLocator* locator, const char* prefix) noexcept {
    return oxa::TraceCurrentExceptionVia(locator, prefix);
}

result_t FrameworkExceptionPolicy::CurrentExceptionToResultCode() noexcept { return ExceptionToResultCode(); }

u16string_t StdStringToU16String(const std::string& text) {
    u16string_t out;
    const result_t rc = Utf8ToUtf16Converter::AppendTo(text.data(), text.data() + text.size(), out, 0);
    if (rc < 0) throw CheckResultFailedException(__FILE__, __LINE__, rc);
    return out;
}

u16string_t ToU16String(const char* text) { return StdStringToU16String(text ? std::string(text) : std::string()); }

}  // namespace oxa
