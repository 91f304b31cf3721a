#pragma once

// The helper side of the mail server's line protocol. Request lines arrive on the input stream;
// every reply and log line goes to the output stream as one whole line, written and flushed under
// one output mutex, so lines written from several threads never mix.
//
// Trust: the mail server is the peer, but every line is checked against the protocol's forms before
// anything acts on it; a malformed line is logged (and answered where the protocol says so) and the
// loop reads on. CR and LF inside a text written out become blanks, so no text can start a line of
// its own on the server's stream.
//
// Not handled: lines are read whole, however long, as the server writes them; nothing limits the
// length of one request line.

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brthelper/Logger.h"

namespace brthelper {

class BRTHelper : public Logger {
public:
    // One parsed request. Copyable, so a verdict callback can keep it after the loop has moved on.
    class Command {
    public:
        Command(BRTHelper* helper, std::string id, std::string name, std::optional<std::string> arguments);

        const std::string& id() const { return id_; }
        const std::string& name() const { return name_; }
        // Present only when the trimmed argument text is not empty.
        const std::optional<std::string>& arguments() const { return arguments_; }
        BRTHelper* helper() const { return helper_; }

        // Writes "<id> <word>" and, unless the text is blank, " <text>", as one line; CR and LF
        // inside the word or the text become blanks.
        void reply(std::string_view word, std::string_view text = {}) const;

    private:
        BRTHelper* helper_;
        std::string id_;
        std::string name_;
        std::optional<std::string> arguments_;
    };

    // Handle of one subscription; destroying or resetting it unsubscribes. Must die before its helper.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(BRTHelper* helper, std::string word, int id);
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription();

        void reset();

    private:
        BRTHelper* helper_ = nullptr;
        std::string word_;
        int id_ = 0;
    };

    // Unties the input stream, so that reading never flushes the output outside the output mutex.
    BRTHelper(std::istream& input, std::ostream& output);

    int level() const override;
    void write(int level, std::string_view text) override;
    ~BRTHelper() override;

    // The protocol version to answer to INTF; requested is -1 when the server gave none or an invalid one.
    virtual int interfaceVersion(int requested) = 0;
    // Takes a command that is not built in; false leaves it to the subscribed handlers.
    virtual bool processCommand(Command& command);
    // Called once when the read loop ends.
    virtual void onQuit();

    // Serves request lines until QUIT was answered or the input ended. Returns at once while it runs.
    void run();
    void setLevel(int level);

    Subscription subscribe(std::string word, std::function<void(Command&)> handler);
    void unsubscribe(std::string_view word, int id);

    // "H1" to "H999999", then "H1" again.
    std::string nextRequestId();
    // A callback already waiting for the id stays, and this one is dropped.
    void expectReply(std::string_view id, std::function<void(std::string_view)> callback);

    // For a component that writes a request of its own: one line, written and flushed under the mutex.
    std::ostream& output();
    std::mutex& outputMutex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brthelper
