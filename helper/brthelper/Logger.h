#pragma once

// The logging interface of the helper program: every component hands finished messages to a Logger,
// and the protocol engine turns them into "* LEVEL: " lines on the mail server's stream.
// Messages are "{}" templates filled in order by the arguments' stream insertion operators; the
// level test comes first, so a dropped message costs one virtual call and formats nothing.

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace brthelper {

namespace detail {

// One argument of a message, formatted only when its "{}" is reached.
struct FormatArgument {
    const void* value;
    void (*insert)(std::ostream& out, const void* value);
};

template <class T>
void InsertArgument(std::ostream& out, const void* value) {
    out << *static_cast<const T*>(value);
}

// "{{" and "}}" give single braces, "{}" the next argument (nothing once none is left), and
// arguments without a "{}" of their own are not written.
std::string FormatMessage(std::string_view format, std::span<const FormatArgument> arguments);

}  // namespace detail

class Logger {
public:
    enum LogLevel { trace = 0, debug = 1, info = 2, warning = 3, error = 4, fatal = 5 };

    // Messages below this level are dropped.
    virtual int level() const { return trace; }
    // Delivers one finished message.
    virtual void write(int level, std::string_view text) = 0;
    virtual ~Logger() = default;

    template <class... Args>
    void log(int level, std::string_view format, const Args&... arguments) {
        if (level < this->level()) {
            return;
        }
        if constexpr (sizeof...(Args) == 0) {
            write(level, detail::FormatMessage(format, {}));
        } else {
            const detail::FormatArgument packed[] = {
                detail::FormatArgument{&arguments, &detail::InsertArgument<Args>}...};
            write(level, detail::FormatMessage(format, packed));
        }
    }
};

}  // namespace brthelper
