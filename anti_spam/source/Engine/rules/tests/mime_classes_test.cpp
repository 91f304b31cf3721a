// Header sets, content entities, Received fields and the mime module as the rules use them, over
// messages parsed by the real content interpreter.

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "MimeReceivedIterator.h"
#include "VEXHeaders.h"
#include "binding_fixture.h"
#include "entity_view.h"
#include "message_fixture.h"
#include "mime_entity.h"
#include "mime_parser.h"
#include "spy_api.h"
#include "streams.h"
#include "testing/temp_dir.h"

namespace bindingtest {
namespace {

class MimeClassesTest : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();
        // The cast picks the InterpreterAPI base of the spy, so that the pointer matches the class
        // name it is published under.
        SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
    }
    SpyAPI spy_;
};

// A zip made by zip -r of a folder with three files, in a message as its second part.
struct ZipMessage {
    // Kept as a member because Unzip and the digest test read pack.zip from disk after the
    // constructor has finished.
    vextest::TempDir dir;
    std::string zip;
    std::unique_ptr<ParsedMessage> message;

    // The three files differ on purpose: 11 bytes of text, 3000 equal bytes, and an empty file.
    // The message nests as multipart root, text part, zip part, so the zip is entity 2 in walk
    // order, which EntityTextsAndTheirDigests relies on.
    ZipMessage() {
        dir.Write("pack/one.txt", "first file\n");
        dir.Write("pack/two.bin", std::string(3000, '\x07'));
        dir.Write("pack/sub/three.txt", "");
        // Changing into the folder first makes the stored names start with "pack/"; the tests
        // filter the unzip listings by that prefix.
        Shell("cd '" + dir.path().string() + "' && zip -q -r pack.zip pack");
        zip = vextest::ReadFile(dir / "pack.zip");
        message = std::make_unique<ParsedMessage>(
            "Subject: files\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
            "Content-Type: text/plain\n\nsee attached\n--b\nContent-Type: application/zip; "
            "name=\"pack.zip\"\n"
            "Content-Disposition: attachment; filename=\"pack.zip\"\nContent-Transfer-Encoding: base64\n\n" +
            Base64Lines(zip) + "--b--\n");
    }
    // Walks the entities from the root and returns the first attachment found. Entity gives null
    // past the last one, which ends the loop and becomes the result when no entity has an
    // attachment.
    const mime::Attachment* Attachment() {
        for (int i = 0;; ++i) {
            ContentEntity* entity = message->Entity(i);
            if (entity == nullptr) {
                return nullptr;
            }
            // The entity is prepared before it is asked for its attachment.
            message->interpreter().PrepareEntity(entity, CE_PREP_SUBJECT);
            if (const mime::Attachment* attachment = entity->GetAttachment()) {
                return attachment;
            }
        }
    }
    // The options go into the command without quotes, so one string may hold several switches; the
    // path is quoted.
    std::string Unzip(const char* options) {
        return Shell("unzip " + std::string(options) + " '" + (dir / "pack.zip").string() + "'");
    }
};

