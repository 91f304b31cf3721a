/*
 * Turns the two text entries of the URL pattern base into flat search images and record tables.
 * The top-level-domain names load first, because each pattern line then looks its names up in that
 * image and stores the values found as links. A completer takes each parsed pattern line: in
 * white-list mode it only stores the text, in general mode it also feeds an automaton. Automaton
 * values carry record numbers, so the record table has to grow in step with the lines.
 */
#include "internal/url/url_db.h"

#include <algorithm>
#include <string_view>

#include <boost/format.hpp>

#include "ap/error.h"
#include "ap/settings.h"
#include "ap/trace.h"
#include "internal/url/url_chars.h"

namespace ap::url {

namespace {

std::string ReadEntry(FileSystemI& container, const std::string& name) {
    const std::shared_ptr<ReadableFileI> entry = container.OpenEntry(name);
    if (!entry) ThrowError("Failed to create ReadableFile");
    std::string text;
    char chunk[16384];
    // The text grows by what each read returned, not by the chunk size, so a short read adds no
    // stale bytes. A result of 0 or below ends the loop.
    for (int64_t r; (r = entry->file_read(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(r));
    return text;
}

// Calls on_line(line) per "\n"-ended line, the last one without its "\n" too.
template <typename F>
void ForEachLine(std::string_view text, F&& on_line) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        on_line(text.substr(start, end - start));
        // A text that ends in "\n" gives no extra empty line, since start then equals the size.
        start = end + 1;
    }
}

bool IsNameChar(char c) { return IsAsciiAlnum(c) || c == '.' || c == '-'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

struct TldLine {
    std::string_view name;
    uint32_t flags = 0;
    size_t stop = 0;  // where the longest match ended
    bool matched = false;
};

// comment | name [":" hex] [blank* "#" any]; each optional part goes back to its start on failure.
TldLine ParseTldLine(std::string_view line) {
    TldLine r;
    if (!line.empty() && line[0] == '#') {
        // A comment line matches with an empty name, so the loader still gives it an ordinal.
        r.matched = true;
        r.stop = line.size();
        return r;
    }
    size_t pos = 0;
    while (pos < line.size() && IsNameChar(line[pos])) ++pos;
    if (pos == 0) return r;
    r.name = line.substr(0, pos);
    if (pos < line.size() && line[pos] == ':') {
        size_t q = pos + 1;
        uint64_t flags = 0;
        // Once the value passes 32 bits this stays false, so a later wrap of the 64-bit sum cannot
        // make it fit again.
        bool fits = true;
        for (int d; q < line.size() && (d = HexDigit(line[q])) >= 0; ++q) {
            flags = flags * 16 + static_cast<uint64_t>(d);
            if (flags > 0xFFFFFFFFu) fits = false;
        }
        // Without a digit, or with too large a value, the position stays at the ":", so "com:zz"
        // stops at 3 and does not match.
        if (q > pos + 1 && fits) {
            r.flags = static_cast<uint32_t>(flags);
            pos = q;
        }
    }
    // Blanks count only in front of a "#": "com  # x" runs to the end of the line, while "com "
    // stops at 3 and is refused.
    size_t q = pos;
    while (q < line.size() && IsBlank(line[q])) ++q;
    if (q < line.size() && line[q] == '#') pos = line.size();
    r.stop = pos;
    r.matched = pos == line.size();
    return r;
}

// Keeps the low 32 bits. A character that is no digit still shifts the value, so "1g2" gives
// 0x102; empty text gives 0.
uint32_t Hex(std::string_view text) {
    uint32_t value = 0;
    for (const char c : text) {
        value <<= 4;
        const int d = HexDigit(c);
        if (d >= 0) value += static_cast<uint32_t>(d);
    }
    return value;
}

}  // namespace

uint32_t FindTld(const FlatImage& image, const char* begin, const char* end) {
    return static_cast<uint32_t>(flat::Lookup(image.data(), reinterpret_cast<const uint8_t*>(begin),
                                              reinterpret_cast<const uint8_t*>(end)));
}

uint32_t FindTldReversed(const FlatImage& image, const char* begin, const char* end) {
    return static_cast<uint32_t>(flat::LookupReversed(image.data(), reinterpret_cast<const uint8_t*>(begin),
                                                      reinterpret_cast<const uint8_t*>(end)));
}

void UrlDB::LoadTldsV5(FileSystemI& container, bool white) {
    const std::string text = ReadEntry(container, "tlds_v5");
    AhoCorasick automaton;
    uint32_t line_number = 0;
    uint32_t ordinal = 0;
    std::string reversed;
    ForEachLine(text, [&](std::string_view line) {
        ++line_number;
        if (line.empty()) return;
        const TldLine parsed = ParseTldLine(line);
        if (!parsed.matched)
            throw Exception((boost::format("Error parsing tlds_v5 on line %1% at %2% '%3%'") % line_number %
                             parsed.stop % std::string(line.substr(parsed.stop)))
                                .str());
        ++ordinal;
        // The low 24 bits hold the ordinal, which starts at 1 because 0 means no entry; the top
        // byte takes the low 8 bits of the flags. A first line "com:1" gives 0x01000001, which has
        // kStrictTld set.
        const auto value = static_cast<int32_t>((parsed.flags << 24) | (ordinal & 0xFFFFFF));
        if (!white) {
            automaton.Insert(parsed.name, value);
        } else {
            // White-list mode stores the names back to front, so its lookups have to go through
            // FindTldReversed.
            reversed.assign(parsed.name.rbegin(), parsed.name.rend());
            automaton.Insert(reversed, value);
        }
    });
    automaton.BuildFailureLinks();
    tldImage_ = automaton.Flatten();
}

class WhiteRecCompleter : public RecCompleter {
public:
    explicit WhiteRecCompleter(UrlDB& db) : db_(db) {}

