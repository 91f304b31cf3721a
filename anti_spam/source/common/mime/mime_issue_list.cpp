/*
 * Keeps a bounded linked list of parse problems, each with a level and a text cut to a fixed room,
 * and writes it to the log or to a file. New issues go to the tail, so output follows the order of
 * arrival; levels are normalized on entry, and the writers rely on that.
 */
#include "mime_issue_list.h"

#include <cstdarg>

namespace {
// An unknown letter becomes 'E', so a stored level is C, E or W.
char NormalLevel(char level) {
    switch (level) {
        case 'c': case 'C': return 'C';
        case 'e': case 'E': return 'E';
        case 'w': case 'W': return 'W';
        default: return 'E';
    }
}

}  // namespace

const char* MimeIssueList::LevelText(char level) {
    switch (level) {
        case 'C': return "CRIT";
        case 'W': return "WARN";
        default: return "ERR ";
    }
}

int MimeIssueList::AddAlways(char level, const char* text) {
    if (count_ < kMaxMimeIssues) return Add(level, "%s", text);
    // A full list has a tail, so the newest issue is overwritten and the count stays.
    tail_->level = NormalLevel(level);
    std::snprintf(tail_->text, sizeof tail_->text, "%s", text);
    return count_;
}

int MimeIssueList::Add(char level, const char* format, ...) {
    // 0 tells that nothing was stored; otherwise the new count is returned.
    if (count_ >= kMaxMimeIssues) return 0;
    auto* issue = static_cast<Issue*>(VEXMalloc(allocator_, sizeof(Issue)));
    if (!issue) return 0;
    issue->next = nullptr;
    issue->level = NormalLevel(level);
    va_list args;
    va_start(args, format);
    std::vsnprintf(issue->text, sizeof issue->text, format, args);
    va_end(args);
    if (tail_) tail_->next = issue;
    else head_ = issue;
    tail_ = issue;
    return ++count_;
}

int MimeIssueList::Count(char level) const {
    if (level == 0) return count_;
    const char want = NormalLevel(level);
    // An unknown letter normalizes to 'E' but must not count the errors: Count('x') gives 0.
    if (want == 'E' && level != 'e' && level != 'E') return 0;
    int n = 0;
    for (const Issue* i = head_; i; i = i->next) n += i->level == want;
    return n;
}

void MimeIssueList::Log() const {
    for (const Issue* i = head_; i; i = i->next) vex_log_error("%hs: %hs", LevelText(i->level), i->text);
}

void MimeIssueList::LogInfo() const {
    for (const Issue* i = head_; i; i = i->next) {
        const char* level = i->level == 'C' ? "CRIT" : i->level == 'E' ? "ERR" : i->level == 'W' ? "WARN" : "INFO";
        vex_log_info("MimeParser issue: [%hs]: %hs", level, i->text);
    }
}

void MimeIssueList::Write(FILE* file) const {
    for (const Issue* i = head_; i; i = i->next) std::fprintf(file, "%s: %s\n", LevelText(i->level), i->text);
}

void MimeIssueList::Clear() {
    for (Issue* i = head_; i;) {
        Issue* next = i->next;
        VEXFree(allocator_, i);
        i = next;
    }
    head_ = tail_ = nullptr;
    count_ = 0;
}
