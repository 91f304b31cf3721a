/*
 * Turns a FILE command into a call of the filter's file method and the filter's result into one
 * reply line. The command moves into a shared PendingReply that the callback keeps alive, so the
 * answer may come after processCommand has returned and from another thread. Whichever result
 * arrives first is written, and later ones are dropped.
 */
#include "brthelper/BRTFilter.h"

#include <atomic>
#include <exception>
#include <memory>
#include <utility>

#include "brthelper/LineText.h"

namespace brthelper {

namespace {

// Joins the actions with single blanks, as in ADDHEADER "X-A: 1" ADDROUTE "b"; no actions give an
// empty text.
std::string ActionsText(const BRTFilter::Ok& ok) {
    std::string text;
    text.reserve(128);
    for (const auto& [action, value] : ok.actions) {
        if (!text.empty()) {
            text += ' ';
        }
        text.append(HeaderActionWord(action)).append(" \"");
        for (const char c : value) {
            // Only the quote is escaped, since it would end the value early. A backslash passes
            // unchanged, so a two-character \e in a value survives.
            if (c == '"') {
                text += '\\';
            }
            text += c;
        }
        text += '"';
    }
    return text;
}

// The command of one FILE request and whether its verdict has been written.
struct PendingReply {
    explicit PendingReply(BRTHelper::Command command) : command(std::move(command)) {}

    void deliver(const FilterResult& result) {
        // The exchange returns the old value, so exactly one caller sees false and writes, even
        // when two threads deliver at once.
        if (!replied.exchange(true)) {
            WriteVerdict(command, result);
        }
    }

    BRTHelper::Command command;
    std::atomic<bool> replied{false};
};

}  // namespace

std::string_view HeaderActionWord(BRTFilter::HeaderAction action) {
    switch (action) {
        case BRTFilter::HeaderAction::addHeader: return "ADDHEADER";
        case BRTFilter::HeaderAction::mirrorTo: return "MIRRORTO";
        case BRTFilter::HeaderAction::addRoute: return "ADDROUTE";
    }
    // Reached only by a value outside the enumeration.
    return "ADDHEADER";
}

void WriteVerdict(const BRTHelper::Command& command, const FilterResult& result) {
    std::visit(
        [&command](const auto& verdict) {
            using T = std::decay_t<decltype(verdict)>;
            if constexpr (std::is_same_v<T, BRTFilter::Ok>) {
                // With no actions this leaves two blanks before "OK", as the server expects.
                command.reply(ActionsText(verdict), "OK");
            } else if constexpr (std::is_same_v<T, BRTFilter::Error>) {
                command.reply("ERROR", verdict.message);
            } else if constexpr (std::is_same_v<T, BRTFilter::Discard>) {
                command.reply("DISCARD");
            } else if constexpr (std::is_same_v<T, BRTFilter::Rejected>) {
                command.reply("REJECTED", verdict.message);
            } else {
                // Failure and any alternative without a branch of its own end here.
                command.reply("FAILURE");
            }
        },
        static_cast<const FilterResult::variant&>(result));
}

// False leaves the command untouched for the caller to handle; true means it was taken, even if
// its answer is still to come.
bool BRTFilter::processCommand(Command& command) {
    if (!EqualsIgnoreCase(command.name(), "FILE")) {
        return false;
    }
    if (!command.arguments()) {
        log(Logger::error, "Missing required argument in '{}' command", command.name());
        command.reply("FAILURE");
        return true;
    }
    // The path is copied out first, because the next line moves the command away.
    const std::string path = *command.arguments();
    auto pending = std::make_shared<PendingReply>(std::move(command));
    try {
        file(path, [pending](const FilterResult& result) { pending->deliver(result); });
    } catch (const std::exception& exception) {
        log(Logger::error, "Filtering '{}' failed: {}", path, exception.what());
        // If file had already answered before throwing, this delivery does nothing, so the server
        // still gets one reply.
        pending->deliver(Failure{});
    } catch (...) {
        log(Logger::error, "Filtering '{}' failed: unknown error", path);
        pending->deliver(Failure{});
    }
    return true;
}

}  // namespace brthelper
