/*
 * Builds trace lines in memory and hands them to a replaceable sink. A message copies the
 * channel's sink pointer when it is constructed, gathers text through its operators and passes it
 * on in Flush, where a null sink is skipped.
 */
#include "um/trace.h"

#include <cstdio>
#include <vector>

#include "oxa/rtl/conversion.h"

namespace um {

void StdoutLogger::write(const std::string& text, int level) {
    const char* prefix = level == kTraceWarning ? "WRN: " : level == kTraceDebug ? "DBG: " : "INF: ";
    std::fputs(prefix, stdout);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

TraceChannel::TraceChannel() : logger_(std::make_shared<NullLogger>()) {}

void TraceChannel::SetLogger(std::shared_ptr<TraceLoggerI> logger) { logger_ = std::move(logger); }

TraceChannel& GlobalTraceChannel() {
    static TraceChannel channel;
    return channel;
}

void SetTraceLogger(std::shared_ptr<TraceLoggerI> logger) { GlobalTraceChannel().SetLogger(std::move(logger)); }

void UseStdoutTraceLogger() { SetTraceLogger(std::make_shared<StdoutLogger>()); }

TraceMessage::TraceMessage(const TraceChannel& channel, int level) : level_(level), logger_(channel.Logger()) {}

TraceMessage& TraceMessage::operator<<(std::wstring_view text) {
    // The cast below reads wchar_t as 32-bit units, so a platform with 16-bit wide characters must
    // fail to build.
    static_assert(sizeof(wchar_t) == sizeof(uint32_t));
    // The extra byte keeps the buffer non-empty for empty text.
    std::vector<char> buffer(text.size() * 6 + 1);
    const size_t n = oxa::Utf32ToUtf8Converter::Convert(reinterpret_cast<const uint32_t*>(text.data()), text.size(),
                                                        buffer.data(), buffer.size());
    text_.write(buffer.data(), static_cast<std::streamsize>(n));
    return *this;
}

void TraceMessage::Flush() {
    if (logger_) logger_->write(text_.str(), level_);
    // Emptied so that a later Flush writes only what was added since.
    text_.str(std::string());
}

}  // namespace um
