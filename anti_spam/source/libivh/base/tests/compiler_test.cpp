/*
 * Feeds text signatures to the compilers of each kind and checks the numbers they return, the
 * images they serialise and the sections they save. The last test closes the circle: what the
 * compilers store is opened by a base and searched with binary requests. Kind 13 borrows the
 * classifier of a kind-12 compiler, so that compiler has to live at least as long as those using
 * it.
 */
#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DIdavo/VEXError.h"
#include "IVHBase.h"
#include "IVHCompilers.h"
#include "testing/engine/log_capture.h"
#include "testing/temp_dir.h"

namespace {

using namespace ivh;

// Compilers come from a factory, so they go back through its counterpart and not through delete.
struct Destroy {
    void operator()(IVHCompiler* c) const { DestroyCompiler(c); }
};
using Compiler = std::unique_ptr<IVHCompiler, Destroy>;

Compiler Make(int kind, IVHTrieTree<ZAR::segment_info>* classifier = nullptr) {
    return Compiler(CreateCompiler(vex_default_allocator(), kind, classifier));
}

std::string Image(IVHCompiler& compiler) {
    std::string bytes(static_cast<size_t>(compiler.GetSerializedSize()), '\0');
    // The bytes written must match the size announced, since section writing relies on that.
    EXPECT_EQ(compiler.Serialize(bytes.data()), static_cast<int64_t>(bytes.size()));
    return bytes;
}

void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

TEST(Compilers, ByKind) {
    for (int kind : {1, 10, 11, 12, 13}) EXPECT_NE(Make(kind), nullptr) << kind;
    for (int kind : {0, 2, 3, 4, 7, 8, 9, 14, 21}) EXPECT_EQ(Make(kind), nullptr) << kind;
    EXPECT_EQ(CreateCompiler(nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(Make(10)->GetClassifier(), nullptr);
    auto md5 = Compiler(CreateMD5Compiler(vex_default_allocator(), 0x5b0031));
    EXPECT_EQ(md5->GetSectionId(), 0x5b0031u);
}

TEST(Compilers, ContourSignaturesNumberAndOrderAsTheirClassesDo) {
    // Declared before the kind-13 compilers that use its classifier, and so destroyed after them.
    auto twelve = Make(12);
    const int32_t first = twelve->AddSignature("SA-45E;CCS;");
    EXPECT_GT(first, 0);
    // A missing closing semicolon makes no difference, and adding the same signature again gives
    // its first number.
    EXPECT_EQ(twelve->AddSignature("SA-45E;CCS"), first);  // the same contours, the same classes
    EXPECT_NE(twelve->AddSignature("CCS;SA-45E;"), first);
    // Separators alone hold no contour, so there is nothing to number.
    EXPECT_EQ(twelve->AddSignature(";;"), -1);
    EXPECT_EQ(twelve->AddSignature(""), -1);

    // Kind 13 shares the kind-12 classifier; the order of its contours does not matter.
    auto a = Make(13, twelve->GetClassifier());
    auto b = Make(13, twelve->GetClassifier());
    EXPECT_EQ(a->AddSignature("[SA-45E,10,20][CCS,30,40]"), 0);
    EXPECT_EQ(b->AddSignature("[CCS,30,40][SA-45E,10,20]"), 0);
    // Equal images show that contour order is lost while compiling, which is stricter than
    // comparing return values.
    EXPECT_EQ(Image(*a), Image(*b));
    vextest::LogCapture log;
    // A malformed group throws, while a well-formed group with an empty contour gives -1 and a log
    // line.
    EXPECT_THROW(a->AddSignature("[CS,10]"), VEXErrorException);
    EXPECT_EQ(a->AddSignature("[,1,2]"), -1);
    EXPECT_TRUE(log.Contains("IVH13Compiler. Error during inserting information into ivh classifier"));
}

TEST(Compilers, SavedSectionsAreSearchedByTheBase) {
    vextest::TempDir dir;
    fstorage* storage = fstorage_create(vex_default_allocator());
    ASSERT_EQ(fstorage_connect(storage, (dir / "base.fs").string().c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644,
                               FSTORAGE_MODE_WRITE, nullptr),
              0);
    {
        // The scope ends the compilers before the base is opened, so the searches can rely only on
        // what was saved.
        auto twelve = Make(12);
        ASSERT_GT(twelve->AddSignature("SA-45E;CCS;"), 0);
        auto ten = Make(10);
        ASSERT_GE(ten->AddSignature("hello world"), 0);
        auto md5 = Make(1);
        ASSERT_EQ(md5->AddSignature("000102030405060708090a0b0c0d0e0f"), 0);
        // No compiler for the classifier is saved separately, so saving kind 12 has to store the
        // classes its search needs.
        for (IVHCompiler* c : {twelve.get(), ten.get(), md5.get()}) ASSERT_EQ(c->Save(storage), 0);
    }
    IVHBase base(storage, vex_default_allocator(), kAccessRead);
    ASSERT_EQ(base.LoadMD5Sections(false, 1), 0);
    auto found = [&](uint32_t kind, const std::string& signature) {
        IVHAbstractSection* section = nullptr;
        EXPECT_EQ(base.GetSection(SectionOfKind(kind), &section), 0) << kind;
        if (section == nullptr) return false;
        IVHSignatureEntry request{reinterpret_cast<uint8_t*>(const_cast<char*>(signature.data())), signature.size(),
                                  kind, 0};
        bool hit = false;
        // No result entry is passed, so there is nothing to free.
        EXPECT_EQ(section->Search(&request, &hit, nullptr, true), 0);
        return hit;
    };
    std::string contours;  // the stored form of "SA-45E;CCS;"
    Put32(contours, 3);
    // S is 01, A-45 is 89 and E is 02; with C as 03, the second contour becomes 03 03 01.
    contours += "\x01\x89\x02";
    Put32(contours, 3);
    contours += "\x03\x03\x01";
    EXPECT_TRUE(found(12, contours));
    EXPECT_TRUE(found(10, "hello world"));
    EXPECT_TRUE(found(10, "hellp world"));  // within the default tolerance
    EXPECT_FALSE(found(10, "something else entirely"));
    // The length is spelled out because the first byte is zero and would otherwise end the string.
    EXPECT_TRUE(found(1, std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)));
    fstorage_close(storage);
    fstorage_destroy(storage);
}

}  // namespace
