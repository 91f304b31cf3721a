#pragma once

// Links in content that is not markup: written out in running text (after "http://", "https://",
// "ftp://" or "www."), inside a CSS "url(...)", and the weight bucket of a lexeme.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ap {

class UrlStreamSearch {
public:
    class Handler {
    public:
        virtual void OnUrl(const std::wstring& text) = 0;
        virtual ~Handler() = default;
    };

    // The handler is not owned and outlives the searcher; ap::Error when it is null.
    explicit UrlStreamSearch(Handler* handler);
    ~UrlStreamSearch();
    UrlStreamSearch(const UrlStreamSearch&) = delete;
    UrlStreamSearch& operator=(const UrlStreamSearch&) = delete;

    // One character; a candidate longer than 4 characters goes to the handler at its terminator
    // (a quote, "#" or anything up to U+0020) or at the next prefix. A candidate still open when
    // the searcher goes is dropped.
    void Feed(wchar_t ch);

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The address of the first "url(" (any case) up to the last ")", blanks and one pair of matching
// quotes removed; empty when there is none.
std::wstring ExtractCssUrls(std::wstring_view value);

// 0 up to 30, 1 up to 65, 2 above.
inline int WeightBucket(int32_t weight) { return weight <= 30 ? 0 : weight <= 65 ? 1 : 2; }

}  // namespace ap
