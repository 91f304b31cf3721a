/*
 * Checks the document compiler from end to end: documents are built into database files, the files
 * are opened again and printed as text lines, and those lines are compared with expected ones. The
 * fixture holds the allocator, owner and report that the build helpers and Describe share, and its
 * destructor counts the blocks still allocated. Builds from files and builds from memory are
 * tested apart because only the first may follow references to other files. Refusals are checked
 * through the return code and through the module, detail, line and file in the report.
 */
#include <gtest/gtest.h>

#include <expat.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "CFDoc.h"
#include "CFDocTarget.h"
#include "CFLibraryInterface.h"
#include "FilterDatabase.h"
#include "fstorage.h"
#include "terms/TermsBase.h"
#include "testing/engine/context_builder.h"
#include "testing/engine/counting_allocator.h"
#include "testing/lemmatiser/test_lemmatiser.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"
#include "transcode_object.h"

namespace {

namespace fs = std::filesystem;

std::string Doc(const std::string& body, const std::string& declaration = "") {
    return declaration + "<CFDoc xmlns=\"" + kCFDocNamespace + "\">" + body + "</CFDoc>";
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    // Room for two digits and the NUL that snprintf writes after them.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// Gives each test its own context, report and temporary directory, so the tests do not depend on
// their order. BuildFiles and BuildInStorage both leave a file, and Describe opens it again by
// path, so what gets compared has been through the stored form.
class CFDocTest : public ::testing::Test {
protected:
    CFDocTest() : codepages_(vex_default_allocator(), nullptr), builder_(allocator_) {
        // The static_cast selects the transcode_interface base first; reinterpret_cast alone would
        // keep the object's address without adjusting it to that base.
        builder_.Interface(
            805020000, reinterpret_cast<PluginInterface*>(static_cast<transcode_interface*>(&codepages_)));
        owner_ = FilterDbOwner{builder_.get(), vextest::TestLemmatiser::Environment(&lemmatiser_)};
    }
    // This runs before the members are destroyed, so a test must have closed its databases and
    // storages by the end of its body. A block left behind fails the test even if its other checks
    // passed.
    ~CFDocTest() override { EXPECT_EQ(allocator_.live_blocks(), 0u); }

    int BuildFiles(const fs::path& out, std::vector<CFDocFileSource> sources, uint32_t flags = 0) {
        const CFDocBuildOptions options{flags, 0.0};
        // The report keeps the first code written into it, so without this reset a second build in
        // the same test would show the status of the first.
        report_ = CFDocReport{};
        return BuildDatabaseFromFiles(allocator_, &owner_, out.c_str(), &options, &report_, nullptr,
                                      sources.data(), sources.size());
    }
    // Builds the documents held in memory into a storage file at out.
    int BuildInStorage(const fs::path& out, const std::vector<std::string>& documents, uint32_t flags = 0) {
        // The sources only point at the bytes of documents, which the caller keeps alive until the
        // build returns.
        std::vector<CFDocBufferSource> sources;
        for (const std::string& d : documents)
            sources.push_back({d.data(), d.size(), CFDOC_SOURCE_DOCUMENT, "doc"});
        fstorage* storage = fstorage_create(allocator_);
        // O_TRUNC empties the file on each connect, so a test may loop over many documents with
        // one path and no case sees the output of the one before.
        EXPECT_EQ(fstorage_connect(storage, out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr), 0);
        const CFDocBuildOptions options{flags, 0.0};
        report_ = CFDocReport{};
        const int code = BuildDatabaseInStorage(allocator_, &owner_, storage, &options, &report_,
                                                sources.data(), sources.size());
        // The storage is closed and destroyed whatever the build returned, so failing cases also
        // pass the block count, and Describe can open the file afterwards.
        fstorage_close(storage);
        fstorage_destroy(storage);
        return code;
    }

    // Categories (path, flags, limits, term defaults), terms and sample signatures of a database.
    std::vector<std::string> Describe(const fs::path& path) {
        std::vector<std::string> lines;
        FilterDatabase* db = filterdb_open_shared(allocator_, &owner_, path.c_str());
        // A database that cannot be opened gives one line of its own, which then appears in the
        // message of the failed comparison.
        if (db == nullptr)
            return {"cannot open"};
        struct Walk {
            CatalogueCategory* c;
            std::string prefix;
        };
        // A stack instead of recursion. The last category pushed comes out first, so siblings
        // appear in reverse and children come before the siblings still waiting. The order depends
        // only on the catalogue, so two equal databases give equal vectors.
        std::vector<Walk> todo;
        for (CatalogueCategory* c = cf_catalogue_first(db->catalogue); c != nullptr;
             c = cf_category_next(c)) {
            todo.push_back({c, ""});
        }
        while (!todo.empty()) {
            Walk w = todo.back();
            todo.pop_back();
            const CategoryInfo* i = cf_category_info(w.c);
            const std::string path = w.prefix + cf_category_name(w.c);
            char line[256];
            // snprintf cuts the line at 255 characters, so a very long path or title is shortened.
            // The defaults are printed as raw bytes in memory order: language 1049, which is
            // 0x0419, shows up as 1904 and term flags 1f30 as 301f.
            snprintf(line, sizeof line, "category %s id=%u flags=%02x rel=%u diff=%u defaults=%s title=%s",
                     path.c_str(), cf_category_id(w.c), i->flags, i->rellimit, i->difflimit,
                     Hex(reinterpret_cast<const uint8_t*>(&i->termDefaults), 8).c_str(),
                     cf_category_text(w.c) != nullptr ? cf_category_text(w.c) : "-");
            lines.push_back(line);
            for (CatalogueCategory* c = cf_category_first_child(w.c); c != nullptr; c = cf_category_next(c)) {
                todo.push_back({c, path + "/"});
            }
        }
        // The lambda captures nothing so that it can serve as a plain function pointer; the vector
        // reaches it through context. Only the numbers go through the 64-byte buffer. The text is
        // appended as a string, so its length does not matter.
        auto collect = [](const TermAttributes* a, const char* text, void* context) {
            char line[64];
            snprintf(line, sizeof line, "term %u %04x %u %02x %u ", a->category, a->flags, a->language,
                     a->presence, a->weight);
            static_cast<std::vector<std::string>*>(context)->push_back(line + std::string(text));
            return 0;
        };
        zel_terms_base_enum(db->terms, collect, &lines, 0);
        for (uint64_t n = 0; n < db->sigdb->sampleCount; ++n) {
            const SampleRecord r = sigdb_sample(db->sigdb, n);
            char line[160];
            // The norm is rounded to six decimals, so differences below that do not make two
            // databases unequal. The casts make the 64-bit values match %llu on platforms where
            // uint64_t is another type.
            snprintf(line, sizeof line, "sample %llu words=%llu distinct=%llu norm=%.6f lang=%u key=%s",
                     static_cast<unsigned long long>(r.categoryId),
                     static_cast<unsigned long long>(r.wordCount),
                     static_cast<unsigned long long>(r.distinctCount), r.norm, r.primaryLanguage,
                     Hex(r.key, 16).c_str());
            lines.push_back(line);
        }
        // Each line is already a copy, so nothing returned refers to the closed database.
        filterdb_close(db);
        return lines;
    }

    // Matches a part anywhere in a line, so an expected part must hold enough to be unique.
    // "category Hidden id=3" cannot match the line of Hidden/Below, because a slash follows the
    // name there.
    static bool Has(const std::vector<std::string>& lines, const std::string& part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != std::string::npos; });
    }

