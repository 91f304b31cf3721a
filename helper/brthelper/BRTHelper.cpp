/*
 * Reads request lines in run() and passes each through processLine, which sends ids like "H12" to
 * the waiting reply callbacks and the others to processRequest. A request is tried as INTF, then
 * QUIT, then by the virtual processCommand, then by the subscribed handlers; one that nobody takes
 * is answered with an error. Replies and log lines meet in Impl::writeLine, which locks the
 * output. The reply and subscription tables have locks of their own, released before a callback or
 * handler is called.
 */
#include "brthelper/BRTHelper.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <istream>
#include <ostream>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brthelper/LineText.h"

namespace brthelper {

namespace {

// Handed to interfaceVersion when INTF has no usable number. A literal "-1" parses normally and
// gives the same value.
constexpr int kVersionUnknown = -1;

// False for empty text, which is why a lone "-" is no version and a lone "H" is no reply id.
bool AllDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// An optional "-" and decimal digits within the signed 32-bit range; no "+", nothing around them.
std::optional<int> ParseVersion(std::string_view text) {
    // from_chars would stop quietly at the first character that is no digit, so the form is
    // checked first. "-7" gives -7, "+7" and "7x" give nothing, and "2147483648" passes the digit
    // test but is out of range.
    const std::string_view digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    if (!AllDigits(digits)) {
        return std::nullopt;
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A level outside the enum gets the bare "* ", which still sets the line apart from a reply, as
// replies to requests start with a digit.
std::string_view LevelPrefix(int level) {
    switch (level) {
        case Logger::trace: return "* TRACE: ";
        case Logger::debug: return "* DEBUG: ";
        case Logger::info: return "* INFO: ";
        case Logger::warning: return "* WARNING: ";
        case Logger::error: return "* ERROR: ";
        case Logger::fatal: return "* FATAL: ";
        default: return "* ";
    }
}

}  // namespace

using SubscriptionList = std::vector<std::pair<int, std::function<void(BRTHelper::Command&)>>>;

struct BRTHelper::Impl {
    Impl(BRTHelper& owner, std::istream& input, std::ostream& output) : owner(owner), input(input), output(output) {}

    // The line is complete, its line end included, before the mutex is taken.
    void writeLine(std::string_view line) {
        std::lock_guard lock(outputMutex);
        output.write(line.data(), static_cast<std::streamsize>(line.size()));
        output.flush();
    }

    // Only the body has its CR and LF replaced; the id is written as it stands, which holds for
    // requests from the loop because processRequest lets digits alone through. The closing LF is
    // added last, or it would be blanked too.
    void writeReply(std::string_view id, std::string_view body) {
        std::string line;
        line.reserve(id.size() + body.size() + 2);
        line.append(id).append(1, ' ');
        AppendLineText(line, body);
        line += '\n';
        writeLine(line);
    }

    // Reads the stored level directly, so the loop skips its trace calls without the virtual
    // level().
    bool tracing() const { return level.load(std::memory_order_relaxed) == Logger::trace; }

    void processLine(std::string_view line);
    void processReply(std::string_view id, std::string_view rest);
    void processRequest(std::string_view id, std::string_view rest);
    void answerIntf(const Command& command);
    bool dispatchSubscribed(Command& command);

    BRTHelper& owner;
    std::istream& input;
    std::ostream& output;
    std::mutex outputMutex;
    // Read without a lock on every log call; atomic only so that a change on another thread is no race.
    std::atomic<int> level{Logger::info};
    // Keyed by the whole id with its "H"; an entry leaves the map when its reply arrives. Guarded
    // by replyMutex.
    std::unordered_map<std::string, std::function<void(std::string_view)>> replyCallbacks;
    std::mutex replyMutex;
    // Guarded by subscriptionMutex, like the map below. The first id given out is 1.
    int subscriptionCounter = 0;
    std::unordered_map<std::string, SubscriptionList> subscriptions;
    std::mutex subscriptionMutex;
    std::atomic<uint32_t> requestCounter{0};
    // Claimed by run() and cleared by QUIT, so it both keeps a second loop out and ends the
    // current one.
    std::atomic<bool> running{false};
};

// Splits at the first blank after the id: "  14 QUIT now" gives id "14" and rest "QUIT now". Just
// that one blank is dropped, so "5  INTF" leaves " INTF", which processRequest reports as a
// missing command name.
void BRTHelper::Impl::processLine(std::string_view line) {
    if (tracing()) {
        owner.log(Logger::trace, "Received line: '{}'", line);
    }
    const size_t start = line.find_first_not_of(' ');
    std::string_view id;
    std::string_view rest;
    if (start != std::string_view::npos) {
        const size_t end = line.find(' ', start);
        if (end == std::string_view::npos) {
            id = line.substr(start);
        } else {
            id = line.substr(start, end - start);
            rest = line.substr(end + 1);
        }
    }
    if (id.empty()) {
        owner.log(Logger::error, "Unrecognized input format: '{}'", line);
    } else if (id.size() >= 2 && id[0] == 'H' && AllDigits(id.substr(1))) {
        processReply(id, rest);
    } else {
        processRequest(id, rest);
    }
}

void BRTHelper::Impl::processReply(std::string_view id, std::string_view rest) {
    const std::string_view arguments = TrimWhiteSpace(rest);
    if (tracing()) {
        owner.log(Logger::trace, "Reply received: id='{}', args='{}'", id, arguments);
    }
    // Moved out and erased under the lock but called after it, so the callback may itself call
    // expectReply without a deadlock, and a second reply with the same id finds nothing.
    std::function<void(std::string_view)> callback;
    {
        std::lock_guard lock(replyMutex);
        const auto found = replyCallbacks.find(std::string(id));
        if (found != replyCallbacks.end()) {
            callback = std::move(found->second);
            replyCallbacks.erase(found);
        }
    }
    if (callback) {
        callback(arguments);
    } else {
        owner.log(Logger::warning, "No callback found for response id='{}'", id);
    }
}

void BRTHelper::Impl::processRequest(std::string_view id, std::string_view rest) {
    // Without a numeric id there is nothing to address an answer to, so the line is just logged.
    // Ids such as "H" or "H1x" end here too.
    if (!AllDigits(id)) {
        owner.log(Logger::error, "Invalid command ID: '{}'", id);
        return;
    }
    const size_t wordEnd = rest.find(' ');
    const std::string_view word = rest.substr(0, wordEnd);
    const std::string_view arguments =
        wordEnd == std::string_view::npos ? std::string_view() : TrimWhiteSpace(rest.substr(wordEnd + 1));
    if (word.empty()) {
        owner.log(Logger::error, "Missing command name for ID '{}'", id);
        return;
    }
    if (tracing()) {
        owner.log(Logger::trace, "Command received: id='{}', name='{}', args='{}'", id, word, arguments);
    }
    // The command takes copies, because id, word and arguments are views into the line buffer that
    // the next read overwrites.
    Command command(&owner, std::string(id), std::string(word),
                    arguments.empty() ? std::nullopt : std::optional<std::string>(arguments));
    if (EqualsIgnoreCase(word, "INTF")) {
        answerIntf(command);
        return;
    }
    if (EqualsIgnoreCase(word, "QUIT")) {
        // The loop tests this flag before it reads again, so lines after QUIT stay in the input.
        running = false;
        writeReply(id, "OK");
        return;
    }
    // True from processCommand means the override has taken over the reply, and the subscribed
    // handlers are then not asked.
    if (owner.processCommand(command) || dispatchSubscribed(command)) {
        return;
    }
    owner.log(Logger::error, "Unknown command: '{}'", word);
    writeReply(id, "ERROR unknown command");
}

// Replies even when the argument is missing or bad, and repeats the command name as the server
// spelled it: "intf 3" is answered "intf 5" if the helper speaks version 5.
void BRTHelper::Impl::answerIntf(const Command& command) {
    int requested = kVersionUnknown;
    if (!command.arguments()) {
        owner.log(Logger::error, "Missing required argument in '{}' command", command.name());
    } else if (const auto version = ParseVersion(*command.arguments())) {
        requested = *version;
    } else {
        owner.log(Logger::error, "Invalid '{}' argument value: expected number, got: '{}'", command.name(),
                  *command.arguments());
    }
    const int answer = owner.interfaceVersion(requested);
    writeReply(command.id(), command.name() + ' ' + std::to_string(answer));
}

// The name must match the subscribed word exactly, case included, unlike INTF and QUIT.
bool BRTHelper::Impl::dispatchSubscribed(Command& command) {
    SubscriptionList handlers;
    {
        std::lock_guard lock(subscriptionMutex);
        const auto found = subscriptions.find(command.name());
        if (found == subscriptions.end()) {
            return false;
        }
        // The handlers run on a copy without the lock, so they may subscribe or unsubscribe
        // freely. One that is removed during this round is still called in it.
        handlers = found->second;
    }
    for (auto& [id, handler] : handlers) {
        handler(command);
    }
    writeReply(command.id(), "OK");
    return true;
}

BRTHelper::Command::Command(BRTHelper* helper, std::string id, std::string name,
                            std::optional<std::string> arguments)
    : helper_(helper), id_(std::move(id)), name_(std::move(name)), arguments_(std::move(arguments)) {}

// Trimming decides just whether there is a text; the text itself goes out untrimmed, so "ERROR"
// with " x" gives two blanks.
void BRTHelper::Command::reply(std::string_view word, std::string_view text) const {
    std::string body;
    body.reserve(word.size() + text.size() + 1);
    body.append(word);
    if (!TrimWhiteSpace(text).empty()) {
        body.append(1, ' ').append(text);
    }
    helper_->impl_->writeReply(id_, body);
}

BRTHelper::Subscription::Subscription(BRTHelper* helper, std::string word, int id)
    : helper_(helper), word_(std::move(word)), id_(id) {}

// The source loses its helper pointer, so its destructor no longer unsubscribes.
BRTHelper::Subscription::Subscription(Subscription&& other) noexcept
    : helper_(std::exchange(other.helper_, nullptr)), word_(std::move(other.word_)), id_(other.id_) {}

BRTHelper::Subscription& BRTHelper::Subscription::operator=(Subscription&& other) noexcept {
    // Without this test a self-assignment would cancel its own subscription.
    if (this != &other) {
        reset();
        helper_ = std::exchange(other.helper_, nullptr);
        word_ = std::move(other.word_);
        id_ = other.id_;
    }
    return *this;
}

BRTHelper::Subscription::~Subscription() { reset(); }

void BRTHelper::Subscription::reset() {
    if (helper_ != nullptr) {
        std::exchange(helper_, nullptr)->unsubscribe(word_, id_);
    }
}

// Impl keeps references to both streams, so they must outlive the helper.
BRTHelper::BRTHelper(std::istream& input, std::ostream& output)
    : impl_(std::make_unique<Impl>(*this, input, output)) {
    // A tied input stream (std::cin is tied to std::cout) flushes the output before each read,
    // outside the output mutex, racing the threads that write replies: the loop's reads must touch
    // nothing of the output. Every line is flushed as it is written, so the tie gives nothing.
    input.tie(nullptr);
}

// Defined here because the unique_ptr needs the complete Impl to destroy it.
BRTHelper::~BRTHelper() = default;

int BRTHelper::level() const { return impl_->level.load(std::memory_order_relaxed); }

void BRTHelper::setLevel(int level) { impl_->level.store(level, std::memory_order_relaxed); }

// Does not test the level; log() has done so, and a direct call is written whatever the level.
void BRTHelper::write(int level, std::string_view text) {
    const std::string_view prefix = LevelPrefix(level);
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    AppendLineText(line, text);
    line += '\n';
    impl_->writeLine(line);
}

bool BRTHelper::processCommand(Command&) { return false; }

void BRTHelper::onQuit() {}

void BRTHelper::run() {
    bool idle = false;
    // The exchange lets one caller in; a second call, also one made from a handler, returns.
    if (!impl_->running.compare_exchange_strong(idle, true)) {
        return;
    }
    try {
        std::string line;
        while (impl_->running && std::getline(impl_->input, line)) {
            impl_->processLine(line);
        }
    } catch (...) {
        // onQuit runs before the flag is cleared, so a run() called from inside it returns at
        // once. What a handler threw then goes on to the caller of run().
        onQuit();
        impl_->running = false;
        throw;
    }
    onQuit();
    impl_->running = false;
}

BRTHelper::Subscription BRTHelper::subscribe(std::string word, std::function<void(Command&)> handler) {
    int id = 0;
    {
        std::lock_guard lock(impl_->subscriptionMutex);
        id = ++impl_->subscriptionCounter;
        // Appended at the end, so handlers run in the order they subscribed.
        impl_->subscriptions[word].emplace_back(id, std::move(handler));
    }
    return Subscription(this, std::move(word), id);
}

void BRTHelper::unsubscribe(std::string_view word, int id) {
    std::lock_guard lock(impl_->subscriptionMutex);
    const auto found = impl_->subscriptions.find(std::string(word));
    if (found == impl_->subscriptions.end()) {
        return;
    }
    std::erase_if(found->second, [id](const auto& entry) { return entry.first == id; });
    // An empty list must go, or dispatchSubscribed would still find the word and answer OK with no
    // handler run.
    if (found->second.empty()) {
        impl_->subscriptions.erase(found);
    }
}

std::string BRTHelper::nextRequestId() {
    // n = 0 gives "H1", n = 999998 gives "H999999" and n = 999999 gives "H1" again. When the
    // 32-bit counter itself wraps, "H971590" is followed by "H1".
    const uint32_t n = impl_->requestCounter.fetch_add(1);
    return "H" + std::to_string(n % 999999 + 1);
}

// Register before the request is written: a reply read before that is logged as having no callback
// and is lost.
void BRTHelper::expectReply(std::string_view id, std::function<void(std::string_view)> callback) {
    std::lock_guard lock(impl_->replyMutex);
    impl_->replyCallbacks.try_emplace(std::string(id), std::move(callback));
}

std::ostream& BRTHelper::output() { return impl_->output; }

std::mutex& BRTHelper::outputMutex() { return impl_->outputMutex; }

}  // namespace brthelper