// The expected text comes from unzip, so the archive reader is measured against an independent
// tool. Paths are joined in listing order, which means the order of the entries is compared as
// well as their names and sizes.
TEST_F(MimeClassesTest, FilesOfAZipAttachmentAsUnzipListsThem) {
    ZipMessage zip;
    const mime::Attachment* attachment = zip.Attachment();
    ASSERT_NE(attachment, nullptr);
    // unzip -Z1 without the folder entries; unzip -l for the sizes.
    std::string want_paths, want_sizes;
    std::istringstream names(zip.Unzip("-Z1"));
    for (std::string line; std::getline(names, line);) {
        if (!line.empty() && line.back() != '/') {
            // Files handed out by mime.files are expected to report a size of 0, printed as 0.0
            // because the number reaches Lua as a float. The real sizes are checked further down
            // through NextFile(false).
            want_paths += line + "=0.0;";
        }
    }
    std::istringstream listing(zip.Unzip("-l"));
    for (std::string line; std::getline(listing, line);) {
        std::istringstream fields(line);
        std::string size, date, time, path;
        // Heading, rule and total lines of the listing drop out here: they have fewer than four
        // fields or a fourth that does not start with "pack/". A line for one.txt gives
        // "pack/one.txt=11;".
        if (fields >> size >> date >> time >> path && path.rfind("pack/", 0) == 0 && path.back() != '/') {
            want_sizes += path + "=" + size + ";";
        }
    }
    // Without this, an unzip that listed nothing and a binding that found nothing would agree.
    ASSERT_FALSE(want_paths.empty());
    spy_.attachments = {attachment};
    ASSERT_EQ(Run("paths = '' "
                  "for a in mime.attachments(ctx) do "
                  "  for f, path in mime.files(a) do paths = paths .. path .. '=' .. f:GetSize() .. ';' end "
                  "end"),
              "");
    EXPECT_EQ(Eval("paths"), want_paths);
    SetGlobal("attachment", attachment, "const Attachment");
    // math.tointeger turns a size such as 11.0 into 11, the form unzip prints. The loop ends when
    // NextFile gives no file, and the script then deletes the archive itself.
    ASSERT_EQ(Run("sizes = '' local archive = mime.Archive:new(attachment) "
                  "while true do "
                  "  local f, path = archive:NextFile(false) "
                  "  if not f then break end "
                  "  sizes = sizes .. f:GetPath() .. '=' .. math.tointeger(f:GetSize()) .. ';' "
                  "end "
                  "archive:delete()"),
              "");
    EXPECT_EQ(Eval("sizes"), want_sizes);
    EXPECT_EQ(Eval("attachment:GetName() .. attachment:GetSize()"),
              "pack.zip" + std::to_string(zip.zip.size()) + ".0");
    EXPECT_EQ(Eval("type(attachment:GetData())"), "userdata");
    // The text of a file, as a string, through what every stream has.
    ASSERT_EQ(Run("texts = '' local archive = mime.Archive:new(attachment) "
                  "while true do "
                  "  local f, path = archive:NextFile(false) "
                  "  if not f then break end "
                  "  if path:find('txt$') then texts = texts .. path .. '=' .. f:GetText() .. ';' end "
                  "end "
                  "archive:delete()"),
              "");
    // The empty file must give an empty string: with nil the concatenation would raise an error
    // and the Run above would not return "".
    EXPECT_EQ(Eval("texts"), "pack/one.txt=first file\n;pack/sub/three.txt=;");
    // Lua's length operator counts zero bytes too, so this shows that the binary content arrives
    // whole and is not cut at the first zero.
    EXPECT_EQ(Eval("#attachment:GetText()"), std::to_string(zip.zip.size()));
}

