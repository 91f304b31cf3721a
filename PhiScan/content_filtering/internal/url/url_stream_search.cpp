/*
 * Finds links in a stream of characters and in CSS values. The stream search walks a small trie of
 * prefixes with several partial matches at once; a completed prefix starts a candidate, which then
 * collects characters until a terminator or another prefix. The trie is built in the constructor
 * and must not change afterwards, since running matches point into its entries.
 */
#include "internal/url/url_stream_search.h"

#include <algorithm>
#include <locale>
#include <vector>

#include "ap/error.h"
#include "ap/lex/words_db.h"

namespace ap {

class UrlStreamSearch::Impl {
public:
    explicit Impl(Handler* handler) : handler_(handler) {
        for (const wchar_t* prefix : {L"http://", L"https://", L"ftp://", L"www."}) Insert(prefix);
    }

    void Feed(wchar_t ch) {
        if (ch == L'"' || ch == L'\'' || ch == L'#' || static_cast<uint32_t>(ch) <= 0x20) {
            collecting_ = false;
            // The handler gets a reference to the candidate, which is cleared right after the
            // call, so it has to copy what it keeps.
            if (candidate_.size() > 4) handler_->OnUrl(candidate_);
            candidate_.clear();
        } else if (collecting_) {
            candidate_.push_back(ch);
        }
        // Matches that go on are packed to the front in place; kept never passes the one being
        // read.
        size_t kept = 0;
        for (Match& m : matches_) {
            const int32_t i = lex::FindChild(*m.entry, ch);
            if (i < 0) continue;
            m.entry = &m.entry->child->entries[static_cast<size_t>(i)];
            ++m.length;
            matches_[kept++] = m;
            if (m.entry->HasTerm() && starts_link_[m.entry->TermIndex()]) {
                if (candidate_.size() > 4) handler_->OnUrl(candidate_);
                candidate_.clear();
                collecting_ = true;
            }
        }
        matches_.resize(kept);
        // A new match starts only after the old ones have advanced, so this character is not
        // counted twice for it.
        const int32_t i = lex::FindByKey(root_, ch);
        if (i >= 0) matches_.push_back({&root_.entries[static_cast<size_t>(i)], 1});
    }

private:
    struct Match {
        const lex::TrieEntry* entry;
        uint32_t length;
    };

    // Every entry with a child is searched linearly: the nodes hold a handful of entries.
    void Insert(std::wstring_view term) {
        lex::TrieNode* node = &root_;
        for (size_t k = 0; k < term.size(); ++k) {
            auto& e = node->entries;
            // Entries stay sorted by character, which this search relies on.
            auto it = std::lower_bound(e.begin(), e.end(), term[k],
                                       [](const lex::TrieEntry& entry, wchar_t c) { return entry.character < c; });
            if (it == e.end() || it->character != term[k])
                it = e.insert(it, lex::TrieEntry{term[k], nullptr, static_cast<uint32_t>(lex::SearchKind::Empty)});
            if (k + 1 == term.size()) {
                it->info = (static_cast<uint32_t>(starts_link_.size()) << 8) | (it->info & 0xFF);
                starts_link_.push_back(1);
                break;
            }
            if (!it->child) {
                nodes_.push_back(std::make_unique<lex::TrieNode>());
                it->child = nodes_.back().get();
                it->info = (it->info & ~0xFFu) | static_cast<uint32_t>(lex::SearchKind::Linear);
            }
            node = it->child;
        }
    }

    Handler* handler_;
    lex::TrieNode root_;
    // Owns the child nodes. The entries hold plain pointers to them, which stay valid when this
    // vector grows.
    std::vector<std::unique_ptr<lex::TrieNode>> nodes_;
    std::vector<uint16_t> starts_link_{0};  // per term index; index 0 is no term
    std::vector<Match> matches_;
    bool collecting_ = false;
    std::wstring candidate_;
};

UrlStreamSearch::UrlStreamSearch(Handler* handler) {
    if (!handler) ThrowError("UrlStreamSearch: handler cannot be null");
    impl_ = std::make_unique<Impl>(handler);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
UrlStreamSearch::~UrlStreamSearch() = default;

void UrlStreamSearch::Feed(wchar_t ch) { impl_->Feed(ch); }

std::wstring ExtractCssUrls(std::wstring_view value) {
    const auto& ctype = std::use_facet<std::ctype<wchar_t>>(std::locale());
    static constexpr wchar_t kUrl[] = L"URL(";
    size_t start = std::wstring_view::npos;
    for (size_t i = 0; i + 4 <= value.size() && start == std::wstring_view::npos; ++i) {
        size_t k = 0;
        while (k < 4 && ctype.toupper(value[i + k]) == kUrl[k]) ++k;
        if (k == 4) start = i + 4;
    }
    if (start == std::wstring_view::npos) return {};
    // Taking the last ")" keeps brackets inside the address: "url(a(1).png)" gives "a(1).png".
    // Without a ")" the rest of the value is used.
    const size_t close = value.rfind(L')');
    const size_t end = close == std::wstring_view::npos ? value.size() : close;
    // The last ")" can stand before the address, as in ")url(x".
    if (end < start) return {};
    std::wstring_view url = value.substr(start, end - start);
    while (!url.empty() && url.front() == L' ') url.remove_prefix(1);
    while (!url.empty() && url.back() == L' ') url.remove_suffix(1);
    // The size check keeps a lone quote from counting as both ends of a pair.
    if (url.size() >= 2 && (url.front() == L'"' || url.front() == L'\'') && url.back() == url.front())
        url = url.substr(1, url.size() - 2);
    return std::wstring(url);
}

}  // namespace ap
