/*
 * Covers XML storage from text, strings, streams and files: how values are spelled, which input is
 * refused, and how files are replaced on disk. Changes made through a storage stay in memory until
 * Flush, or until the last reference to a writable file storage is dropped; a read-only one leaves
 * the file alone. Python and xmllint act as outside judges of the files. Helpers expect success
 * and return the storage, so releasing that pointer is what closes it. Children keep the document
 * alive after the root pointer is gone.
 */
#include "oxa/serialization/xml_storage.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "oxa/rtl/conversion.h"
#include "serializer_fixture.h"
#include "storage_fixture.h"
#include "testing/oxa/memory_io.h"
#include "testing/temp_dir.h"

namespace {

using oxa::RefPtr;
using oxa::Value;
namespace tr = vextest::oxa;

oxa::u16string_t U16(const std::string& utf8) { return oxa::StdStringToU16String(utf8); }

class XmlStorageTest : public serialization_test::SerializerFixture {
protected:
    XmlStorageTest() {
        EXPECT_EQ(oxa::CreateXmlStorageLoader(&locator, oxa::IXmlStorageLoader::iid, loader.OutVoid()), 0);
        EXPECT_EQ(oxa::CreateXmlStorageFactory(&locator, oxa::IXmlStorageFactory::iid, factory.OutVoid()), 0);
    }

    RefPtr<oxa::IStorage> Text(const char* xml) {
        RefPtr<oxa::IStorage> storage;
        EXPECT_EQ(loader->LoadText(xml, storage.Out()), 0) << xml;
        return storage;
    }
    // When the caller ignores the returned pointer, the storage is closed by the end of that
    // statement, which is enough to create a missing file.
    RefPtr<oxa::IStorage> File(const std::filesystem::path& path, bool read_only, oxa::result_t expect = 0) {
        const oxa::u16string_t wide = U16(path.string());
        RefPtr<oxa::IStorage> storage;
        EXPECT_EQ(loader->LoadFile(&wide, read_only, storage.Out()), expect);
        return storage;
    }
    // The document as Flush writes it into a string.
    std::string Print(RefPtr<oxa::IStorage>& fresh, const std::function<void(oxa::IStorage*)>& fill) {
        oxa::u16string_t text;
        RefPtr<oxa::IStorage> storage;
        EXPECT_EQ(loader->LoadString(&text, false, storage.Out()), 0);
        // The changes have to come before Flush, since that is when the string receives the
        // document.
        fill(storage.get());
        EXPECT_EQ(storage->Flush(), 0);
        fresh = storage;
        std::string utf8;
        oxa::Utf16ToUtf8Converter::Convert(text.begin(), text.end(), utf8);
        return utf8;
    }

    RefPtr<oxa::IXmlStorageLoader> loader;
    RefPtr<oxa::IXmlStorageFactory> factory;
    // gtest builds a new fixture for each test, so each starts with its own directory and the
    // entry counts below can be exact.
    vextest::TempDir dir;
};

TEST_F(XmlStorageTest, RecordsInFilesReadByPython) {
    tr::Orientation record;
    tr::FillOrientation(record, &allocator);
    // Holds the characters that XML must escape in an attribute: the less-than sign, the ampersand
    // and the double quote.
    record.s = oxa::string_t("a<b & \"c\"");
    const auto path = dir / "state.xml";
    {
        // The inner scope closes the storage before the file is read back.
        RefPtr<oxa::IStorage> storage = File(path, false);
        const oxa::ObjectRef ref{&record, &tr::classes::kOrientation3};
        ASSERT_EQ(Storage()->Serialize(&ref, storage.get(), 0, nullptr), 0);
        ASSERT_EQ(storage->Flush(), 0);
    }
    const std::string xml = vextest::ReadFile(path);
    // The XML is passed on standard input, and the script gives xmllint the file named input next
    // to itself. The printed 0 is xmllint's exit status, meaning well-formed.
    EXPECT_EQ(storage_test::RunPython("import subprocess, sys\n"
                                      "print(subprocess.call(['xmllint', '--noout', sys.argv[0].replace("
                                      "'script.py', 'input')]))\n",
                                      xml),
              "0\n")
        << xml;
    EXPECT_EQ(storage_test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                                      "root = ET.fromstring(sys.stdin.read())\n"
                                      "print(root.tag, root.get('a'), root.get('s'), root.find('r').get('x'))\n",
                                      xml),
              "root 1 a<b & \"c\" 2\n")
        << xml;

