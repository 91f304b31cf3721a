/*
 * Decodes a "data:" URL one character at a time with a stack of states. The prefix state pushes
 * the header parser, which at the first comma pushes one of the two content decoders; the percent
 * decoder pushes a short-lived state for each '%'. Only that last state is popped by the
 * transitions here, so the depth of the stack shows how far the reading has come. Decoded bytes
 * leave one by one through Output.
 */
#include "data_url_machine.h"

#include <stdexcept>
#include <string_view>

namespace utils {

namespace {

using Transition = DataUrlMachine::Transition;
using StateBase = util::StateMachine<char, DataUrlMachine>::State;

// A header parameter longer than this is cut there: it only has to be told from "base64" and kept
// as a media type.
constexpr size_t kMaxParameter = 1024;

template <typename S>
void Push(DataUrlMachine& m) { m.StateMachinePush<S>(); }
void PopQuietly(DataUrlMachine& m) { m.StateMachinePop(1); }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Handles the one or two characters after a '%'. For "%41" it holds '4', then outputs 4 * 16 + 1 =
// 65, 'A'. In "%%41" the second '%' ends the pair at once, so the text comes out unchanged.
class DataUrlMachine::HexPair : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(char c) override {
        DataUrlMachine& m = machine();
        if (IsAlnum(c)) {
            if (held_ == kNone) {
                held_ = static_cast<unsigned char>(c);
                return nullptr;
            }
            const int high = HexValue(static_cast<char>(held_));
            const int low = HexValue(c);
            if (high >= 0 && low >= 0) {
                m.Output(static_cast<char>(high * 16 + low));
                return PopQuietly;
            }
        }
        // Not a pair ("%zz" included): passed on as written.
        m.Output('%');
        if (held_ != kNone) m.Output(static_cast<char>(held_));
        m.Output(c);
        return PopQuietly;
    }

private:
    // Lies outside the range of an unsigned char, so no held character can be taken for it.
    static constexpr uint32_t kNone = 0x100;
    uint32_t held_ = kNone;
};

class DataUrlMachine::DecodePercentage : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(char c) override {
        if (c == '%') return Push<HexPair>;
        machine().Output(c);
        return nullptr;
    }
};

class DataUrlMachine::DecodeBase64 : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(char c) override {
        int value;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '+') value = 62;
        else if (c == '/') value = 63;
        else return nullptr;
        // Old bits may shift out at the top, as only the low pending_ bits still count. "TW" gives
        // 19 * 64 + 22 = 1238 with 12 bits pending, and 1238 >> 4 = 77 is 'M'; 4 bits wait for the
        // next character.
        bits_ = (bits_ << 6) | static_cast<uint32_t>(value);
        pending_ += 6;
        if (pending_ >= 8) {
            pending_ -= 8;
            machine().Output(static_cast<char>((bits_ >> pending_) & 0xFF));
        }
        return nullptr;
    }

private:
    uint32_t bits_ = 0;
    uint32_t pending_ = 0;
};

class DataUrlMachine::ParseHeader : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(char c) override {
        if (c == ',') {
            // Each ';' empties the parameter, so only the one right before the comma can select
            // base64, and the match is exact in case.
            if (parameter_ == "base64") return Push<DecodeBase64>;
            return Push<DecodePercentage>;
        }
        if (c == ';') {
            if (!typeTaken_) machine().mediaType = parameter_;
            typeTaken_ = true;
            parameter_.clear();
            return nullptr;
        }
        if (parameter_.size() < kMaxParameter) parameter_.push_back(c);
        return nullptr;
    }

private:
    std::string parameter_;
    bool typeTaken_ = false;
};

class DataUrlMachine::WaitHeaderState : public StateBase {
public:
    using StateBase::StateBase;
    Transition Process(char c) override {
        static constexpr std::string_view kPrefix = "data:";
        if (index_ >= kPrefix.size() || c != kPrefix[index_]) throw std::runtime_error("not a data URL");
        if (++index_ == kPrefix.size()) return Push<ParseHeader>;
        return nullptr;
    }

private:
    uint32_t index_ = 0;
};

DataUrlMachine::DataUrlMachine(Handler* handler) : handler_(handler) { StateMachinePush<WaitHeaderState>(); }

// The first state stays at the bottom, so the current state has nothing below it only until
// ParseHeader is pushed on the ':'.
bool DataUrlMachine::InPrefix() const { return current()->below() == nullptr; }

}  // namespace utils
