#pragma once
#include <cstdio>

#include "mime_limits.h"
#include "mime_sys.h"

// Problems met while parsing, in arrival order; at most kMaxMimeIssues are kept.
class MimeIssueList {
public:

    explicit MimeIssueList(const VEXAllocator* allocator) : allocator_(allocator) {}
    ~MimeIssueList() { Clear(); }
    MimeIssueList(const MimeIssueList&) = delete;
    MimeIssueList& operator=(const MimeIssueList&) = delete;

    int Add(char level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Adds the text even to a full list, in place of its last issue.
    int AddAlways(char level, const char* text);
    int Count(char level = 0) const;
    void Log() const;
    void LogInfo() const;
    void Write(FILE* file) const;
    void Clear();

    struct Issue {
        Issue* next;
        char level;
        char text[kMimeIssueTextRoom];
    };
    const Issue* First() const { return head_; }
    // "CRIT", "ERR " or "WARN", as the issue list is written.
    static const char* LevelText(char level);

private:
    const VEXAllocator* allocator_;
    Issue* head_ = nullptr;
    Issue* tail_ = nullptr;
    int count_ = 0;
};
