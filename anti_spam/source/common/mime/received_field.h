/*
 * Splits the reading of a Received header into two stages: a parser that records where the
 * address-like items lie in the caller's text, and a field object that keeps copies of them. A
 * parser is constructed, run once and then asked for its slots. The field object does this within
 * its own Parse and afterwards serves the texts by item number.
 */
#pragma once
#include <cstdint>
#include <cstdio>

#include "mime_issue_list.h"
#include "mime_sys.h"

// The order matters: Run tests the optional clauses as the range TOK_VIA_PART to TOK_FOR_PART, and
// ReceivedTokenName uses the value as a table index.
enum ReceivedTokenKind {
    TOK_EMPTY = 0, TOK_UNKNOWN, TOK_FROM_PART, TOK_BY_PART, TOK_VIA_PART, TOK_WITH_PART, TOK_ID_PART,
    TOK_FOR_PART, TOK_DATE_PART, TOK_DOMAIN, TOK_DOMAIN_SUB, TOK_ADDRESS_LITERAL,
};
enum ReceivedEvent { EV_NONE = 0, EV_ERROR = 1, EV_COMMENT_START = 2, EV_COMMENT_END = 3, EV_END = 4 };

const char* ReceivedTokenName(int kind);
const char* ReceivedEventName(int event);

// Reads a Received value into the address-like items of its FROM and BY parts.
class ReceivedFieldParser {
public:
    // Position in the parsed value without any brackets; start stays -1 while nothing was found,
    // and literal is 1 for an address written in brackets.
    struct Slot {
        int32_t start = -1;
        int32_t length = 0;
        int32_t literal = 0;
    };

    ReceivedFieldParser(const VEXAllocator* allocator, const char* value, int32_t length);
    void Run();

    const Slot* FromSlot(int n) const { return n >= 0 && n < 4 ? &from_[n] : nullptr; }
    const Slot* BySlot(int n) const { return n >= 0 && n < 4 ? &by_[n] : nullptr; }
    const MimeIssueList& Issues() const { return issues_; }
    void Dump(FILE* file) const;
    void DumpIssues(FILE* file) const;

private:
    // Borrowed, not copied, so the text must outlive any use of the slot offsets.
    const char* value_;
    int32_t length_;
    MimeIssueList issues_;
    Slot from_[4];
    Slot by_[4];
};

// One parsed Received header: FROM and BY domain, tcp-info1, tcp-info2, add-info.
class MimeReceivedField {
public:
    // The numbers index items_ and follow the parser's slots: FROM slots 0 to 3, then BY slots 0
    // to 3 as items 4 to 7.
    enum Item { FROM_DOMAIN, FROM_TCP_INFO1, FROM_TCP_INFO2, FROM_ADD_INFO, BY_DOMAIN, BY_TCP_INFO1, BY_TCP_INFO2, BY_ADD_INFO };

    explicit MimeReceivedField(const VEXAllocator* allocator) : allocator_(allocator) {}
    virtual ~MimeReceivedField();
    MimeReceivedField(const MimeReceivedField&) = delete;
    MimeReceivedField& operator=(const MimeReceivedField&) = delete;

    virtual int Parse(const char* value, int32_t length = -1);

    const char* get_from_domain(int32_t* flag) const { return Get(FROM_DOMAIN, flag); }
    const char* get_from_tcp_info1(int32_t* flag) const { return Get(FROM_TCP_INFO1, flag); }
    const char* get_from_tcp_info2(int32_t* flag) const { return Get(FROM_TCP_INFO2, flag); }
    const char* get_from_tcp_add(int32_t* flag) const { return Get(FROM_ADD_INFO, flag); }
    const char* get_by_domain(int32_t* flag) const { return Get(BY_DOMAIN, flag); }
    const char* get_by_tcp_info1(int32_t* flag) const { return Get(BY_TCP_INFO1, flag); }
    const char* get_by_tcp_info2(int32_t* flag) const { return Get(BY_TCP_INFO2, flag); }
    const char* get_by_tcp_add(int32_t* flag) const { return Get(BY_ADD_INFO, flag); }
    const char* Get(int item, int32_t* flag) const;

private:
    void FreeItems();
    struct Entry {
        char* text = nullptr;
        int32_t literal = 0;
    };
    Entry items_[8];
    const VEXAllocator* allocator_;
};
