/*
 * Maps the exception being handled to a result code and writes one error line about it. Dispatch
 * calls Classify, which rethrows the current exception and sorts it by type into a Line, then
 * formats that Line only if the tracer takes errors. The code is settled before any tracing, so
 * trouble with the trace cannot change it.
 */
#include "internal/helpers/exception/exception_dispatcher.h"

#include <new>

#include <boost/exception/get_error_info.hpp>
#include <stdexcept>
#include <string>

#include "internal/helpers/exception/logic_error.h"
#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/trace.h"

namespace cf::helpers {

namespace {

// The text and description are alternatives: standard exceptions fill the first, the oxa ones the
// second.
struct Line {
    oxa::result_t code;
    const char* kind = "";  // written between the name and the text
    std::string text;
    oxa::u16string_t description;
};

Line Classify() {
    try {
        // Outside a handler there is nothing to rethrow and this would terminate the process. The
        // handlers run from derived to base, so std::exception has to stay last. Anything that
        // matches none of them leaves this function and is caught in Dispatch.
        throw;
    } catch (const LogicError& e) {
        // Null when the error was thrown without a result code attached.
        const int32_t* result = boost::get_error_info<except_info::ResultT_>(e);
        return {result ? *result : oxa::result::Unexpected, "", e.what(), {}};
    } catch (const oxa::ResultCodeException& e) {
        // A failure must never come back as success, whatever code the exception carries.
        return {e.code != 0 ? e.code : oxa::result::Unexpected, "oxa::ResultCodeException ", {},
                oxa::FormatDescription(e)};
    } catch (const oxa::RuntimeError& e) {
        return {oxa::result::Unexpected, "oxa::RuntimeError ", {}, oxa::FormatDescription(e)};
    } catch (const oxa::Exception& e) {
        return {oxa::result::Unexpected, "oxa::Exception ", {}, oxa::FormatDescription(e)};
    } catch (const std::bad_alloc& e) {
        return {oxa::result::OutOfMemory, "Not enough memory ", e.what(), {}};
    } catch (const std::invalid_argument& e) {
        return {oxa::result::InvalidArgument, "Invalid argument ", e.what(), {}};
    } catch (const std::exception& e) {
        return {oxa::result::UnspecifiedError, "", e.what(), {}};
    }
}

}  // namespace

ExceptionDispatcher::ExceptionDispatcher(oxa::ITracer* tracer) : tracer_(tracer) {
    if (!tracer) ThrowLogicError("Null tracer parameter", oxa::result::InvalidArgument, "ExceptionDispatcher", __FILE__, __LINE__);
}

oxa::result_t ExceptionDispatcher::Dispatch(const char* operation) const noexcept {
    // This stands when Classify itself throws, as it does for a type outside its handlers.
    oxa::result_t code = oxa::result::UnspecifiedError;
    try {
        const Line line = Classify();
        code = line.code;
        oxa::TraceRecord record(tracer_.get(), oxa::trace_level::Error);
        // With no one listening for errors, the formatting is skipped.
        if (!record.active()) return code;
        oxa::TextFormatStream stream(record);
        stream << operation << ": " << line.kind;
        stream.WriteText(line.text.data(), line.text.size());
        stream << line.description;
    } catch (...) {
        // Not even the line could be made (no memory, or not a standard exception): the code stands.
    }
    return code;
}

}  // namespace cf::helpers
