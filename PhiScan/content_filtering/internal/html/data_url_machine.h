#pragma once

// The byte-level reader of "data:" URLs: header, then base64 or percent-encoded content. A text
// that does not begin with "data:" (case counts) makes Feed throw std::runtime_error; after the
// prefix nothing throws. Pending base64 bits and a half-read percent pair are dropped at the end.

#include <cstdint>
#include <string>

#include "ap/html/state_machine.h"

namespace utils {

class DataUrlMachine : public util::StateMachine<char, DataUrlMachine> {
public:
    class Handler {
    public:
        virtual void OnByte(char b) = 0;
        virtual ~Handler() = default;
    };

    class WaitHeaderState;
    class ParseHeader;
    class DecodeBase64;
    class DecodePercentage;
    class HexPair;

    // The handler is not owned. The media type starts as "text/plain".
    explicit DataUrlMachine(Handler* handler);
    ~DataUrlMachine() { StateMachineClear(); }

    void Feed(char b) { StateMachineFeed(b); }
    void SetHandler(Handler* handler) { handler_ = handler; }
    void Output(char b) { if (handler_) handler_->OnByte(b); }
    // Still before the ':' of "data:": the only place a text can be refused.
    bool InPrefix() const;

    std::string mediaType = "text/plain";

private:
    Handler* handler_;
};

}  // namespace utils
