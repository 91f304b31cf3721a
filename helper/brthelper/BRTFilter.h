#pragma once

// The helper for message filtering: FILE hands the queue file's path to `file`, whose callback
// writes the verdict as the reply, from any thread, before or after `file` returns.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "brthelper/BRTHelper.h"

namespace brthelper {

struct FilterResult;

class BRTFilter : public BRTHelper {
public:
    enum class HeaderAction { addHeader = 0, mirrorTo = 1, addRoute = 2 };

    // "<id> ADDHEADER "<text>" ... OK"; only '"' is escaped, so the "\e" separator of header texts
    // reaches the server as written.
    struct Ok {
        std::unordered_map<HeaderAction, std::string> actions;
    };
    struct Error {
        std::string message;
    };
    struct Discard {};
    struct Rejected {
        std::string message;
    };
    struct Failure {};

    using Callback = std::function<void(const FilterResult&)>;

    using BRTHelper::BRTHelper;

    // FILE with a path calls `file`; without one it answers FAILURE. Whatever `file` throws is
    // logged and answered FAILURE, unless its verdict was written already: one failing message
    // never ends the loop, and no request is answered twice.
    bool processCommand(Command& command) override;

    // Filters the message file at path and calls callback once with the verdict, on any thread.
    virtual void file(std::string_view path, Callback callback) = 0;
};

struct FilterResult
    : std::variant<BRTFilter::Ok, BRTFilter::Error, BRTFilter::Discard, BRTFilter::Rejected, BRTFilter::Failure> {
    using variant::variant;
};

// The reply word of an action: "ADDHEADER", "MIRRORTO", "ADDROUTE".
std::string_view HeaderActionWord(BRTFilter::HeaderAction action);

// Writes the reply of one verdict for the command's id.
void WriteVerdict(const BRTHelper::Command& command, const FilterResult& result);

}  // namespace brthelper
