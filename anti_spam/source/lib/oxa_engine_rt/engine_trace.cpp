/*
 * Turns the exception being handled into a result code and, if a tracer takes it, writes its text
 * and those of its nested exceptions into one record. TraceCurrentException opens the record,
 * passes the current exception to DescribeItem and then follows the nested ones; DescribeItem
 * rethrows each to find its type. The locator variant first obtains the tracer and releases it
 * afterwards. The policy functions at the end are the throwing side and raise exceptions that this
 * code can describe.
 */
#include "oxa_engine_rt/engine_trace.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <typeinfo>

#include "oxa/rtl/conversion.h"
#include "oxa/rtl/trace.h"

namespace oxa {
OXA_ENGINE_RT_BEGIN

namespace {

constexpr int32_t kTraceLevel = 300;

// Finds the nested exception that std::throw_with_nested attaches to a thrown object. Without one,
// `next` is left as it is, which the loop in TraceCurrentException has to allow for.
template <typename E>
void TakeNested(const E& e, std::exception_ptr* next) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e))
        *next = nested->nested_ptr();
}

// Negative codes are failures. Zero or a positive code would make a caught exception look like
// success, so it is replaced: 0 becomes 0x80000152.
result_t NonFailureIsSuspicious(result_t code) {
    return code < 0 ? code : engine_result::ExceptionWithSuccessfulResultCode;
}

// The code of one item and, when a record is open, its text; `next` gets its nested exception.
result_t DescribeItem(const std::exception_ptr& item, TextFormatStream* stream,
                      std::exception_ptr* next) noexcept {
    // Rethrowing is how the stored exception's type is found. The first matching handler wins, so
    // derived classes must come before their bases: ResultCodeException, Exception, exception, and
    // std::exception after the specific standard types.
    try {
        std::rethrow_exception(item);
    } catch (const ResultCodeException& e) {
        if (stream)
            stream->WriteU16String(DescribeWithLocation(e));
        TakeNested(e, next);
        return NonFailureIsSuspicious(ResultCodeFromProperties(e));
    } catch (const Exception& e) {
        if (stream)
            stream->WriteU16String(DescribeWithLocation(e));
        TakeNested(e, next);
        return engine_result::ExceptionHasNoResultCode;
    } catch (const exception& e) {
        // what() gives the whole report here, with position and properties, whereas the two
        // handlers above write description and location.
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return NonFailureIsSuspicious(ResultCodeFromProperties(e));
    } catch (const std::bad_alloc& e) {
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return result::OutOfMemory;
    } catch (const std::bad_cast& e) {
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return engine_result::BadCast;
    } catch (const std::length_error& e) {
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return result::InvalidSize;
    } catch (const std::out_of_range& e) {
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return result::InvalidIndex;
    } catch (const std::invalid_argument& e) {
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return result::InvalidArgument;
    } catch (const std::exception& e) {
        if (stream)
            stream->WriteCString(e.what());
        TakeNested(e, next);
        return engine_result::ExceptionHasNoResultCode;
    } catch (...) {
        // An object of unknown type cannot be asked for a nested exception, so the chain ends
        // here.
        if (stream)
            stream->WriteCString("unknown exception");
        return result::UnknownException;
    }
}

// Locale text into UTF-16; bytes the locale cannot decode become '?'.
void AppendLocaleText(u16string_t& out, const char* text) {
    const char* end = text + std::strlen(text);
    const result_t whole = MultibyteToUtf16Converter::AppendTo(text, end, out);
    if (whole == result::NoError)
        return;
    // Running out of memory is no decoding problem, so it is passed on instead of being retried
    // character by character.
    if (whole == result::OutOfMemory)
        throw std::bad_alloc();
    for (const char* p = text; p < end;) {
        wchar_t wide = 0;
        // A fresh state for every character keeps a broken sequence from affecting the bytes after
        // it.
        std::mbstate_t state{};
        const size_t n = std::mbrtowc(&wide, p, static_cast<size_t>(end - p), &state);
        // Invalid bytes, a cut-off sequence and characters without a UTF-16 form cost one '?' and
        // one byte each. In a UTF-8 locale, 'a', 0xFF, 'b' becomes "a?b".
        if (n == 0 || n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) ||
            Utf32ToUtf16Converter::AppendTo(&wide, &wide + 1, out) != result::NoError) {
            out.push_back(u'?');
            ++p;
            continue;
        }
        p += n;
    }
}

}  // namespace

u16string_t DescribeWithLocation(const Exception& e) noexcept {
    try {
        u16string_t out;
        out.append(e.GetDescription());
        out.append(u". At ");
        if (e.file() != nullptr)
            AppendLocaleText(out, e.file());
        out.append(u"(");
        // Enough for the longest 32-bit value, "-2147483648", which takes 11 characters and a
        // terminator.
        char line[16];
        const int n = std::snprintf(line, sizeof(line), "%d", e.line());
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<char16_t>(line[i]));
        out.append(u") ");
        return out;
    } catch (...) {
        return u16string_t();
    }
}

result_t TraceCurrentException(ITracer* tracer, const char* prefix) noexcept {
    // The stream is built on the record, so it is declared second and destroyed first.
    std::optional<TraceRecord> record;
    std::optional<TextFormatStream> stream;
    if (tracer != nullptr) {
        record.emplace(tracer, kTraceLevel);
        // An inactive record gets no stream; the code is still determined, but no texts are built.
        if (record->active()) {
            stream.emplace(*record);
            if (prefix != nullptr) {
                stream->WriteCString(prefix);
                stream->WriteText(" ", 1);
            }
        }
    }
    // Holds the exception alive while it is examined. Outside a catch block it is null and the
    // result is NoCurrentException.
    const std::exception_ptr current = std::current_exception();
    result_t code = engine_result::NoCurrentException;
    if (current) {
        std::exception_ptr next;
        code = DescribeItem(current, stream ? &*stream : nullptr, &next);
        // The outermost item decides the code; the nested ones only add their texts.
        while (stream && next) {
            // `next` must be cleared before the call: DescribeItem sets it only if there is a
            // further nested exception, and a leftover value would repeat the same item forever.
            const std::exception_ptr item = next;
            next = nullptr;
            DescribeItem(item, &*stream, &next);
        }
    }
    if (stream)
        stream->Commit();
    return code;
}

result_t TraceCurrentExceptionOnObject(IServiceLocator* locator, const char* prefix) noexcept {
    ITracer* tracer = nullptr;
    // Success needs both a non-failing answer and a pointer. A pointer that came with a failure is
    // released, and the code is then worked out without tracing.
    if (locator == nullptr || locator->GetInterface(ITracer::iid, 0, reinterpret_cast<void**>(&tracer)) < 0 ||
        tracer == nullptr) {
        if (tracer != nullptr)
            tracer->Release();
        return TraceCurrentException(nullptr, nullptr);
    }
    const result_t code = TraceCurrentException(tracer, prefix);
    tracer->Release();
    return code;
}

void EngineExceptionPolicy::ThrowGetInterface(iid_t iid, result_t code, const char*, int) {
    // The caller's file and line are ignored in favour of the fixed position, and the service key
    // is reported as 0.
    throw GetInterfaceException(kObjclientFile, kObjclientLine, iid, 0, code);
}

void EngineExceptionPolicy::ThrowRuntimeError(const char* message, const char* file, int line) {
    exception error(file, line);
    error.GetData().message = message;
    // Throws a copy, which shares the block, so the message outlives the local object. No result
    // code is attached, so tracing it yields ExceptionHasNoResultCode.
    throw error;
}

OXA_ENGINE_RT_END
}  // namespace oxa