    // Declared first, so it is built before builder_ takes it and destroyed after the other
    // members.
    vextest::CountingAllocator allocator_;
    TranscodeInterface codepages_;
    vextest::ContextBuilder builder_;
    vextest::TestLemmatiser lemmatiser_;
    FilterDbOwner owner_;
    CFDocReport report_{};
    vextest::TempDir dir_;
};

TEST_F(CFDocTest, FixtureSetBuildsFromFiles) {
    const fs::path out = dir_ / "fixture.db";
    ASSERT_EQ(BuildFiles(out, {{vextest::FixturePath("main.xml").c_str(), CFDOC_SOURCE_DOCUMENT}}), 0)
        << report_.status.detail << " line " << report_.status.line << " " << report_.status.file;
    const std::vector<std::string> d = Describe(out);
    // Below is hidden because its parent is, whatever its own attribute says; rellimit and
    // difflimit were given (bits 2, 3), swallow defaults to set (bit 4).
    EXPECT_TRUE(Has(d, "category Spam id=1 flags=1c rel=40 diff=90")) << ::testing::PrintToString(d);
    // 0x20 alone means that swallow was given and is off. Neither limit bit is set, so 40 and 95
    // were not given on this category itself.
    EXPECT_TRUE(Has(d, "category Spam/Pharma id=2 flags=20 rel=40 diff=95"));
    // 0x13 is hidden (01), hidden given (02) and swallow (10). Below has 0x11, without the given
    // bit.
    EXPECT_TRUE(Has(d, "category Hidden id=3 flags=13"));
    EXPECT_TRUE(Has(d, "category Hidden/Below id=4 flags=11"));
    // 0x14 is a given rellimit (04) plus swallow (10); the difflimit bit 08 is off, and the limit
    // reads 95.
    EXPECT_TRUE(Has(d, "category Phishing id=5 flags=14 rel=60 diff=95"));
    // Weight 0x20 with strict; the host term keeps only its name and is searched in URLs; the
    // inactive term is left out; the windows-1251 file's lines keep their own bytes.
    EXPECT_TRUE(Has(d, "term 1 1f30 1033 42 32 cheap pills"));
    EXPECT_TRUE(Has(d, "term 1 0430 1033 10 10 bad . example"));
    EXPECT_FALSE(Has(d, "inactive"));
    EXPECT_TRUE(
        Has(d, "term 1 0f30 1049 01 10 \xe4\xe5\xf8\xe5\xe2\xfb\xe5 \xf2\xe0\xe1\xeb\xe5\xf2\xea\xe8"));
    EXPECT_TRUE(Has(d, "term 1 0f30 1049 01 10 \xf1\xea\xe8\xe4\xea\xe0"));
    EXPECT_TRUE(Has(d, "term 2 0232 1049 30 50 pharmacy"));
    EXPECT_TRUE(Has(d, "term 4 0130 1049 10 10 secret offer"));
    EXPECT_TRUE(Has(d, "term 5 0f30 1033 00 30 verify your account"));
    // Two inline samples (one in base64), the two text files of the pattern and a sample
    // document of its own.
    EXPECT_EQ(
        std::count_if(d.begin(), d.end(), [](const std::string& l) { return l.rfind("sample 1 ", 0) == 0; }),
        5);
    EXPECT_TRUE(Has(d, "key=00112233445566778899aabbccddeeff"));
}

