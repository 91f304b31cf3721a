/*
 * Process hands chunks to Feed, which calls OnHeadersEnd once and then OnBodyLine for each later
 * line; GetResults ends the message and returns an iterator over the signatures. Both parsers
 * share one interface, so rules run unchanged when DKIM is off. The signatures belong to the
 * parser, and a pointer from GetSignature must not outlive it.
 */
#pragma once

// The streaming splitter of a message into header fields and body lines, and the parsers the
// rules get: the real one and the disabled one.

#include <memory>
#include <string>
#include <vector>

#include "Dkim.h"
#include "SignatureInfo.h"

namespace Dkim {

class ParserBase {
public:
    virtual ~ParserBase() = default;

protected:
    // A nonzero result from either hook makes Feed return at once with that code.
    virtual int OnHeadersEnd() = 0;
    virtual int OnBodyLine(const char* line, size_t length, bool last) = 0;

    int Feed(const char* data, size_t length, bool last);
    void Finish();

    std::vector<std::string> headers_;
    std::string line_;
    bool in_headers_ = true;
    bool finished_ = false;
};

class SignaturesParser final : public ISignaturesParser, private ParserBase {
public:
    // 0x6400000 is 104857600 bytes, or 100 MiB.
    static constexpr uint64_t kDataLimit = 0x6400000;

    SignaturesParser() { signatures_.reserve(10); }

    int Process(const char* data, int length, bool last) override;
    bool IsDisabled() const override { return !enabled_; }
    SignaturesIterator GetResults() override;
    ISignature* GetSignature(size_t index) override;
    size_t GetSignaturesCount() override { return signatures_.size(); }

private:
    int OnHeadersEnd() override;
    int OnBodyLine(const char* line, size_t length, bool last) override;
    void Complete();

    std::vector<std::shared_ptr<SignatureInfo>> signatures_;
    bool enabled_ = true;
    uint64_t total_ = 0;
};

class DisabledParser final : public ISignaturesParser {
public:
    int Process(const char* data, int length, bool last) override;
    bool IsDisabled() const override { return true; }
    SignaturesIterator GetResults() override;
    ISignature* GetSignature(size_t index) override;
    size_t GetSignaturesCount() override;
};

}  // namespace Dkim
