/*
 * Builds a trie of words from a lexicon entry and attaches phrases to their first words. Each trie
 * entry packs its search kind into the low 8 bits of info and a term index above them; the index
 * leads to a plain record or, with kPhraseIndexFlag set, to a phrase entry. Loading has a fixed
 * order: phrase heads while reading, then plain terms, then the missing phrase words, then search
 * kinds, and the phrases last, since they keep pointers to trie entries that an insertion could
 * move. Nodes belong to a chain of blocks and live as long as the database.
 */
#include "words_db.h"

#include <algorithm>
#include <endian.h>
#include <limits>
#include <locale>
#include <sstream>
#include <utility>

#include "ap/error.h"
#include "ap/html/html_entities.h"
#include "ap/readers.h"
#include "ap/trace.h"

namespace lex {

// Indexed by the number given to Load; the types entry has the same name with ".types" added.
const char* const LexiconNames[2] = {"lex_db_w", "wlex_db_w"};

namespace {

constexpr uint32_t kFirstNodeBlock = 10;
// Stops the doubling: after 10240 comes 12000, not 20480.
constexpr uint32_t kMaxNodeBlock = 12000;
constexpr uint32_t kLexiconBuffer = 4096;
// Only room set aside in advance; longer lexicons are read all the same.
constexpr size_t kLineListReserve = 1000;
constexpr wchar_t kLineFeed = 10;

}  // namespace

// One parsed line. word_count stays 0 until CountPhraseWords has run, and only phrase lines get
// that far.
struct LexiconLine {
    std::wstring text;
    TermData record;
    uint32_t word_count = 0;
};

// A fixed array of nodes that is never resized, because child pointers hold node addresses. Blocks
// are chained from the newest back to the first.
struct WordsDB<wchar_t>::NodeBlock {
    explicit NodeBlock(uint32_t n, NodeBlock* before) : nodes(new TrieNode[n]), size(n), previous(before) {}
    std::unique_ptr<TrieNode[]> nodes;
    uint32_t size;
    uint32_t used = 0;
    NodeBlock* previous;
};

// In use while the lexicon is read, when only phrase heads are inserted, so every new term it
// meets gets a phrase entry.
class WordsDB<wchar_t>::PhrTermAllocator : public Character<wchar_t>::TermAllocator {
public:
    explicit PhrTermAllocator(WordsDB& db) : db_(db) {}

    uint32_t Add(const TermData& record) override {
        // Checked before the append, so the highest index is one below the limit.
        if (db_.phrases_.size() >= db_.max_phrase_entries_) ap::ThrowError("lexicon: too many phrases");
        db_.phrases_.push_back(PhraseEntry{record, {}});
        return static_cast<uint32_t>(db_.phrases_.size() - 1) | kPhraseIndexFlag;
    }

    // Follows the flag in the index, not the kind of allocator. The term allocator inherits it,
    // and so a plain line for a phrase head updates the record in the phrase entry.
    void Set(uint32_t index, const TermData& record) override {
        if (index & kPhraseIndexFlag)
            db_.phrases_.at(index & ~kPhraseIndexFlag).record = record;
        else
            db_.terms_.at(index) = record;
    }

protected:
    WordsDB& db_;
};

class WordsDB<wchar_t>::TermAllocator : public WordsDB<wchar_t>::PhrTermAllocator {
public:
    using PhrTermAllocator::PhrTermAllocator;