// Goes round twice: build, export, build from the export, export again. Equal Describe lines show
// that ids, flags, terms and sample figures survive, and equal export files also cover what the
// export writes but Describe does not print.
TEST_F(CFDocTest, ExportReadsBackAsTheSameDatabase) {
    const fs::path first = dir_ / "first.db";
    // Texts stay UTF-8: the test processor does not keep its mode in the base, so the export
    // declares what the processor was last made with.
    const uint32_t flags = CFDOC_BUILD_KEEP_UTF8 | CFDOC_BUILD_STORE_TEXTS;
    ASSERT_EQ(BuildFiles(first, {{vextest::FixturePath("main.xml").c_str(), CFDOC_SOURCE_DOCUMENT}}, flags),
              0);
    {
        // Stored sample texts: as given, and base64 decoded after their leading blanks.
        FilterDatabase* db = filterdb_open_shared(allocator_, &owner_, first.c_str());
        ASSERT_NE(db, nullptr);
        const char* text = nullptr;
        // Samples are looked up by a number that starts at 0. The test does not free text, so it
        // is read before the database is closed.
        ASSERT_EQ(samples_db_lookup(db->samples, 0, &text), 0);
        EXPECT_STREQ(text, "Cheap pills delivered to your door at the best price, order today");
        ASSERT_EQ(samples_db_lookup(db->samples, 1, &text), 0);
        EXPECT_STREQ(text,
                     "Claim your lottery prize money today, send your bank details to the claims office");
        filterdb_close(db);
    }
    const fs::path exported = dir_ / "first.xml";
    ASSERT_EQ(CFDocExport(allocator_, &owner_, first.c_str(), 1, exported.c_str()), 0);
    // xmllint checks here only that the export is well-formed, as no schema is given. It must be
    // installed: the shell returns a nonzero status for an unknown command, and the test then
    // fails.
    const std::string xmllint = "xmllint --noout " + exported.string() + " 2>&1";
    EXPECT_EQ(std::system(xmllint.c_str()), 0) << vextest::ReadFile(exported);

    const fs::path second = dir_ / "second.db";
    ASSERT_EQ(BuildFiles(second, {{exported.c_str(), CFDOC_SOURCE_DOCUMENT}}, flags), 0)
        << report_.status.detail << " line " << report_.status.line;
    EXPECT_EQ(Describe(second), Describe(first));
    const fs::path again = dir_ / "second.xml";
    ASSERT_EQ(CFDocExport(allocator_, &owner_, second.c_str(), 1, again.c_str()), 0);
    EXPECT_EQ(vextest::ReadFile(again), vextest::ReadFile(exported));
}

