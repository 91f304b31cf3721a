/*
 * Expands a "{}" template in one pass, copying plain characters and letting each argument write
 * itself into a string stream that is reused for the whole message.
 */
#include "brthelper/Logger.h"

#include <optional>
#include <sstream>

namespace brthelper::detail {

std::string FormatMessage(std::string_view format, std::span<const FormatArgument> arguments) {
    std::string text;
    text.reserve(format.size());
    std::optional<std::ostringstream> stream;  // made only when an argument is written
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        const bool pair = i + 1 < format.size();
        // Tested before "{}", so "{{}}" gives "{}" and uses up no argument.
        if (c == '{' && pair && format[i + 1] == '{') {
            text += '{';
            ++i;
        } else if (c == '}' && pair && format[i + 1] == '}') {
            text += '}';
            ++i;
        } else if (c == '{' && pair && format[i + 1] == '}') {
            ++i;
            if (next < arguments.size()) {
                if (!stream) {
                    stream.emplace();
                } else {
                    // Every argument starts from the default settings, whatever the last one left.
                    stream->str(std::string());
                    stream->clear();
                    stream->flags(std::ios_base::dec | std::ios_base::skipws);
                    stream->precision(6);
                    stream->width(0);
                    stream->fill(' ');
                }
                // The value is an untyped pointer; the insert function stored beside it knows the
                // real type, so the two must come from the same entry.
                arguments[next].insert(*stream, arguments[next].value);
                text += stream->view();
                ++next;
            }
        } else {
            // A brace without a partner, as in "}{}" or at the end, is copied as it stands.
            text += c;
        }
    }
    return text;
}

}  // namespace brthelper::detail