    uint32_t Add(const TermData& record) override {
        // The zero record takes one place of the size, hence ">" here. With a limit of 100, the
        // 100th term finds size 100 and passes; the 101st finds 101 and throws.
        if (db_.terms_.size() > db_.max_term_records_) ap::ThrowError("lexicon: too many terms");
        db_.terms_.push_back(record);
        return static_cast<uint32_t>(db_.terms_.size() - 1);
    }
};

// Relies only on the entries being sorted by character, not on a computed search kind, so it also
// works on the root and while the trie is being built. Returns a position, or -1.
int32_t FindByKey(const TrieNode& node, wchar_t c) {
    const auto& e = node.entries;
    const auto it = std::lower_bound(e.begin(), e.end(), c,
                                     [](const TrieEntry& entry, wchar_t key) { return entry.character < key; });
    return it != e.end() && it->character == c ? static_cast<int32_t>(it - e.begin()) : -1;
}

// Picks the search by the parent's stored kind, which must match its present children: after an
// insertion the kinds have to be computed again before this is used.
int32_t FindChild(const TrieEntry& parent, wchar_t c) {
    if (!parent.child) return -1;
    const auto& e = parent.child->entries;
    switch (parent.Kind()) {
        case SearchKind::Empty:
            return -1;
        case SearchKind::Single:
            return e[0].character == c ? 0 : -1;
        case SearchKind::Range: {
            // A character below the first wraps to a huge unsigned number, so one comparison
            // covers both ends. With children a to c, 'c' gives 2, 'd' gives 3 and the character
            // before 'a' gives 0xFFFFFFFF; only the first is below 3.
            const uint32_t i = static_cast<uint32_t>(c) - static_cast<uint32_t>(e[0].character);
            return i < e.size() ? static_cast<int32_t>(i) : -1;
        }
        case SearchKind::Linear:
            for (size_t i = 0; i < e.size(); ++i)
                if (e[i].character == c) return static_cast<int32_t>(i);
            return -1;
        case SearchKind::Binary:
        default:
            return FindByKey(*parent.child, c);
    }
}

namespace {

SearchKind KindOf(const std::vector<TrieEntry>& e) {
    if (e.empty()) return SearchKind::Empty;
    if (e.size() == 1) return SearchKind::Single;
    // Entries are sorted without duplicates, so a span of size - 1 means there is no gap: a, b, c
    // span 2 with size 3. This comes before the size tests, so long runs are Range as well.
    if (static_cast<uint32_t>(e.back().character) - static_cast<uint32_t>(e.front().character) == e.size() - 1)
        return SearchKind::Range;
    if (e.size() < 9) return SearchKind::Linear;
    return SearchKind::Binary;
}

// Depth first over every entry below the node, with an explicit stack: terms are as long as the
// entry that holds them.
void ComputeSearchKind(TrieNode& root) {
    // An entry whose children are being visited, with the position of the child to take next.
    struct Frame {
        TrieEntry* entry;
        size_t next;
    };
    std::vector<Frame> stack;
    const auto descend = [&stack](TrieEntry& entry) {
        if (entry.child) stack.push_back({&entry, 0});
    };
    root.ForEachChild([&](TrieEntry& entry) {
        descend(entry);
        while (!stack.empty()) {
            Frame& top = stack.back();
            auto& children = top.entry->child->entries;
            if (top.next < children.size()) {
                TrieEntry& child = children[top.next++];
                // May push a frame and reallocate the stack, which leaves the reference top
                // dangling; hence the continue right after it.
                descend(child);
                continue;
            }
            // Replaces only the low 8 bits; the term index above them must survive, as kinds are
            // computed twice in a load.
            top.entry->info = (top.entry->info & ~0xFFu) | static_cast<uint32_t>(KindOf(children));
            stack.pop_back();
        }
    });
}

// A line's term, weight and group by stream extraction in the classic locale: an unreadable or
// out-of-range weight leaves the group unread (0), the weight clamped or 0.
class LineParser {
public:
    LineParser() { stream_.imbue(std::locale::classic()); }

    std::wstring Parse(const std::wstring& line, TermData& record) {
        // The previous line usually leaves end-of-file or fail bits behind, and str() does not
        // reset them; without this every later extraction would fail.
        stream_.clear();
        stream_.str(line);
        std::wstring term;
        int16_t weight = 0;
        // Must start at 0: once the weight has failed, the stream no longer touches it. "big 40000
        // 9" gives weight 32767 and group 0.
        int32_t group = 0;
        stream_ >> term;
        stream_ >> weight;
        stream_ >> group;
        record.weight = weight;
        record.group = group;
        return term;
    }

private:
    std::wistringstream stream_;
};

}  // namespace

// Accepts an optional sign and at least one decimal digit, nothing else, within the range of
// int32_t. The rest throws and so ends the load.
int32_t ParsePhraseGap(std::wstring_view text) {
    static const char* const kBadCast = "bad lexical cast: source type value could not be interpreted as target";
    size_t i = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == L'+' || text[0] == L'-')) {
        negative = text[0] == L'-';
        i = 1;
    }
    // Covers both an empty text and a sign with nothing after it.
    if (i == text.size()) ap::ThrowError(kBadCast);
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!ap::IsAsciiDigit(text[i])) ap::ThrowError(kBadCast);
        value = value * 10 + (text[i] - L'0');
        // Checked after each digit, so the next multiplication cannot overflow 64 bits. The extra
        // 1 lets 2147483648 through, which is valid only with a minus sign.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) ap::ThrowError(kBadCast);
    }
    if (negative) value = -value;
    // Now that the sign is applied, a positive 2147483648 is refused here.
    if (value > std::numeric_limits<int32_t>::max()) ap::ThrowError(kBadCast);
    return static_cast<int32_t>(value);
}

WordsDB<wchar_t>::WordsDB() {
    blocks_ = new NodeBlock(kFirstNodeBlock, nullptr);
    root_ = NewNode();
    try {
        // Occupies index 0, so real terms start at 1 and a new trie entry, whose info is 0, counts
        // as having no term.
        terms_.emplace_back();
        allocator_ = std::make_unique<PhrTermAllocator>(*this);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the raw chain of
        // blocks must be released here.
        FreeNodes();
        throw;
    }
}

