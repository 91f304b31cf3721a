/*
 * Turns RTF into bytes in the owner's output, converts them to UTF-8 and delivers them. Detect
 * moves the owner to the opening brace, Parse opens the byte source there, and Run reads it byte
 * by byte, leaving what follows a backslash to ReadControl. Opening a group saves the format on a
 * stack and closing it restores the format; the same depth counter decides when a skipped group
 * ends. The style sheet, read on the way, supplies the style numbers by which later paragraphs are
 * known as headings.
 */
#include "RtfExtractor.h"

#include <cstring>
#include <strings.h>

#include "DIdavo/vex_log.h"
#include "pcommon/convert.h"

namespace {

// Gives -1 for the end of input as well, so callers can pass NextByte() straight in and check the
// digits afterwards.
int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsLetter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Formatting bits of a group.
constexpr uint8_t kBold = 0x02, kItalic = 0x04, kUnderline = 0x08, kHidden = 0x10;

}  // namespace

TE_RTF::TE_RTF(const VEXAllocator* allocator, TExtractor* owner) : TExtractorProc(allocator, owner) {
    std::memset(style_numbers_, 0, sizeof style_numbers_);
}

bool TE_RTF::Detect() {
    if (owner_ == nullptr || !owner_->HasBuffer()) {
        return false;
    }
    // The search window is the first 1024 bytes of the buffer, counted from its beginning and not
    // from the current position.
    const uint8_t* limit = owner_->BufferBegin() + 1024;
    if (limit > owner_->BufferEnd()) {
        limit = owner_->BufferEnd();
    }
    for (const uint8_t* p = owner_->Position(); p + 5 <= limit; ++p) {
        if (*p == '{' && std::memcmp(p, "{\\rtf", 5) == 0) {
            // Bytes before the brace are consumed here, so Parse starts at the document itself.
            owner_->Consume(p);
            return true;
        }
    }
    return false;
}

// Raw line ends carry no meaning in RTF, where breaks come from control words, so they are passed
// over.
int TE_RTF::NextByte() {
    int c;
    do {
        c = source_->Get();
    } while (c == '\r' || c == '\n');
    return c;
}

void TE_RTF::Output(char byte) {
    if (!skipping_) {
        owner_->Output().AppendByte(byte);
    }
}

void TE_RTF::OpenGroup() {
    if (depth_ < kMaxRtfGroupDepth) {
        // The slot keeps the format in force outside the group; the closing brace takes it back
        // from the same index.
        stack_[depth_] = format_;
        ++depth_;
    }
}

void TE_RTF::StartSkip() {
    skipping_ = true;
    // This is the depth that remains once the current group has closed. In a group at depth 3 the
    // level is 2, and Run resumes output when a closing brace brings depth_ down to 2.
    skip_level_ = static_cast<int16_t>(depth_ - 1);
}

void TE_RTF::ReadWord(int first, char* word, char* parameter, bool* too_long) {
    // A line end ends a control word like a blank does (writers break lines after control
    // words); skipping it there would glue the next text to the word and lose it.
    auto next = [this]() {
        const int c = source_->Get();
        return c == '\r' || c == '\n' ? ' ' : c;
    };
    int n = 0;
    int c = first;
    *too_long = false;
    while (IsLetter(c)) {
        // Letters beyond the room are still read, so the source ends up behind the whole word; the
        // caller then ignores the word instead of matching a cut one.
        if (n < kRtfWordRoom - 2) {
            word[n++] = static_cast<char>(c);
        } else {
            *too_long = true;
        }
        c = next();
    }
    word[n] = 0;
    int m = 0;
    if (c == '-') {
        parameter[m++] = '-';
        c = next();
    }
    while (c >= '0' && c <= '9') {
        if (m < kRtfWordRoom - 1) {
            parameter[m++] = static_cast<char>(c);
        }
        c = next();
    }
    parameter[m] = 0;
    // A blank belongs to the control word and is swallowed, while another byte starts what follows
    // and goes back. In \s1\b the parameter is "1" and the second backslash is pushed back for the
    // caller.
    if (c != ' ' && c >= 0) {
        source_->Unget(c);
    }
}