    // Fills the record LoadPatsV5 has just pushed, so it has to run before the next push. The pool
    // has no separators: poolBegin and poolEnd alone delimit the text.
    void Complete(const char* begin, const char* end, uint32_t, uint32_t id) override {
        PatternRecord& record = db_.records_.back();
        record.poolBegin = static_cast<uint32_t>(db_.pool_.size());
        db_.pool_.append(begin, end);
        record.id = id;
        record.poolEnd = static_cast<uint32_t>(db_.pool_.size());
    }
    void Finish() override {}

protected:
    UrlDB& db_;
};

class APRecCompleter : public WhiteRecCompleter {
public:
    APRecCompleter(UrlDB& db, int32_t force_exact_threshold)
        : WhiteRecCompleter(db), force_exact_threshold_(force_exact_threshold) {}

    // The automaton value has flags in the top byte and the 1-based record number in the low 24
    // bits. For "brand" with flags 0x08000002, the length 5 less 2 gives 3, which is compared with
    // the threshold, and the top byte brings in kTolerant.
    void Complete(const char* begin, const char* end, uint32_t flags, uint32_t id) override {
        WhiteRecCompleter::Complete(begin, end, flags, id);
        const std::string_view pattern(begin, static_cast<size_t>(end - begin));
        uint32_t value_flags = pattern.find_first_of(".-") != std::string_view::npos ? uint32_t{kNeedsExactText} : 0u;
        value_flags |= flags & 0xFF000000u;
        // The signed cast makes a reduction larger than the pattern come out negative instead of
        // as a huge length.
        const auto shortened = static_cast<int32_t>(static_cast<uint32_t>(pattern.size()) - (flags & 0x00FFFFFFu));
        if (shortened < force_exact_threshold_) value_flags |= kStrict;
        // An empty pattern keeps its record but does not enter the automaton.
        if (pattern.empty()) return;
        text_.assign(pattern);
        // "a-b" and "a.b" become the same automaton text; the pool keeps the original spelling,
        // and kNeedsExactText marks such patterns.
        std::replace(text_.begin(), text_.end(), '-', '.');
        const uint32_t number = static_cast<uint32_t>(db_.records_.size()) & 0xFFFFFF;
        automaton_.Insert(text_, static_cast<int32_t>(value_flags | number));
    }
    void Finish() override {
        automaton_.BuildFailureLinks();
        db_.patternImage_ = automaton_.Flatten();
    }

private:
    AhoCorasick automaton_;
    int32_t force_exact_threshold_;
    std::string text_;
};

// A line is pattern:id:names, with optional :flags, the numbers in hexadecimal. In
// "brand:10:com,net+1F:8000002" the link for com carries the id 0x10, and the one for net its own
// value 0x1F.
void UrlDB::LoadPatsV5(FileSystemI& container, bool white) {
    tldImage_.clear();
    patternImage_.reset();
    records_.clear();
    pool_.clear();
    links_.clear();
    LoadTldsV5(container, white);

    const std::string text = ReadEntry(container, "pats_v5");
    const std::shared_ptr<const Settings> settings = GetSettings();
    std::unique_ptr<RecCompleter> completer;
    if (white)
        completer = std::make_unique<WhiteRecCompleter>(*this);
    else
        completer = std::make_unique<APRecCompleter>(*this, settings->url_force_exact_matching_threshold);
    const auto find = white ? &FindTldReversed : &FindTld;
    records_.reserve(10000);

    uint32_t line_number = 0;
    ForEachLine(text, [&](std::string_view line) {
        ++line_number;
        if (line.empty()) return;
        // Pushed before the line is parsed, because the link loop and the completer both write to
        // records_.back(). Its link range starts empty at the end of links_ and grows with each
        // push, so the links of one record stay contiguous.
        records_.push_back(PatternRecord{0, 0, static_cast<uint32_t>(links_.size()),
                                         static_cast<uint32_t>(links_.size()), 0});
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos)
            throw Exception((boost::format("Error parsing pats_v5 on line %1%") % line_number).str());
        const uint32_t id = Hex(line.substr(first + 1, second - first - 1));
        const size_t third = line.find(':', second + 1);
        const std::string_view list =
            line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
        const uint32_t flags = third == std::string_view::npos ? 0 : Hex(line.substr(third + 1));
        size_t start = 0;
        // Runs at least once, so an empty list still gives one link, for the empty name.
        for (;;) {
            const size_t comma = list.find(',', start);
            const std::string_view item =
                list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            const size_t plus = item.find('+');
            const std::string_view name = item.substr(0, plus);
            const uint32_t item_value = plus == std::string_view::npos ? id : Hex(item.substr(plus + 1));
            const uint32_t tld = find(tldImage_, name.data(), name.data() + name.size());
            // An unknown name is only logged; its link is still stored, with the value 0.
            if (tld == 0) {
                AP_TRACE(Warning) << "URL DB: Unknown TLD " << std::string(name);
            }
            links_.push_back(TldLink{tld, item_value});
            ++records_.back().linksEnd;
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        // The pattern points into the entry text, which ends with this call, so a completer has to
        // copy what it keeps.
        completer->Complete(line.data(), line.data() + first, flags, id);
    });
    completer->Finish();
    records_.shrink_to_fit();
    pool_.shrink_to_fit();
    links_.shrink_to_fit();
}

}  // namespace ap::url