WordsDB<wchar_t>::~WordsDB() {
    allocator_.reset();
    phrases_.clear();
    terms_.clear();
    FreeNodes();
}

void WordsDB<wchar_t>::FreeNodes() {
    while (blocks_) {
        NodeBlock* previous = blocks_->previous;
        delete blocks_;
        blocks_ = previous;
    }
}

// Hands out the next unused node and opens another block only when the newest is full. Nodes are
// never returned one by one.
TrieNode* WordsDB<wchar_t>::NewNode() {
    if (blocks_->used == blocks_->size)
        blocks_ = new NodeBlock(std::min(blocks_->size * 2, kMaxNodeBlock), blocks_);
    return &blocks_->nodes[blocks_->used++];
}

std::vector<uint32_t> WordsDB<wchar_t>::NodePoolBlockSizesForTest() const {
    std::vector<uint32_t> sizes;
    for (const NodeBlock* b = blocks_; b; b = b->previous) sizes.push_back(b->size);
    std::reverse(sizes.begin(), sizes.end());
    return sizes;
}

const TermData& WordsDB<wchar_t>::TermRecord(uint32_t index) const {
    if (index & kPhraseIndexFlag) return phrases_.at(index & ~kPhraseIndexFlag).record;
    return terms_.at(index);
}

// Meant for an index that carries the phrase flag: the flag is masked off unchecked, and the rest
// is taken as a phrase number.
const std::vector<PhraseVariant>& WordsDB<wchar_t>::PhraseVariants(uint32_t index) const {
    return phrases_.at(index & ~kPhraseIndexFlag).variants;
}

// Adds the missing entries along the path and gives the last one the record. An empty term changes
// nothing.
void WordsDB<wchar_t>::InsertTerm(std::wstring_view term, const TermData& record) {
    TrieNode* node = root_;
    for (size_t i = 0; i < term.size(); ++i) {
        const wchar_t c = term[i];
        auto& e = node->entries;
        auto it = std::lower_bound(e.begin(), e.end(), c,
                                   [](const TrieEntry& entry, wchar_t key) { return entry.character < key; });
        // Inserting at the lower bound keeps the entries sorted, as every search needs. It can
        // also move the other entries of the node, so no pointer to an entry may be kept across
        // insertions.
        if (it == e.end() || it->character != c) it = e.insert(it, TrieEntry{c, nullptr, 0});
        if (i + 1 == term.size()) {
            // A repeated term keeps its index and has its record overwritten, so the later line
            // wins.
            if (it->HasTerm())
                allocator_->Set(it->TermIndex(), record);
            else
                it->info = (it->info & 0xFFu) | (allocator_->Add(record) << 8);
            return;
        }
        if (!it->child) it->child = NewNode();
        node = it->child;
    }
}

// Searches with FindByKey because it runs between insertions, when stored kinds may be out of
// date. The entry returned may be a mere prefix, so callers test HasTerm themselves.
const TrieEntry* WordsDB<wchar_t>::Walk(std::wstring_view word) const {
    if (word.empty()) return nullptr;
    const TrieNode* node = root_;
    const TrieEntry* entry = nullptr;
    for (const wchar_t c : word) {
        if (!node) return nullptr;
        const int32_t i = FindByKey(*node, c);
        if (i < 0) return nullptr;
        entry = &node->entries[static_cast<size_t>(i)];
        node = entry->child;
    }
    return entry;
}

void WordsDB<wchar_t>::ComputeSearchKinds() { ComputeSearchKind(*root_); }

// Besides counting, makes sure every word of the phrase is in the trie, since a phrase can only
// point at words that exist.
uint32_t WordsDB<wchar_t>::CountPhraseWords(std::wstring_view text) {
    uint32_t count = 0;
    SplitPhrase(
        text,
        [&](std::wstring_view word) {
            ++count;
            if (word.empty()) return;
            const TrieEntry* entry = Walk(word);
            // A word that is already a term is left alone, so its own weight and group stay.
            if (!entry || !entry->HasTerm()) InsertWord(word);
        },
        [](int32_t) {});
    return count;
}

