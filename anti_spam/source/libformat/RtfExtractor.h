#pragma once

// Rich Text Format: the plain text with paragraph, line and table breaks, and a line end around
// headings; font, colour and information groups, pictures and ignorable groups are left out.

#include "Extractor.h"
#include "SFILE.h"
#include "format_limits.h"

class TE_RTF : public TExtractorProc {
public:
    TE_RTF(const VEXAllocator* allocator, TExtractor* owner);

    int64_t GetFormat() override { return 8; }
    bool Detect() override;
    int16_t Parse() override;

private:
    void Run();
    int NextByte();
    // 0..255 for a literal byte, -1 for none.
    int ReadControl();
    void ReadWord(int first, char* word, char* parameter, bool* too_long);
    void OnControlWord(const char* word, const char* parameter);
    void ReadStyleSheet();
    void Output(char byte);
    void OpenGroup();
    void StartSkip();

    SFILE file_;
    SFILE* source_ = &file_;
    char style_numbers_[7][kRtfWordRoom];
    uint8_t stack_[kMaxRtfGroupDepth];
    uint8_t format_ = 0;
    int heading_ = 0;
    int16_t depth_ = 0;
    int16_t skip_level_ = -1;
    bool skipping_ = false;
};
