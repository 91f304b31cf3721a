#pragma once

// Stand-in until the extractor frame builds TE_HTML in its own table: tests place it in the
// HTML slot themselves. Explicit instantiation may name a private member, which is the only way
// to reach the table without changing the frame.

#include "Extractor.h"
#include "HtmlExtractor.h"

namespace html_test {

struct TableTag {
    using type = TExtractorProc* (TExtractor::*)[TExtractor::kTableSize];
};
template <class Tag, typename Tag::type Member>
struct Rob {
    friend typename Tag::type TableMember(Tag) { return Member; }
};
TableTag::type TableMember(TableTag);
template struct Rob<TableTag, &TExtractor::table_>;

// Places a TE_HTML where the frame keeps it (2, or 1 without the plain-text extractor).
inline TE_HTML* InstallHtml(TExtractor* e, Features::IHtmlFeaturesWriter* writer) {
    const int index = (e->GetFormatFlags() & TE_FORMAT_TXT) != 0 ? 2 : 1;
    TExtractorProc*& slot = (e->*TableMember(TableTag{}))[index];
    auto made = AllocatedObject<TE_HTML>::Make(e->GetAllocator(), e->GetAllocator(), e, writer,
                                               TE_HTML::OptionsFrom(e->GetOptions()));
    slot = made.release();
    return static_cast<TE_HTML*>(slot);
}

}  // namespace html_test