// Each failure belongs to a different stage. A missing database cannot be opened and a missing
// directory cannot take the output file, while /dev/full opens normally and refuses the bytes with
// ENOSPC, so the error has to be noticed when writing or closing.
TEST_F(CFDocTest, ExportFailures) {
    const fs::path db = dir_ / "denied.db";
    ASSERT_EQ(BuildInStorage(db, {Doc("<Category ID='a'><Terms><Term text='x'/></Terms></Category>")}), 0);
    // A write the device refuses must not pass for a saved document.
    EXPECT_EQ(CFDocExport(allocator_, &owner_, db.c_str(), 0, "/dev/full"), CFDOC_CANNOT_SAVE);
    EXPECT_EQ(CFDocExport(allocator_, &owner_, (dir_ / "missing.db").c_str(), 0, (dir_ / "m.xml").c_str()),
              CFDOC_CANNOT_OPEN);
    EXPECT_EQ(CFDocExport(allocator_, &owner_, db.c_str(), 0, (dir_ / "no/such/dir.xml").c_str()),
              CFDOC_CANNOT_CREATE);

    const fs::path denied = dir_ / "denied2.db";
    // CFDocExport receives no build flags, so the denial has to be kept in the database file
    // itself.
    ASSERT_EQ(BuildInStorage(denied, {Doc("<Category ID='a'><Terms><Term text='x'/></Terms></Category>")},
                             CFDOC_BUILD_DENY_EXPORT),
              0);
    const fs::path out = dir_ / "denied.xml";
    EXPECT_EQ(CFDocExport(allocator_, &owner_, denied.c_str(), 0, out.c_str()), CFDOC_EXPORT_DENIED);
    // fs::file_size throws for a missing file, so this expects the output to exist and be empty:
    // nothing of the database was written before the denial.
    EXPECT_EQ(fs::file_size(out), 0u);
}

// Stored sample texts keep their line feeds, but no byte of theirs may end the document's markup.
TEST(CFDocExportText, SampleTextIsEscapedAndIndented) {
    char* buffer = nullptr;
    size_t size = 0;
    // open_memstream sets buffer and size reliably only after a flush or close, so the stream is
    // closed before they are read. The buffer then belongs to the test, which frees it.
    FILE* out = open_memstream(&buffer, &size);
    TextSink sink{out, 2};
    // The return value counts input bytes, not output: 15 go in, 33 come out after escaping and
    // indenting, and 15 is expected. Level 2 puts four blanks after the line feed, while the first
    // line gets none.
    const char text[] = "a<b && c>d\nnext";
    EXPECT_EQ(CFDocWriteIndentedText(&sink, text, sizeof text - 1), static_cast<int64_t>(sizeof text - 1));
    fclose(out);
    EXPECT_EQ(std::string(buffer, size), "a&lt;b &amp;&amp; c&gt;d\n    next");
    free(buffer);
}