// Covers wrong calls first, then ownership: whatever a script does with an archive, its memory is
// back by the end of the check, and variables that still name it give an error.
TEST_F(MimeClassesTest, ArchiveErrorsAndEveryArchiveFreedWithItsCheck) {
    ZipMessage zip;
    SetGlobal("attachment", zip.Attachment(), "const Attachment");
    // The first row uses a dot where a colon belongs, so the attachment lands in the place of the
    // class. The rows with delete show that a deleted archive is refused as self, both for a
    // further read and for a second delete.
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"mime.Archive.new(attachment)", "error in function 'new'."},
        {"mime.Archive:new(5)", "error in function 'new'."},
        {"mime.Archive:new(attachment, 1)", "error in function 'new'."},
        {"local a = mime.Archive:new(attachment) a:delete() a:NextFile()",
         "invalid 'self' in function 'NextFile'"},
        {"local a = mime.Archive:new(attachment) a:delete() a:delete()",
         "invalid 'self' in function 'delete'"},
        {"mime.Archive.delete(nil)", "invalid 'self' in function 'delete'"},
        {"mime.Archive:new(attachment):NextFile(5)", "error in function 'NextFile'."},
    };
    for (const auto& c : cases) {
        const std::string got = Run(c.code);
        // Compares just the start of the message, since more detail may follow it.
        EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.code << " gave " << got;
    }
    // Collects what the error cases left, so that it does not blur the block counts below.
    lua_gc(L, LUA_GCCOLLECT, 0);
    // Archive objects live on Lua's allocator: count the blocks of their size.
    auto archives = [&] {
        // With position 0, rfind tests the start of the line alone: for a size of 96, "96 bytes"
        // counts and "196 bytes" does not. Another object of the same size would be counted too,
        // which is why the test compares against an earlier count and not against zero.
        std::istringstream report(alloc_.LeakReport());
        const std::string size = std::to_string(sizeof(mime::Archive)) + " bytes";
        int count = 0;
        for (std::string line; std::getline(report, line);) {
            count += line.rfind(size, 0) == 0;
        }
        return count;
    };
    // Creates five archives: one whose ownership Lua takes over, one kept in a global, one dropped
    // without a name, one deleted at once, and one behind mime.files whose loop breaks early.
    const char* script =
        "owned = mime.Archive:new(attachment) tolua.takeownership(owned) owned_file = owned:NextFile() "
        "kept = mime.Archive:new(attachment) kept_file = kept:NextFile(false) "
        "mime.Archive:new(attachment):NextFile() "
        "mime.Archive:new(attachment):delete() "
        "for f in mime.files(attachment) do last = f break end";
    // A first round leaves whatever the run time keeps between checks.
    ASSERT_EQ(Run(script), "");
    NextCheck();
    // The attachment is published again for the new check before the script uses it.
    SetGlobal("attachment", zip.Attachment(), "const Attachment");
    const int before = archives();
    ASSERT_EQ(Run(script), "");
    // Five archives were made and one was deleted by the script, which leaves four. The one
    // dropped without a name still counts, as does the one left by the broken loop.
    EXPECT_EQ(archives(), before + 4);
    EXPECT_EQ(Eval("kept_file:GetPath():sub(1, 5)"), "pack/");
    NextCheck();
    // The end of the check frees the four, including the one Lua had taken over. The globals still
    // exist, so the next lines prove that using them gives an error.
    EXPECT_EQ(archives(), before);
    EXPECT_EQ(Run("kept:NextFile()"), "invalid 'self' in function 'NextFile'");
    EXPECT_EQ(Run("kept_file:GetPath()"), "invalid 'self' in function 'GetPath'");
    EXPECT_EQ(Run("owned:NextFile()"), "invalid 'self' in function 'NextFile'");
}

// An archive read out of another outlives the outer one, whatever the script deletes first.
TEST_F(MimeClassesTest, AnInnerArchiveKeepsItsBytes) {
    vextest::TempDir dir;
    dir.Write("inner/deep.txt", "deep words\n");
    Shell("cd '" + dir.path().string() + "' && zip -q -r inner.zip inner && zip -q outer.zip inner.zip");
    const std::string outer = vextest::ReadFile(dir / "outer.zip");
    mime::Attachment attachment(outer.data(), outer.size(), "outer.zip");
    SetGlobal("attachment", &attachment, "const Attachment");
    // The outer archive is deleted, its variables are cleared and a collection is forced before
    // the inner one is read. The read can succeed only if the inner archive does not depend on
    // memory released by then.
    ASSERT_EQ(Run("local outer = mime.Archive:new(attachment) "
                  "local file = outer:NextFile(false) "
                  "inner = mime.Archive:new(file) "
                  "outer:delete() outer, file = nil, nil collectgarbage() "
                  "local deep = inner:NextFile(false) "
                  "found = deep:GetPath() .. '=' .. math.tointeger(deep:GetSize())"),
              "");
    // "deep words" and its newline make 11 bytes.
    EXPECT_EQ(Eval("found"), "inner/deep.txt=11");
}