int TE_RTF::ReadControl() {
    const int c = NextByte();
    if (c < 0) {
        return -1;
    }
    if (c == '\'') {
        const int h = HexValue(NextByte());
        const int l = HexValue(NextByte());
        // Two hex digits give one byte: e0 is 14 * 16 + 0 = 224. A bad digit yields nothing,
        // though both bytes are already used up.
        return h >= 0 && l >= 0 ? h * 16 + l : -1;
    }
    if (c == '*') {
        // A skip begun by an enclosing group keeps its own level. Replacing it with this deeper
        // one would resume output at the inner closing brace, still inside the outer skipped
        // group.
        if (!(skipping_ && skip_level_ < depth_ - 1)) {
            StartSkip();
        }
        return -1;
    }
    if (c == '\\' || c == '{' || c == '}') {
        return c;
    }
    if (IsLetter(c)) {
        char word[kRtfWordRoom];
        char parameter[kRtfWordRoom];
        bool too_long;
        ReadWord(c, word, parameter, &too_long);
        if (!too_long) {
            OnControlWord(word, parameter);
        }
    }
    // A control word has already written its own output, so the caller gets no literal.
    return -1;
}

void TE_RTF::OnControlWord(const char* word, const char* parameter) {
    // Words in a skipped group must not change headings, format or skip level.
    if (skipping_) {
        return;
    }
    auto is = [word](const char* name) { return std::strcmp(word, name) == 0; };
    if (is("fonttbl") || is("colortbl") || is("info") || is("pict")) {
        StartSkip();
    } else if (is("stylesheet")) {
        // The skip starts before the reading because ReadStyleSheet pushes the group's closing
        // brace back; Run then meets that brace and ends the skip.
        StartSkip();
        ReadStyleSheet();
    } else if (is("s")) {
        // The first matching style opens the heading and puts a line end before it; heading_ then
        // stays set until par, so a repeated style word adds no second break. With the default
        // numbers, parameter 255 means level 1 and 250 level 6.
        if (heading_ == 0) {
            for (int level = 1; level <= 6; ++level) {
                if (std::strcmp(parameter, style_numbers_[level]) == 0) {
                    heading_ = level;
                    Output('\n');
                    break;
                }
            }
        }
    } else if (is("b") || is("i") || is("ul") || is("ulw") || is("uld") || is("uldb") || is("v")) {
        if (is("v")) {
            format_ |= kHidden;
        } else if (heading_ == 0) {
            format_ |= is("b") ? kBold : is("i") ? kItalic : kUnderline;
        }
    } else if (is("plain")) {
        format_ = 0;
    } else if (is("par")) {
        heading_ = 0;
        Output('\n');
    } else if (is("tab") || is("cell")) {
        Output('\t');
    } else if (is("bullet")) {
        Output(static_cast<char>(0xB7));
    } else if (is("row") || is("line")) {
        Output('\n');
    } else if (is("endash") || is("emdash")) {
        Output('-');
    }
}