struct ErrorCase {
    const char* name;
    std::string document;
    int32_t code;
    // Decides how detail is read: with 6 it is one of the reader's own negative numbers, with 7 an
    // expat XML_ERROR value.
    int32_t module;
    int32_t detail;
    uint32_t line;  // 0: not checked
};

// The details fall into groups: -1 wrong namespace, -2 unexpected element, -3 unknown attribute,
// -4 bad value, -5 ref beside ID, -6 missing ID, -7 repeated ID, -8 term without text. A new kind
// of refusal needs a row here.
TEST_F(CFDocTest, DocumentErrorTable) {
    const std::string ns = kCFDocNamespace;
    const ErrorCase cases[] = {
        {"root not CFDoc", "<Category xmlns='" + ns + "' ID='a'/>", 9, 6, -2, 1},
        {"root outside the namespace", "<CFDoc/>", 9, 6, -1, 1},
        {"element outside the namespace", Doc("\n<Category xmlns='urn:other' ID='a'/>"), 9, 6, -1, 2},
        {"ref with ID", Doc("<Category ref='x.xml' ID='a'/>"), 9, 6, -5, 0},
        {"difflimit 101", Doc("<Category ID='a' difflimit='101'/>"), 9, 6, -4, 0},
        {"weight 256", Doc("<Category ID='a'><Terms weight='256'/></Category>"), 9, 6, -4, 0},
        {"second Terms", Doc("<Category ID='a'><Terms/>\n\n<Terms/></Category>"), 9, 6, -2, 3},
        {"unknown attribute", Doc("<Category ID='a' colour='red'/>"), 9, 6, -3, 0},
        {"missing ID", Doc("<Category title='t'/>"), 9, 6, -6, 0},
        {"repeated ID", Doc("<Category ID='a'/><Category ID='a'/>"), 9, 6, -7, 0},
        {"term without text", Doc("<Category ID='a'><Terms><Term weight='3'/></Terms></Category>"), 9, 6, -8,
         0},
        {"hidden neither true nor false", Doc("<Category ID='a' hidden='yes'/>"), 9, 6, -4, 0},
        {"bad where", Doc("<Category ID='a'><Terms where='header'/></Category>"), 9, 6, -4, 0},
        {"bad samples language", Doc("<Category ID='a'><Samples lang='xx'/></Category>"), 9, 6, -4, 0},
        {"unknown declared encoding", "<?xml version='1.0' encoding='iso-8859-2'?>\n" + Doc(""), 9, 7,
         XML_ERROR_UNKNOWN_ENCODING, 1},
        {"not well-formed", Doc("<Category ID='a'>"), 9, 7, XML_ERROR_TAG_MISMATCH, 1},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT instead of ASSERT lets the remaining rows run after a failure, and the trace
        // above names the row.
        EXPECT_EQ(BuildInStorage(dir_ / "e.db", {c.document}), c.code);
        EXPECT_EQ(report_.status.code, c.code);
        EXPECT_EQ(report_.status.module, c.module);
        EXPECT_EQ(report_.status.detail, c.detail);
        if (c.line != 0) {
            EXPECT_EQ(report_.status.line, c.line);
        }
    }
}

TEST_F(CFDocTest, AcceptedValues) {
    // The declaration is needed: cf f0 e8 is not valid UTF-8, so an undeclared document with this
    // title would not parse. The values also probe the attribute readers: rellimit may be 1000
    // although difflimit stops short of 101, and a weight may be written in hexadecimal.
    const std::string cp1251 =
        "<?xml version='1.0' encoding='windows-1251'?>\n" +
        Doc("<Category ID='a' rellimit='1000' title='\xcf\xf0\xe8'>"
            "<Terms strict='true' suppl='true'><Term text='x' weight='0x10' lang='ru'/>"
            "<Term text='\xf1\xeb\xee\xe2\xee'/></Terms></Category>");
    ASSERT_EQ(BuildInStorage(dir_ / "ok.db", {cp1251}), 0) << report_.status.detail;
    const std::vector<std::string> d = Describe(dir_ / "ok.db");
    // suppl is ignored beside strict; the title and the term keep their windows-1251 bytes.
    EXPECT_TRUE(Has(d, "rel=1000 diff=95 defaults=0100301f1904020a title=\xcf\xf0\xe8"))
        << ::testing::PrintToString(d);
    // Weight 0x10 is 16, and strict adds 0x1000 to the flags: 1f30 here, against 0f30 for a term
    // without it.
    EXPECT_TRUE(Has(d, "term 1 1f30 1049 41 16 x"));
    EXPECT_TRUE(Has(d, "\xf1\xeb\xee\xe2\xee"));
    // An undeclared UTF-8 document parses.
    ASSERT_EQ(BuildInStorage(dir_ / "utf8.db",
                             {Doc("<Category ID='b'><Terms><Term text='ok'/></Terms></Category>")}),
              0);
}

