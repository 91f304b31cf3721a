#pragma once

// The library's entry: a check factory per check kind and masks store, the URL checkers and
// keyword matchers it hands out, and what they answer. A checker or matcher keeps plain references
// into its factory's database: the caller keeps the factory alive while any of them is in use.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "um/input_stream.h"

namespace um::easy {

enum CheckKind { DAP = 0, ParCtl = 1 };
enum MasksKind { Legacy = 0, Joint = 1 };

enum Verdict { NoMatch = 0, White = 1, Black = 2 };

struct CategoryMatch {
    uint32_t first;
    uint32_t second;
    std::string text;
    friend bool operator==(const CategoryMatch&, const CategoryMatch&) = default;
};

// Valid until the next Check on its checker.
struct CheckResult {
    int verdict = NoMatch;
    const std::vector<CategoryMatch>* matches = nullptr;
};

// The host names behind an IP-literal host, tried like the URL's host with its path.
class HostNameSource {
public:
    virtual std::vector<std::string> NamesFor(const std::string& host) = 0;

protected:
    ~HostNameSource() = default;
};

class URLCheckerI {
public:
    // um::Error "url parse error" when the text does not parse.
    virtual const CheckResult& Check(std::string_view url, HostNameSource* source = nullptr) = 0;
    virtual ~URLCheckerI() = default;
};

struct KeywordMatch {
    uint32_t first;
    uint32_t second;
    std::string text;  // with the stars the base wrote
    uint32_t offset;
    friend bool operator==(const KeywordMatch&, const KeywordMatch&) = default;
};

class KeywordMatcherI {
public:
    // Bytes as given: no case folding, no decoding. Valid until the next Match.
    virtual const std::vector<KeywordMatch>& Match(const uint8_t* text, uint32_t length) = 0;
    virtual ~KeywordMatcherI() = default;
};

class CheckFactoryI {
public:
    // 0, or the database's 1, 2 or 3; once per base file, before Build.
    virtual int Load(const std::shared_ptr<db::InputStreamI>& stream) = 0;
    virtual int Build() = 0;
    virtual std::shared_ptr<URLCheckerI> CreateUrlChecker() = 0;
    // um::Error "Not supported" for DAP.
    virtual std::shared_ptr<KeywordMatcherI> CreateKeywordMatcher() = 0;
    virtual ~CheckFactoryI() = default;
};

// um::Error "Not implemented yet" for any kind other than 0 and 1.
std::shared_ptr<CheckFactoryI> CreateCheckFactory(int kind, int masksKind);

}  // namespace um::easy