// Collects the number and name of each style group and stores the number when the name is "heading
// 1" to "heading 6" in any letter case. For {\s3 heading 1;} the number "3" lands in
// style_numbers_[1]. A later style of the same name replaces an earlier one.
void TE_RTF::ReadStyleSheet() {
    static const char* const kDefaults[7] = {"", "255", "254", "253", "252", "251", "250"};
    for (int level = 0; level < 7; ++level) {
        std::strcpy(style_numbers_[level], kDefaults[level]);
    }
    const int16_t base = depth_;
    char name[kRtfWordRoom] = {};
    int name_length = 0;
    char number[kRtfWordRoom] = {};
    auto add = [&](int c) {
        if (name_length < kRtfWordRoom - 1) {
            name[name_length++] = static_cast<char>(c);
            name[name_length] = 0;
        }
    };
    for (;;) {
        const int c = NextByte();
        if (c < 0) {
            return;
        }
        if (c == '{') {
            OpenGroup();
            name_length = 0;
            name[0] = 0;
        } else if (c == '}') {
            // At the base depth the brace closes the style sheet itself. It goes back so that Run
            // does the closing and restores depth, format and output together.
            if (depth_ <= base) {
                source_->Unget(c);
                return;
            }
            // Style entries sit one level below the sheet, so braces nested deeper do not finish
            // an entry. The semicolon that ends a style name is cut before the comparison.
            if (depth_ == base + 1 && number[0] != 0) {
                if (name_length > 0 && name[name_length - 1] == ';') {
                    name[--name_length] = 0;
                }
                for (int level = 1; level <= 6; ++level) {
                    char heading[16];
                    std::snprintf(heading, sizeof heading, "heading %d", level);
                    if (strcasecmp(name, heading) == 0) {
                        std::strcpy(style_numbers_[level], number);
                    }
                }
                number[0] = 0;
            }
            --depth_;
            format_ = stack_[depth_];
        } else if (c == '\\') {
            const int next = NextByte();
            if (next < 0) {
                return;
            }
            if (next == '\'') {
                const int h = HexValue(NextByte());
                const int l = HexValue(NextByte());
                if (h >= 0 && l >= 0) {
                    add(h * 16 + l);
                }
            } else if (next == '\\' || next == '{' || next == '}') {
                add(next);
            } else if (IsLetter(next)) {
                char word[kRtfWordRoom];
                char parameter[kRtfWordRoom];
                bool too_long;
                ReadWord(next, word, parameter, &too_long);
                // Text gathered before a control word is not the name. Starting again each time
                // leaves just what follows the last word of the entry.
                name_length = 0;
                name[0] = 0;
                if (!too_long && std::strcmp(word, "s") == 0) {
                    std::strcpy(number, parameter);
                }
            }
        } else {
            add(c);
        }
    }
}

void TE_RTF::Run() {
    depth_ = 0;
    skip_level_ = -1;
    skipping_ = false;
    heading_ = 0;
    format_ = 0;
    // Defaults are set here too, for documents that have no style sheet.
    for (int level = 0; level < 7; ++level) {
        static const char* const kDefaults[7] = {"", "255", "254", "253", "252", "251", "250"};
        std::strcpy(style_numbers_[level], kDefaults[level]);
    }
    for (;;) {
        const int c = NextByte();
        if (c < 0) {
            return;
        }
        if (c == '{') {
            OpenGroup();
        } else if (c == '}') {
            // An unmatched closing brace is ignored; counting it would make depth_ negative and
            // index stack_ before its start.
            if (depth_ == 0) {
                continue;
            }
            --depth_;
            format_ = stack_[depth_];
            if (depth_ == skip_level_) {
                skipping_ = false;
                skip_level_ = -1;
            }
        } else if (c == '\\') {
            const int literal = ReadControl();
            if (literal >= 0) {
                Output(static_cast<char>(literal));
            }
        } else {
            Output(static_cast<char>(c));
        }
    }
}

int16_t TE_RTF::Parse() {
    if (owner_ == nullptr || !owner_->HasBuffer()) {
        return TE_NO_OWNER;
    }
    if (owner_->GetResult() == TE_END_OF_DOCUMENT || owner_->GetResult() == TE_STOP) {
        return owner_->GetResult();
    }
    if (owner_->GetRemaining() == 0) {
        return 0;
    }
    // A source with bytes left is read on from where it stands.
    if (source_->Exhausted()) {
        source_->Open(owner_->Position(), owner_->GetRemaining(), owner_->GetRemaining());
    }
    owner_->Output().SetLength(0, 10240);
    Run();
    ExtractorText& text = owner_->Output();
    TEString<char> converted(allocator_);
    const dynamic_context_t* context = owner_->GetContext();
    if (text.Length() > 0) {
        // The second conversion, from windows-1251, runs only if the first fails. If both fail,
        // the bytes are delivered as they were collected.
        if (cp_convert(context, text.Data(), text.Length(), CP_NONE, &converted, CP_UTF8, true) ||
            cp_convert(context, text.Data(), text.Length(), CP_WINDOWS_1251, &converted, CP_UTF8, true)) {
            if (text.Assign(converted.Data() != nullptr ? converted.Data() : "", converted.Length()) != VEX_OK) {
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            }
        }
    }
    DeliverText();
    owner_->Consume(owner_->BufferEnd());
    return owner_->GetResult();
}