// Documents held in memory come from downloads: they may not make the compiler read local files.
TEST_F(CFDocTest, DocumentsInMemoryNameNoFiles) {
    // These files exist, so a refusal below cannot come from a failed open. The cases cover each
    // way of naming a file: fname, fmask, a terms text, and ref on Category and on Samples.
    const std::string existing = vextest::FixturePath("samples/parcel.txt").string();
    const std::string terms = vextest::FixturePath("terms-1251.txt").string();
    const std::string category = vextest::FixturePath("ref-category.xml").string();
    const std::string cases[] = {
        Doc("<Category ID='a'><Samples><SampleFile type='text/plain' fname='" + existing +
            "'/></Samples></Category>"),
        Doc("<Category ID='a'><Samples><SampleFile type='text/plain' fmask='" +
            vextest::FixturePath("samples").string() + "/*'/></Samples></Category>"),
        Doc("<Category ID='a'><Terms><TermsText text='" + terms + "'/></Terms></Category>"),
        Doc("<Category ref='" + category + "'/>"),
        Doc("<Category ID='a'><Samples ref='" + category + "'/></Category>"),
    };
    // The fixture set itself, handed over as an update's document.
    const std::string fixture = vextest::ReadFile(vextest::FixturePath("main.xml"));
    // The expected detail is -4, the same as for a bad attribute value, since the attribute that
    // names the file is what gets refused.
    for (const std::string& document : {cases[0], cases[1], cases[2], cases[3], cases[4], fixture}) {
        SCOPED_TRACE(document);
        EXPECT_EQ(BuildInStorage(dir_ / "m.db", {document}), 9);
        EXPECT_EQ(report_.status.module, 6);
        EXPECT_EQ(report_.status.detail, -4);
    }
    // Nothing of the files reached a database built from a file naming them.
    FilterDatabaseConfig config;
    filterdb_config_default(&config);
    // The builds above show only the code. Reading straight into an open database lets the test
    // look inside after the refusal and count samples and terms.
    FilterDatabase* db = filterdb_create_file(allocator_, &owner_, &config, (dir_ / "direct.db").c_str());
    ASSERT_NE(db, nullptr);
    const CFDocBufferSource source{cases[0].data(), cases[0].size(), CFDOC_SOURCE_DOCUMENT, "download"};
    EXPECT_EQ(CFDocReadBuffer(db, &source, &report_, 0), 9);
    EXPECT_EQ(db->sigdb->sampleCount, 0u);
    const CFDocBufferSource terms_source{cases[2].data(), cases[2].size(), CFDOC_SOURCE_DOCUMENT, "download"};
    // report_ still holds the status of the earlier refusal, so only the return code is checked
    // here.
    EXPECT_EQ(CFDocReadBuffer(db, &terms_source, &report_, 0), 9);
    int seen = 0;
    zel_terms_base_enum(
        db->terms, [](const TermAttributes*, const char*, void* n) { return ++*static_cast<int*>(n), 0; },
        &seen, 0);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(filterdb_close(db), 0);
}

