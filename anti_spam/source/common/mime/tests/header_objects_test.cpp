/*
 * Checks the code tables, the header tokenizer and the parsed forms of the content type,
 * disposition and transfer encoding fields. Many tests call Parse repeatedly on one object,
 * because what a later field replaces and what it leaves standing is part of the behavior under
 * test. Parameter values are read through one function that also renders the charset words of the
 * value as text. Allocations are counted where objects must give everything back.
 */
#include <gtest/gtest.h>

#include <string>

#include "header_tokenizer.h"
#include "mime_codes.h"
#include "parametrized_field.h"
#include "testing/engine/counting_allocator.h"

namespace {

std::string Param(const ParametrizedField& f, const char* name, std::string* charsets = nullptr) {
    int32_t length = 0;
    DecWordsIterator it;
    const char* v = f.GetParam(&length, name, &it);
    if (!v) return "<none>";
    if (charsets) {
        int32_t wlen;
        const char* cs;
        charsets->clear();
        for (int off = it.First(&wlen, &cs); off >= 0; off = it.Next(&wlen, &cs))
            *charsets += std::string(cs) + "@" + std::to_string(off) + "+" + std::to_string(wlen) + ";";
    }
    return std::string(v, length);
}

TEST(CodeTables, LookupsAndReverseLookups) {
    EXPECT_EQ(LookupMimeTypeCode("MultiPart"), 3);
    // An unknown name gives 1, while an empty or null one gives 0. The reverse lookups keep the
    // difference: 0 has an empty name, and 1 has none.
    EXPECT_EQ(LookupMimeTypeCode("text2"), 1);
    EXPECT_EQ(LookupMimeTypeCode(""), 0);
    EXPECT_EQ(LookupMimeTypeCode(nullptr), 0);
    EXPECT_EQ(LookupMimeSubtypeCode("PJPEG"), 20);
    EXPECT_EQ(LookupMimeSubtypeCode("vnd.ms-powerpoint"), 19);
    EXPECT_EQ(LookupDispositionCode("Inline"), 2);
    EXPECT_EQ(LookupTransferEncodingCode("x-uuencode"), 7);
    // Several names can share one code, so a round trip need not return the name it started with:
    // "PJPEG" maps to 20, and 20 maps back to "jpeg".
    EXPECT_STREQ(MimeSubtypeName(20), "jpeg");
    EXPECT_STREQ(TransferEncodingName(7), "uue");
    EXPECT_STREQ(MimeTypeName(0), "");
    EXPECT_EQ(MimeTypeName(1), nullptr);
    EXPECT_EQ(DispositionName(9), nullptr);
}

TEST(HeaderTokenizer, TokenKindsAndCopies) {
    // The inner parentheses nest, so "(b (c))" is a single comment token. The length of -1 makes
    // the tokenizer take the terminated string.
    const char* text = " a(b (c)) \"q\\\"s\" [1.2] ;x";
    HeaderTokenizer t(16, text, -1);
    const int kinds[] = {HeaderTokenizer::ATOM,   HeaderTokenizer::COMMENT, HeaderTokenizer::QUOTED,
                         HeaderTokenizer::DOMAIN_LITERAL, HeaderTokenizer::SPECIAL, HeaderTokenizer::ATOM,
                         HeaderTokenizer::END};
    for (int k : kinds) EXPECT_EQ(t.Next(), k);
    HeaderTokenizer copy(16, text, -1);
    char buffer[64];
    // Copying drops the comment, the enclosing quotes and brackets and the backslash. It puts a
    // blank between neighboring words but none around the ";", although the input has one before
    // it.
    EXPECT_EQ(std::string(buffer, copy.CopyTokens(buffer, sizeof buffer, false)), "a q\"s 1.2;x");
    HeaderTokenizer cut(16, text, -1);
    // A buffer of four bytes takes three characters and the terminator; the returned count is that
    // of the shortened text.
    EXPECT_EQ(cut.CopyTokens(buffer, 4, false), 3);
    EXPECT_STREQ(buffer, "a q");
    // An unterminated comment is an atom beginning with its parenthesis.
    HeaderTokenizer open(1, "(abc def", -1);
    EXPECT_EQ(open.Next(), HeaderTokenizer::ATOM);
    EXPECT_EQ(open.Length(), 4);
    HeaderTokenizer open16(16, "x (abc", -1);
    open16.Next();
    EXPECT_EQ(open16.Next(), HeaderTokenizer::ATOM);
    EXPECT_EQ(open16.Length(), 4);
    HeaderTokenizer number(16, "-42 x", -1);
    // ToNumber reads the current token, so Next must come first. The minus sign belongs to the
    // token.
    number.Next();
    int64_t v = 0;
    EXPECT_TRUE(number.ToNumber(&v));
    EXPECT_EQ(v, -42);
}

TEST(ContentType, TypeSubtypeAndQuotedParameters) {
    vextest::CountingAllocator alloc;
    {
        // The inner scope destroys the objects before the live blocks are counted below.
        MimeContentType ct(alloc);
        ct.Parse("TEXT/Plain; CharSet=\"utf-8\"");
        EXPECT_EQ(ct.Code(), 2);
        EXPECT_EQ(ct.SubtypeCode(), 2);
        EXPECT_STREQ(ct.GetText(), "TEXT/Plain");
        int32_t length = 0;
        const char* cs = ct.GetCharset(&length);
        ASSERT_NE(cs, nullptr);
        EXPECT_EQ(std::string(cs, length), "utf-8");

        // The three parameters are boundary, x and y. The comment, the empty slot in ";;", the
        // stray "junk", the nameless "=z" and the bare "w" add nothing, and the charset of the
        // field parsed before is gone.
        ct.Parse("multipart/mixed; boundary=\"a b\" (note); x=1;;y = \"2\" junk; =z; w");
        EXPECT_TRUE(ct.IsComposite());
        EXPECT_EQ(Param(ct, "boundary"), "a b");
        EXPECT_EQ(Param(ct, "x"), "1");
        EXPECT_EQ(Param(ct, "y"), "2");
        EXPECT_EQ(ct.Params().Count(), 3);

        // Needs a new object: the earlier one would keep "mixed" as its subtype when the field
        // names none.
        MimeContentType fresh(alloc);
        fresh.Parse("image");
        EXPECT_EQ(fresh.SubtypeCode(), 0);
        EXPECT_STREQ(fresh.GetText(), "image");
        ct.Parse("application/x-foo");
        EXPECT_EQ(ct.SubtypeCode(), 1);
        EXPECT_STREQ(ct.SubtypeText(), "x-foo");

        // A later field without a subtype keeps the earlier subtype.
        ct.Parse("text/html");
        ct.Parse("multipart; boundary=b");
        EXPECT_EQ(ct.Code(), 3);
        EXPECT_STREQ(ct.SubtypeText(), "html");
        EXPECT_EQ(Param(ct, "boundary"), "b");

        // Null clears type and text, unlike a field that merely lacks a subtype.
        ct.Parse(nullptr);
        EXPECT_EQ(ct.Code(), 0);
        EXPECT_STREQ(ct.GetText(), "");

        const std::string long_type(300, 't');
        ct.Parse((long_type + "/" + long_type).c_str());
        // Each half is cut to 254 characters, so the joined text has 254 + 1 + 254 = 509.
        EXPECT_EQ(std::string(ct.TypeText()).size(), 254u);
        EXPECT_EQ(std::string(ct.GetText()).size(), 509u);
    }
    EXPECT_EQ(alloc.live_blocks(), 0u) << alloc.LeakReport();
}

TEST(ContentType, Rfc2231SectionsAndCharsets) {
    vextest::CountingAllocator alloc;
    MimeContentType ct(alloc);
    std::string words;
    // Three sections form one parameter. The single charset word covers all 37 bytes, including
    // section 2, which is plain quoted text.
    ct.Parse("application/x-stuff; title*0*=us-ascii'en'This%20is%20even%20more%20; "
             "title*1*=%2A%2A%2Afun%2A%2A%2A%20; title*2=\"isn't it!\"");
    EXPECT_TRUE(ct.UsesRfc2231());
    EXPECT_EQ(ct.Params().Count(), 1);
    EXPECT_EQ(Param(ct, "title", &words), "This is even more ***fun*** isn't it!");
    EXPECT_EQ(words, "us-ascii@0+37;");

    // Sections are joined by number, not by position, so "c" comes last. The raw value keeps
    // charset prefix and escapes. The unnumbered title stays a separate entry at index 1, and a
    // lookup by name finds the joined one.
    ct.Parse("text/plain; title*1=c; title*0*=us-ascii'en'a%20b; title=plain");
    EXPECT_STREQ(ct.GetParamRawAt(nullptr, 0), "title");
    EXPECT_STREQ(ct.GetParamRaw("title"), "us-ascii'en'a%20bc");
    EXPECT_EQ(Param(ct, "title", &words), "a bc");
    EXPECT_EQ(words, "us-ascii@0+4;");
    const char* raw = nullptr;
    EXPECT_STREQ(ct.GetParamRawAt(&raw, 1), "title");
    EXPECT_STREQ(raw, "plain");

    // With both quotes present but no charset between them, there is still a word, and its charset
    // name is empty.
    ct.Parse("text/plain; name*=''%41");
    EXPECT_EQ(Param(ct, "name", &words), "A");
    EXPECT_EQ(words, "@0+1;");

    // Without the quotes there is no word at all. The escape cut short at the end stays as "%4".
    ct.Parse("text/plain; name*=%41%4");
    EXPECT_EQ(Param(ct, "name", &words), "A%4");
    EXPECT_EQ(words, "");

    ct.Parse("text/plain; name=\"=?utf-8?Q?caf=C3=A9?=.txt\"");
    EXPECT_FALSE(ct.UsesRfc2231());
    EXPECT_EQ(Param(ct, "name", &words), "caf\xC3\xA9.txt");
    // The word has five bytes because the accented letter takes two; ".txt" lies outside it.
    EXPECT_EQ(words, "utf-8@0+5;");

    // An empty extended value is an empty decoded value.
    ct.Parse("text/plain; name*=\"\"; x*0=");
    EXPECT_EQ(Param(ct, "name", &words), "");
    EXPECT_EQ(Param(ct, "x"), "");

    // Huge section numbers size nothing.
    ct.Parse("text/plain; n*99999999999999=b; n*0=a");
    // The number exceeds 32 bits and still sorts behind section 0.
    EXPECT_EQ(Param(ct, "n"), "ab");

    DecodedValueStore store(alloc);
    ct.Parse("text/plain; title*0*=cs''%41; x=1");
    const int block = BuildDecodedParameterValue(ct, store);
    const char* text;
    int32_t length;
    const int32_t* list;
    ASSERT_TRUE(store.Get(block - 1, &text, &length, &list));
    EXPECT_EQ(std::string(text, length), "text/plain; title=A; x=1");
    DecWordsIterator it;
    it.Attach(list);
    int32_t wlen;
    const char* cs;
    // The decoded "A" begins at 18: ten characters of type and subtype, two for "; " and six for
    // "title=".
    EXPECT_EQ(it.First(&wlen, &cs), 18);
    EXPECT_STREQ(cs, "cs");
}

TEST(ContentDispositionAndCte, CodesAndTexts) {
    vextest::CountingAllocator alloc;
    MimeContentDisposition cd(alloc);
    cd.Parse("attachment; filename=\"a b.txt\"");
    EXPECT_EQ(cd.Code(), 3);
    EXPECT_STREQ(cd.GetText(), "attachment");
    EXPECT_EQ(Param(cd, "FILENAME"), "a b.txt");
    // An unknown disposition gets code 1 and its text is not kept, in contrast to an unknown
    // content subtype.
    cd.Parse("x-custom");
    EXPECT_EQ(cd.Code(), 1);
    EXPECT_STREQ(cd.GetText(), "");
    cd.Parse("inline");
    // Without a disposition before the ";" the earlier code stays, and the parameters behind it
    // are not taken over.
    cd.Parse("  ; filename=x");
    EXPECT_EQ(cd.Code(), 2);
    EXPECT_EQ(cd.Params().Count(), 0);

    MimeCte cte(alloc);
    // A comment, a leading blank or enclosing quotes do not disturb the lookup; an unlisted token
    // gives 1.
    const std::pair<const char*, int> cases[] = {
        {"Base64 (comment)", 6}, {"quoted-printable", 5}, {" 7bit", 2}, {"x-token", 1}, {"\"8bit\"", 3}};
    for (const auto& [value, code] : cases) {
        cte.Parse(value);
        EXPECT_EQ(cte.Code(), code) << value;
    }
    cte.Parse("base64");
    // A field with no token leaves the last encoding in force, whereas null resets it to 0.
    cte.Parse("(only a comment)");
    EXPECT_EQ(cte.Code(), 6);
    EXPECT_STREQ(cte.GetText(), "base64");
    cte.Parse(nullptr);
    EXPECT_EQ(cte.Code(), 0);
}

}  // namespace