// One phrase line into a variant of its head's phrase entry; a line that breaks the rules is dropped.
void WordsDB<wchar_t>::MakePhrase(const LexiconLine& line) {
    // The callbacks cannot stop the splitting, so once this is set they ignore whatever still
    // comes.
    bool rejected = false;
    const TrieEntry* head = nullptr;
    std::vector<PhraseWord> words;
    // The count includes the head, so there is room for all the later words.
    words.reserve(line.word_count);
    SplitPhrase(
        line.text,
        [&](std::wstring_view word) {
            if (rejected) return;
            const TrieEntry* entry = Walk(word);
            // Walk gives null for an empty word, so a phrase with an empty part is dropped here.
            if (!entry || !entry->HasTerm()) {
                rejected = true;
            } else if (!head) {
                head = entry;
            } else if (words.empty()) {
                // A later word needs a gap before it, and the gap is what adds the element to fill
                // in. For "buy(-2)cheap(3)meds", -2 adds an element that "cheap" completes, then 3
                // adds the one for "meds".
                rejected = true;
            } else {
                words.back().entry = entry;
                words.back().length = static_cast<int16_t>(word.size());
            }
        },
        [&](int32_t gap) {
            if (rejected) return;
            if (gap == 0)
                rejected = true;
            else
                words.push_back(PhraseWord{static_cast<int16_t>(gap), 0, nullptr});
        });
    // The head got its phrase entry while reading; a head that lost it is our own fault, not input's.
    if (rejected || words.empty() || !head || !head->HasTerm() || !(head->TermIndex() & kPhraseIndexFlag)) return;
    phrases_.at(head->TermIndex() & ~kPhraseIndexFlag).variants.push_back(PhraseVariant{std::move(words), line.record});
}

// Needs a freshly constructed database: the allocator that the constructor set up is used for the
// phrase heads and is gone when this returns.
void WordsDB<wchar_t>::Load(const std::shared_ptr<ap::FileSystemI>& file_system, int number) {
    if (number < 0 || number > 1) ap::ThrowError("lexicon: no such lexicon");
    const std::string name = LexiconNames[number];
    const auto lexicon = file_system->OpenEntry(name);
    const auto types = file_system->OpenEntry(name + ".types");

    std::unique_ptr<ap::ReadableStream> types_stream;
    if (types) {
        types_stream = ap::OpenReadableStream(types);
        types_stream->imbue(std::locale::classic());
    }
    // Kept until the whole lexicon has been read, because phrase words may rely on plain terms
    // that come later.
    std::vector<LexiconLine> plain;
    std::vector<LexiconLine> phrases;
    plain.reserve(kLineListReserve);
    phrases.reserve(kLineListReserve);

    ap::SafeBufferedReader reader(lexicon, kLexiconBuffer);
    LineParser parser;
    std::wstring line;
    uint32_t lines = 0;
    // Units are big-endian 32-bit characters. A short read ends the loop, which drops both
    // leftover bytes and a last line without a line feed.
    for (uint32_t unit; reader.Read(&unit, sizeof unit) == sizeof unit;) {
        const wchar_t c = static_cast<wchar_t>(be32toh(unit));
        if (c != kLineFeed) {
            line.push_back(ap::AsciiToLower(c));
            continue;
        }
        LexiconLine parsed;
        parsed.text = parser.Parse(line, parsed.record);
        if (types_stream) {
            uint16_t flags = 0;
            // One number is read for every line, even an empty one or a phrase, to keep both
            // entries in step. After the first failure the stream is dropped and the remaining
            // lines keep flags 0.
            if (*types_stream >> flags)
                parsed.record.type_flags = flags;
            else
                types_stream.reset();
        }
        ++lines;
        line.clear();
        // An empty term ends the lexicon; the line has been counted by then and has used up a type
        // number.
        if (parsed.text.empty()) break;
        const size_t open = parsed.text.find(L'(');
        if (open == std::wstring::npos) {
            plain.push_back(std::move(parsed));
            continue;
        }
        // Must happen while the phrase allocator is active, so that the head receives a phrase
        // index. Repeating a head only writes the zero record again, and no plain record exists
        // yet that this could erase.
        if (open > 0) InsertTerm(std::wstring_view(parsed.text).substr(0, open), TermData());
        phrases.push_back(std::move(parsed));
    }
    AP_TRACE(ap::Info) << lines << " lines loaded during lex load";

    // From here on new terms go to terms_, while existing phrase heads keep their phrase index.
    allocator_ = std::make_unique<TermAllocator>(*this);
    terms_.reserve(terms_.size() + plain.size());
    for (const LexiconLine& l : plain) InsertTerm(l.text, l.record);
    plain = {};
    ComputeSearchKinds();
    for (LexiconLine& l : phrases) l.word_count = CountPhraseWords(l.text);
    // The words added just above can change a node's children: a Range of a to c that gains e is
    // no longer without gaps, and a stale kind would make FindChild miss.
    ComputeSearchKinds();
    // A separate pass, since the variants store entry pointers and the trie must not grow any
    // more.
    for (const LexiconLine& l : phrases) MakePhrase(l);
    terms_.shrink_to_fit();
    allocator_.reset();
}

}  // namespace lex