// A category with neither terms nor samples is reported as an issue, and the callback's answer
// decides: 0 lets the build finish with 0, while 1 stops it with code 9, module 6 and detail 1.
// The detail is positive here, unlike the reader's negative errors.
TEST_F(CFDocTest, EmptyCategoryIsAnErrorOnlyWhenTheCallbackSaysSo) {
    const std::string document = Doc("<Category ID='a'/>");
    for (int answer : {0, 1}) {
        fstorage* storage = fstorage_create(allocator_);
        ASSERT_EQ(
            fstorage_connect(storage, (dir_ / "c.db").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr),
            0);
        CFDocReport report{};
        report.user = &answer;
        // The callback captures nothing, so the answer travels through the report's user pointer.
        // BuildInStorage resets its report and sets no callback, which is why this test drives the
        // storage itself.
        report.on_issue = [](CFDocReport* r, const CFDocStatus*) { return *static_cast<int*>(r->user); };
        const CFDocBufferSource source{document.data(), document.size(), CFDOC_SOURCE_DOCUMENT, "doc"};
        const int code = BuildDatabaseInStorage(allocator_, &owner_, storage, nullptr, &report, &source, 1);
        EXPECT_EQ(code, answer == 0 ? 0 : 9);
        if (answer != 0) {
            EXPECT_EQ(report.status.module, 6);
            EXPECT_EQ(report.status.detail, 1);
        }
        fstorage_close(storage);
        fstorage_destroy(storage);
    }
}

TEST_F(CFDocTest, BuildFailures) {
    const fs::path out = dir_ / "out.db";
    // An empty list leaves no file behind.
    std::FILE* f = std::fopen(out.c_str(), "w");
    // The file is made first so that its absence after the build proves a removal.
    std::fclose(f);
    EXPECT_EQ(BuildFiles(out, {}), 2);
    EXPECT_FALSE(fs::exists(out));
    // A bad source type after a good source: the partial output goes.
    const fs::path good =
        dir_.Write("good.xml", Doc("<Category ID='a'><Terms><Term text='x'/></Terms></Category>"));
    EXPECT_EQ(BuildFiles(out, {{good.c_str(), 0}, {good.c_str(), 2}}), 2);
    // The index starts at 0, so 1 is the second source, the one with the bad type 2.
    EXPECT_EQ(report_.source_index, 1u);
    EXPECT_FALSE(fs::exists(out));
    // An output directory that does not exist.
    const fs::path nowhere = dir_ / "no/such/out.db";
    EXPECT_EQ(BuildFiles(nowhere, {{good.c_str(), 0}}), 3);
    EXPECT_STREQ(report_.status.file, nowhere.c_str());
    // Adding to an existing database cannot open it for update; the file stays as it was.
    ASSERT_EQ(BuildFiles(out, {{good.c_str(), 0}}), 0);
    // The bytes are taken before the attempt, so the check below catches any change, not just a
    // deletion.
    const std::string before = vextest::ReadFile(out);
    EXPECT_EQ(BuildFiles(out, {{good.c_str(), 0}}, CFDOC_BUILD_ADD_TO_EXISTING), 4);
    EXPECT_EQ(vextest::ReadFile(out), before);
    // A missing document.
    EXPECT_EQ(BuildFiles(out, {{(dir_ / "absent.xml").c_str(), 0}}), 4);
    EXPECT_EQ(report_.status.module, 1);
    // With module 1 the detail is the system's errno.
    EXPECT_EQ(report_.status.detail, ENOENT);
    // The good database from above was still at this path, so a failed build without the add flag
    // leaves neither the old file nor a partial one.
    EXPECT_FALSE(fs::exists(out));
}

// The Terms element is valid in itself and in the right namespace, but the reference stands on a
// Category, so the file's root must be one too. The relative name is resolved to the directory of
// main.xml, and the report names the referenced file, not the referring one.
TEST_F(CFDocTest, ReferencedFileMustStartWithItsElement) {
    const fs::path terms = dir_.Write("terms.xml", "<Terms xmlns=\"" + std::string(kCFDocNamespace) + "\"/>");
    const fs::path main = dir_.Write("main.xml", Doc("<Category ref='terms.xml'/>"));
    EXPECT_EQ(BuildFiles(dir_ / "r.db", {{main.c_str(), 0}}), 9);
    EXPECT_EQ(report_.status.detail, -2);
    EXPECT_STREQ(report_.status.file, terms.c_str());
}