TEST_F(MimeClassesTest, ReceivedIterators) {
    std::string headers;
    // 300 fields exceed the 256 an iterator is expected to walk. The remainder keeps the last part
    // of the address between 0 and 249; field 299 gets 10.0.0.49.
    for (int i = 0; i < 300; ++i) {
        headers += "Received: from host" + std::to_string(i) + ".example (h [10.0.0." +
                   std::to_string(i % 250) + "]) by mx.example; Mon, 1 Jan 2024 00:00:00 +0000\n";
    }
    struct Parsed {
        MimeParser parser{vex_default_allocator()};
        explicit Parsed(const std::string& text) { parser.Put(text.data(), text.size(), true); }
    };
    Parsed many(headers + "Subject: s\n\nbody\n");
    size_t third_end = 0;
    // Each round moves just past the next newline, so after three rounds third_end is the length
    // of the first three Received lines together.
    for (int i = 0; i < 3; ++i) {
        third_end = headers.find('\n', third_end) + 1;
    }
    Parsed three(headers.substr(0, third_end) + "Subject: s\n\nbody\n");
    Parsed none("Subject: s\n\nbody\n");
    // The iterator given to the spy below starts from this root entity, so a null one must stop
    // the test here.
    ASSERT_NE(three.parser.GetRootEntity(), nullptr);
    SetGlobal("three", &three.parser, "MimeParser");
    SetGlobal("many", &many.parser, "MimeParser");
    SetGlobal("none", &none.parser, "MimeParser");
    spy_.received() = MimeReceivedIterator{three.parser.GetRootEntity(), 0};
    // next returns the current field and then moves on, while get looks at the current field
    // without moving: after one next, get gives host1. Past the last field both give nil, and
    // reset goes back to host0. The loop over 300 fields stops at 256. Constants print as 6.0
    // because they are stored as floats.
    const struct {
        const char* code;
        const char* value;
    } cases[] = {
        {"none:getReceivedIterator():next()", "nil"},
        {"none:getReceivedIterator():get()", "nil"},
        {"(function() local it = ctx:GetReceivedIterator() local d = it:next():get_from_domain(0) return d "
         "end)()",
         "host0.example"},
        {"(function() local it = three:getReceivedIterator() it:next() return it:get():get_from_domain(0) "
         "end)()",
         "host1.example"},
        {"(function() local it = three:getReceivedIterator() it:next() it:next() it:reset() "
         "return it:get():get_from_domain(0) end)()",
         "host0.example"},
        {"(function() local it = three:getReceivedIterator() local n = 0 while it:next() do n = n + 1 end "
         "return n .. tostring(it:next()) .. tostring(it:get()) end)()",
         "3nilnil"},
        {"(function() local it = many:getReceivedIterator() local n = 0 while it:next() do n = n + 1 end "
         "return n end)()",
         "256"},
        {"select('#', three:getReceivedIterator():get():get_by_domain(0))", "2"},
        {"MimeReceivedField.WRONG_ADDRESS_POSITION", "6.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Eval(c.code), c.value) << c.code;
    }
}

TEST_F(MimeClassesTest, EntityTextsAndTheirDigests) {
    ZipMessage zip;
    // Position 2 is the zip part, after the multipart root and the text part.
    ContentEntity* entity = zip.message->Entity(2);
    ASSERT_NE(entity, nullptr);
    EntityView view(entity);
    SetGlobal("entity", static_cast<const RuleContentEntity*>(&view), "const IContentEntity");
    // md5sum prints 32 hex digits followed by the file name; the cut leaves the digits.
    const std::string md5 = Shell("md5sum '" + (zip.dir / "pack.zip").string() + "'").substr(0, 32);
    EXPECT_EQ(Eval("entity:get_original_body_md5()"), md5);
    EXPECT_EQ(Eval("entity:get_cf_body_md5()"), "d41d8cd98f00b204e9800998ecf8427e");
    // The second result of get_original_body_str is the length of the decoded body, so it equals
    // the size of the zip and not that of its base64 text.
    EXPECT_EQ(Eval("select(2, entity:get_original_body_str(0))"), std::to_string(zip.zip.size()) + ".0");
    EXPECT_EQ(Eval("entity:get_original_headers_md5() ~= entity:get_original_body_md5()"), "true");
    EXPECT_EQ(Run("IContentEntity.get_cf_body_md5(nil)"), "invalid 'self' in function 'get_cf_body_md5'");
}

// A header set that shows the code page the rules asked for.
class RecordingHeaders : public VEXHeaders {
public:
    // The set starts empty, so the headers seen by the test are those the script adds.
    RecordingHeaders() : VEXHeaders(vex_default_allocator(), nullptr) {}
    const char* GetHeaderValue(const char* name, int code_page) override {
        // Notes the code page and passes the call on, so the recorder does not change the answer.
        code_pages += std::to_string(code_page) + ";";
        return VEXHeaders::GetHeaderValue(name, code_page);
    }
    std::string code_pages;
};

TEST_F(MimeClassesTest, HeaderSetMembers) {
    RecordingHeaders headers;
    spy_.Answer(static_cast<VEXHeaders*>(&headers));
    // The iterator is started again before GetNewHeader, so the walk begins at the first header
    // whatever the lookups did before it. The number 1 given as the value of X-A is stored as
    // text.
    ASSERT_EQ(Run("h = ctx:GetHeaders(0) "
                  "assert(h:AddHeader('X-A', 1) and h:SetHeader('X-B', 'b') and h:AddHeader('X-C', 'c')) "
                  "h:DelHeader('X-C') "
                  "has = tostring(h:HasHeader('X-B')) .. tostring(h:HasHeader('X-C')) "
                  "h:SetIteratorStart() a = h:GetHeaderValue('X-A') b = h:GetHeaderValue('X-B', 65001) "
                  "h:SetIteratorStart() "
                  "ok, name, value = h:GetNewHeader('n', nil) "
                  "ok2, name2, value2 = h:GetNewHeader(nil, nil) "
                  "last = {h:GetNewHeader(nil, nil)}"),
              "");
    // When the script leaves out the code page, 13 is passed on; an explicit 65001 arrives
    // unchanged.
    EXPECT_EQ(headers.code_pages, "13;65001;");
    // X-B is present, as HasHeader confirms, yet its value asked for with 65001 is expected to be
    // nil in this set.
    EXPECT_EQ(Eval("has .. a .. tostring(b)"), "truefalse1nil");
    // Headers come in the order they were added. The name 'n' in the first call does not filter,
    // as X-A is returned, and the deleted X-C does not appear.
    EXPECT_EQ(Eval("tostring(ok) .. name .. value .. tostring(ok2) .. name2 .. value2"), "trueX-A1trueX-Bb");
    // At the end of the walk a single false is returned, without a name or value beside it.
    EXPECT_EQ(Eval("#last .. tostring(last[1])"), "1false");
    EXPECT_EQ(Run("h:GetHeaderValue()").rfind("error in function 'GetHeaderValue'.", 0), 0u);
    EXPECT_EQ(Run("h:GetHeaderFull('a')").rfind("error in function 'GetHeaderFull'.", 0), 0u);
}

}  // namespace
}  // namespace bindingtest