    // A file that Python writes reads back into an equal record.
    storage_test::RunPython("import sys, xml.etree.ElementTree as ET\n"
                            "root = ET.fromstring(sys.stdin.read())\n"
                            "root.set('a', '4294967289')\n"
                            "root.set('s', 'x&y')\n"
                            "root.find('r').set('x', '0x10')\n"
                            "ET.ElementTree(root).write('" + path.string() + "', encoding='utf-8')\n",
                            xml);
    RefPtr<oxa::IStorage> storage = File(path, true);
    tr::Orientation back;
    oxa::OwnedObjectRef ref{&back, &tr::classes::kOrientation3, nullptr};
    ASSERT_EQ(Storage()->Deserialize(&ref, storage.get(), 0, nullptr), 0);
    // 4294967289 is 2^32 - 7, so its 32 bits read as signed give -7. The hexadecimal 0x10 gives
    // 16.
    EXPECT_EQ(back.a, -7);
    EXPECT_EQ(back.r.x, 16);
    EXPECT_EQ(back.s.str(), "x&y");
}

TEST_F(XmlStorageTest, MissingFilesAndSafeReplacement) {
    const auto path = dir / "new.xml";
    // Opening a missing file for writing creates it with an empty root.
    File(path, false);
    EXPECT_EQ(vextest::ReadFile(path), "<root />\n");
    File(dir / "absent.xml", true, oxa::result::UnspecifiedError);
    std::filesystem::resize_file(path, 0);
    // An empty file has no root, so a read-only open fails just like one on a missing file.
    File(path, true, oxa::result::UnspecifiedError);

    struct stat before {};
    // An unusual mode, so that a replacement made with default permissions would show.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    {
        // The file is still empty here, and a writable open treats that as a new document. There
        // is no Flush in this block: dropping the storage writes the change.
        RefPtr<oxa::IStorage> storage = File(path, false);
        Value v;
        oxa::AssignUInt32(v, 5);
        ASSERT_EQ(storage->WriteValue("count", &v, nullptr), 0);
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // A different inode means that a new file took the old one's place instead of the old one
    // being overwritten. The mode must be carried over, and the single directory entry shows that
    // no temporary file stayed behind.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0640u);
    EXPECT_EQ(vextest::ReadFile(path), "<root count=\"5\" />\n");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    // Changes to a read-only storage stay in memory.
    {
        RefPtr<oxa::IStorage> storage = File(path, true);
        Value v;
        oxa::AssignUInt32(v, 6);
        EXPECT_EQ(storage->WriteValue("count", &v, nullptr), 0);
        // Succeeds without writing, so callers get no error that would tell them the change is not
        // saved.
        EXPECT_EQ(storage->Flush(), 0);
    }
    EXPECT_EQ(vextest::ReadFile(path), "<root count=\"5\" />\n");

    // A write cut short by the file size limit leaves the old file whole and no temporary file.
    const std::string old = vextest::ReadFile(path);
    // The size limit applies to the whole process and a lowered hard limit normally cannot be
    // raised again, so a child process takes it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process. Ignored, it lets the write fail with an error
        // that Flush can report.
        signal(SIGXFSZ, SIG_IGN);
        RefPtr<oxa::IStorage> storage = File(path, false);
        Value v;
        oxa::AssignWString(v, oxa::u16string_t(std::u16string(4096, u'x').c_str()));
        storage->WriteValue("big", &v, nullptr);
        // Set after the storage is open and filled, so that Flush is what meets it. The 4096
        // characters need at least four times the 1024 bytes allowed.
        rlimit limit{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const oxa::result_t rc = storage->Flush();
        // Leaves without running destructors, so the storage gets no second chance to write and
        // the child does not go on through gtest. Exit code 0 means that Flush failed as expected.
        _exit(oxa::Failed(rc) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(vextest::ReadFile(path), old);
    entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(XmlStorageTest, ParseErrors) {
    struct Case {
        const char* text;
        int32_t kind;  // -1: not checked
        bool position;
    };
    const Case cases[] = {
        {"<a><b></a>", 8, true},
        {"", 11, false},
        {"<?xml version=\"1.0\"?>", -1, false},
    };
    for (const Case& c : cases) {
        vextest::oxa::MemoryIo io(c.text);
        RefPtr<oxa::IStorage> storage;
        oxa::XmlStorageErrorInfo error;
        // Empty text goes through LoadText, which gives no error details, so the kind and message
        // checks below skip it.
        const oxa::result_t rc = c.text[0] ? factory->OpenDocumentWithErrorInfo(&io, true, storage.Out(), &error)
                                           : loader->LoadText(c.text, storage.Out());
        EXPECT_EQ(rc, oxa::result::MediaError) << c.text;
        EXPECT_FALSE(storage) << c.text;
        if (c.kind >= 0 && c.text[0]) {
            EXPECT_EQ(error.kind, c.kind) << c.text;
            EXPECT_EQ(oxa::ToU16String("Error reading end tag."), error.message) << c.text;
        }
        if (c.position) {
            // The wrong end tag is on the first line, after other markup, so the column must be
            // past 1.
            EXPECT_EQ(error.line, 1) << c.text;
            EXPECT_GT(error.column, 1) << c.text;
        }
        // A failed open must not keep a reference to the stream.
        EXPECT_EQ(io.references(), 0);
    }
    // A file of NUL bytes holds the empty text: "document empty".
    vextest::oxa::MemoryIo zeros(std::string(4, '\0'));
    RefPtr<oxa::IStorage> storage;
    oxa::XmlStorageErrorInfo error;
    EXPECT_EQ(factory->OpenDocumentWithErrorInfo(&zeros, true, storage.Out(), &error), oxa::result::MediaError);
    EXPECT_EQ(error.kind, 11);
    oxa::u16string_t text;
    // An empty string opened read-only is refused with UnspecifiedError, while text that reaches
    // the parser and fails there gives MediaError. LoadOrCreate does the same for an empty stream.
    EXPECT_EQ(loader->LoadString(&text, true, storage.Out()), oxa::result::UnspecifiedError);
    vextest::oxa::MemoryIo empty;
    EXPECT_EQ(loader->LoadOrCreate(&empty, true, storage.Out()), oxa::result::UnspecifiedError);
    EXPECT_FALSE(storage);

    std::string deep;
    // 100000 open tags must end in an ordinary error, not in a stack overflow.
    for (int i = 0; i < 100000; ++i) deep += "<a>";
    EXPECT_EQ(loader->LoadText(deep.c_str(), storage.Out()), oxa::result::MediaError);
}

TEST_F(XmlStorageTest, NamesAndValueTexts) {
    RefPtr<oxa::IStorage> fresh;
    const std::string xml = Print(fresh, [](oxa::IStorage* s) {
        RefPtr<oxa::IStorage> child, bad;
        // An XML name cannot start with a digit, so the element is stored as item_1x. Further
        // down, OpenNode finds it under "1x", while listing the children shows the stored name.
        ASSERT_EQ(s->CreateNode("1x", child.Out()), 0);
        EXPECT_EQ(s->CreateNode("a b", bad.Out()), oxa::result::InvalidArgument);
        EXPECT_EQ(s->CreateNode("a/b", bad.Out()), oxa::result::InvalidArgument);
        Value v;
        // Negative numbers are written as unsigned: the Int8 is widened to 32 bits, giving 2^32 -
        // 1 = 4294967295, and the Int64 gives 2^64 - 1. Reading the first back into an Int8 yields
        // -1 again.
        oxa::AssignInt8(v, -1);
        ASSERT_EQ(child->WriteValue("i8", &v, nullptr), 0);
        oxa::AssignInt64(v, -1);
        ASSERT_EQ(child->WriteValue("i64", &v, nullptr), 0);
        oxa::byte_vector_t bytes;
        bytes.push_back(0x00);
        bytes.push_back(0xAB);
        oxa::AssignByteVector(v, bytes);
        ASSERT_EQ(child->WriteValue("bytes", &v, nullptr), 0);
        oxa::AssignNull(v);
        // Null has no text form, and the refused write leaves no attribute behind.
        EXPECT_EQ(child->WriteValue("null", &v, nullptr), oxa::result::UnspecifiedError);
    });
    EXPECT_EQ(xml, "<root>\n    <item_1x i8=\"4294967295\" i64=\"18446744073709551615\" bytes=\"00AB\" />\n</root>\n");
    EXPECT_EQ(storage_test::ChildNodeName(fresh.get(), 0), "item_1x");
    RefPtr<oxa::IStorage> child;
    ASSERT_EQ(fresh->OpenNode("1x", child.Out()), 0);
    Value i8;
    oxa::AssignInt8(i8, 0);
    ASSERT_EQ(child->ReadValue("i8", &i8, nullptr), 0);
    EXPECT_EQ(i8.As<int8_t>(), -1);

    struct Case {
        const char* text;
        uint32_t type;
        oxa::result_t rc;
        uint64_t number;
    };
    // 0x1F is 1 * 16 + 15 = 31, and a leading blank is skipped. Byte vectors need pairs of hex
    // digits in either case, so "00ab" gives two bytes, while three digits or a G are refused.
    const Case cases[] = {
        {"0x1F", oxa::value_type::UInt32, 0, 31},
        {" 31", oxa::value_type::UInt32, 0, 31},
        {"abc", oxa::value_type::UInt32, oxa::result::InvalidType, 0},
        {"00ab", oxa::value_type::ByteVector, 0, 0xAB},
        {"0AB", oxa::value_type::ByteVector, oxa::result::InvalidType, 0},
        {"0G", oxa::value_type::ByteVector, oxa::result::InvalidType, 0},
    };
    for (const Case& c : cases) {
        const std::string doc = std::string("<root v=\"") + c.text + "\"/>";
        RefPtr<oxa::IStorage> s = Text(doc.c_str());
        Value v;
        // The type given to the value beforehand decides how the text is converted.
        ASSERT_EQ(oxa::CreateEmptyValue(c.type, v), 0);
        EXPECT_EQ(s->ReadValue("v", &v, nullptr), c.rc) << c.text;
        if (c.rc != 0) continue;
        if (c.type == oxa::value_type::UInt32) EXPECT_EQ(v.As<uint32_t>(), c.number) << c.text;
        if (c.type == oxa::value_type::ByteVector) {
            ASSERT_EQ(v.As<oxa::byte_vector_t>().size(), 2u);
            EXPECT_EQ(v.As<oxa::byte_vector_t>()[1], c.number);
        }
    }
    // A value without a type takes the text as it is, in UTF-16. The two bytes c3 a9 are the UTF-8
    // form of U+00E9.
    Value untyped;
    ASSERT_EQ(Text("<root v=\"\xc3\xa9\"/>")->ReadValue("v", &untyped, nullptr), 0);
    EXPECT_EQ(untyped.type, oxa::value_type::WString);
    EXPECT_EQ(untyped.As<oxa::u16string_t>(), oxa::u16string_t(u"\u00e9"));

    // GetName's buffer rules.
    char name[8] = "zzzzzzz";
    // "root" needs five characters with its terminator, so 4 is too small. A length of 0 succeeds
    // and leaves the buffer alone, and a successful call reports 4, without the terminator.
    uint32_t length = 4;
    EXPECT_EQ(fresh->GetName(name, &length), oxa::result::BufferTooSmall);
    length = 0;
    EXPECT_EQ(fresh->GetName(name, &length), 0);
    EXPECT_EQ(name[0], 'z');
    length = 5;
    ASSERT_EQ(fresh->GetName(name, &length), 0);
    EXPECT_STREQ(name, "root");
    EXPECT_EQ(length, 4u);
}

TEST_F(XmlStorageTest, ElementTextsAndCData) {
    for (int32_t flags : {0, oxa::XmlStorageUseCData}) {
        RefPtr<oxa::IStorage> fresh;
        const std::string xml = Print(fresh, [flags](oxa::IStorage* s) {
            RefPtr<oxa::IXmlStorageOptions> options;
            ASSERT_EQ(oxa::Query(s, options), 0);
            // Set on the root before the nodes are made; the first print below shows that it also
            // governs text written through the children.
            options->SetFlags(flags);
            RefPtr<oxa::IStorage> a, b;
            ASSERT_EQ(s->CreateNode("a", a.Out()), 0);
            ASSERT_EQ(s->CreateNode("b", b.Out()), 0);
            Value v;
            oxa::AssignString(v, oxa::string_t("a<b"));
            // An empty value name stands for the element's own text.
            ASSERT_EQ(a->WriteValue("", &v, nullptr), 0);
            // "]]>" would end a CDATA section early, so this text is escaped even with the flag
            // on.
            oxa::AssignString(v, oxa::string_t("a]]>b<"));
            ASSERT_EQ(b->WriteValue("", &v, nullptr), 0);
        });
        if (flags) {
            EXPECT_EQ(xml, "<root>\n    <a>\n        <![CDATA[a<b]]>\n    </a>\n    <b>a]]&gt;b&lt;</b>\n</root>\n");
        } else {
            EXPECT_EQ(xml, "<root>\n    <a>a&lt;b</a>\n    <b>a]]&gt;b&lt;</b>\n</root>\n");
        }
        RefPtr<oxa::IStorage> a;
        ASSERT_EQ(fresh->OpenNode("a", a.Out()), 0);
        Value text;
        ASSERT_EQ(a->ReadValue("", &text, nullptr), 0);
        // The CDATA form adds line breaks and indentation around the section, but they must not
        // become part of the value. Both forms read back the same.
        EXPECT_EQ(text.As<oxa::u16string_t>(), oxa::u16string_t(u"a<b"));
    }
}

TEST_F(XmlStorageTest, PositionsAndChildrenKeepTheDocument) {
    RefPtr<oxa::IStorage> root = Text("<root>\n  <a x=\"1\"/>\n</root>");
    RefPtr<oxa::IStorage> a;
    ASSERT_EQ(root->OpenNode("a", a.Out()), 0);
    // From here on the child alone has to keep the document alive.
    root.Reset();
    RefPtr<oxa::IStoragePosition> position;
    ASSERT_EQ(oxa::Query(a.get(), position), 0);
    uint32_t line = 0, column = 0;
    ASSERT_EQ(position->GetNodePosition(&line, &column), 0);
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(column, 3u);
    ASSERT_EQ(position->GetValuePosition("x", &line, &column), 0);
    EXPECT_EQ(line, 2u);
    EXPECT_EQ(position->GetValuePosition("y", &line, &column), oxa::result::NotFound);
    Value v;
    oxa::AssignUInt32(v, 0);
    ASSERT_EQ(a->ReadValue("x", &v, nullptr), 0);
    EXPECT_EQ(v.As<uint32_t>(), 1u);
    RefPtr<oxa::IStorage> none;
    // This document, loaded from plain text, takes no new nodes. Opening a missing one is reported
    // differently, as PathNotFound.
    EXPECT_EQ(a->CreateNode("b", none.Out()), oxa::result::UnspecifiedError);
    EXPECT_EQ(a->OpenNode("b", none.Out()), oxa::result::PathNotFound);
}

}  // namespace