// Ids are given out anew on a merge. Phishing is the only category of part.db, but Spam comes
// first in the merged build and takes 1, so Phishing becomes 2 and its term and sample must follow
// it to that number.
TEST_F(CFDocTest, CompiledDatabaseMergesIntoABuild) {
    const fs::path part = dir_ / "part.db";
    const fs::path first =
        dir_.Write("first.xml", Doc("<Category ID='Phishing' rellimit='60'><Terms lang='en' "
                                    "weight='30'><Term text='verify your account'/></Terms>"
                                    "<Samples><Sample><Body>verify your banking account details "
                                    "today or the bank will suspend access to online banking "
                                    "services</Body></Sample></Samples></Category>"));
    ASSERT_EQ(BuildFiles(part, {{first.c_str(), 0}}), 0);
    const fs::path second =
        dir_.Write("second.xml", Doc("<Category ID='Spam'><Terms><Term text='cheap'/></Terms>"
                                     "</Category>"));
    const fs::path merged = dir_ / "merged.db";
    ASSERT_EQ(BuildFiles(merged, {{second.c_str(), 0}, {part.c_str(), CFDOC_SOURCE_DATABASE}}), 0)
        << report_.status.code << "/" << report_.status.module;
    const std::vector<std::string> d = Describe(merged);
    // 0x14 keeps the given-rellimit bit (04) and swallow (10), so the marks as well as the value
    // 60 come across from the compiled database.
    EXPECT_TRUE(Has(d, "category Phishing id=2 flags=14 rel=60")) << ::testing::PrintToString(d);
    EXPECT_TRUE(Has(d, "term 2 0f30 1033 00 30 verify your account"));
    EXPECT_TRUE(Has(d, "sample 2 "));
}

TEST_F(CFDocTest, InterfaceCompilesDocumentsIntoAStorage) {
    // Being a local, the library object is gone before the fixture's destructor counts blocks.
    CFLibraryInterface library(allocator_, builder_.get());
    const std::string document =
        Doc("<Category ID='a'><Terms lang='en'><Term text='hello'/></Terms></Category>");
    const CFDocBufferSource source{document.data(), document.size(), CFDOC_SOURCE_DOCUMENT, "update"};
    fstorage* storage = fstorage_create(allocator_);
    ASSERT_EQ(
        fstorage_connect(storage, (dir_ / "i.db").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2, nullptr), 0);
    CFDocReport report{};
    EXPECT_EQ(
        library.CompileDatabaseIntoStorage(allocator_, builder_.get(), storage, nullptr, &report, &source, 1),
        0)
        << report.status.code << "/" << report.status.detail;
    // Asked while the storage is still connected, before the close below.
    EXPECT_EQ(library.IsFilterDatabase(storage), 1);
    fstorage_close(storage);
    fstorage_destroy(storage);
    const fs::path out = dir_ / "slot5.db";
    EXPECT_EQ(library.CompileDatabaseFromDocuments(allocator_, builder_.get(), out.c_str(), nullptr, &report,
                                                   nullptr, &source, 1),
              0);
    EXPECT_TRUE(fs::exists(out));
    const fs::path absent = dir_ / "absent.xml";
    const CFDocFileSource missing{absent.c_str(), CFDOC_SOURCE_DOCUMENT};
    // out still holds the database of the previous call, so this also shows that a failed compile
    // through the interface removes the file.
    EXPECT_EQ(library.CompileDatabase(allocator_, builder_.get(), out.c_str(), nullptr, &report, nullptr,
                                      &missing, 1),
              4);
    EXPECT_FALSE(fs::exists(out));
    char text[128];
    CFDocStatus status{};
    // A status filled in by hand is enough for the message: code 9, module 6 and detail -2 select
    // the wording, and the line number is added in brackets.
    status.code = 9;
    status.module = 6;
    status.detail = -2;
    status.line = 7;
    EXPECT_STREQ(library.FormatCFDocMessage(&status, text, sizeof text, 0), "Unexpected tag (line 7)");
}

}  // namespace