namespace bindingtest {
namespace {

// Lua's allocator refusing at any point of a script leaves nothing behind.
TEST_F(MimeClassesTest, RefusedAllocationsLeakNothing) {
    ZipMessage zip;
    const mime::Attachment* attachment = zip.Attachment();
    SetGlobal("attachment", attachment, "const Attachment");
    // Reaches objects of several kinds in one run: an archive and one nested in it, the files
    // iterator, Received fields, shingles and a query record.
    const char* script =
        "local a = mime.Archive:new(attachment) local f = a:NextFile(false) local inner = "
        "mime.Archive:new(f) "
        "for file, path in mime.files(attachment) do local s = path .. file:GetSize() end "
        "local it = ctx:GetReceivedIterator() it:next() local b = ctx:GetBuiltShingles() "
        "local q = ctx:PQM2GetQuery(0) local x = q.hset[1].hh";
    // Round n refuses allocations from the n-th on. Once n is greater than the number the script
    // needs, the script finishes, Run returns an empty string and the loop ends; 399 is the upper
    // limit.
    for (uint64_t n = 1; n < 400; ++n) {
        alloc_.FailFrom(n);
        const std::string result = Run(script);
        // Refusals are switched off before the check is closed and the globals are set again, so
        // that they strike the script alone.
        alloc_.FailNone();
        NextCheck();
        SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
        SetGlobal("attachment", attachment, "const Attachment");
        if (result.empty()) {
            break;
        }
    }
}

}  // namespace
}  // namespace bindingtest
