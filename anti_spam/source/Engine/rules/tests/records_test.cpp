// The Lua view of the checksum-service records: value fields convert as numbers of their width,
// arrays check their index, and what describes the builder's memory cannot be written.

#include <gtest/gtest.h>

#include <cstring>

#include "binding_fixture.h"
#include "pqm/pqm_types.h"
#include "spy_api.h"

namespace bindingtest {
namespace {

// Records laid out as the shingles builder leaves them.
struct BuiltRecords {
    // The constructor links these two into a list, so that the tests can follow chunk.next from
    // the first to the second.
    chunk_ref chunks[2] = {{1, 5, 0, 5, nullptr}, {6, 9, 6, 3, nullptr}};
    // The last shingle has no chunk, which covers a null pointer read as nil.
    shingle long_shingles[3] = {{101, &chunks[0]}, {102, &chunks[1]}, {103, nullptr}};
    char text[8] = "abc def";
    PQM2_shingles records[2] = {};

    // Points the first record at arrays inside this same object, so a copy of BuiltRecords would
    // still refer to the original's memory.
    BuiltRecords() {
        chunks[0].next = &chunks[1];
        records[0].sh.sarr = long_shingles;
        records[0].sh.num = 3;
        records[0].sh.num_alloc = 3;
        records[0].sh.nt.ntxt = text;
        records[0].sh.nt.len = 7;
        records[0].sh.nt.chunks_pool = chunks;
        // The second record has a count but no buffers; the write test later relies on its sarr
        // being null.
        records[1].request_query_num = 4;
    }
    // Gives a view of the records, not a copy, so they must outlive its use.
    ShinglesArr Array() { return ShinglesArr{records, 2}; }
};

class RecordsTest : public BindingTest {
protected:
    void SetUp() override {
        BindingTest::SetUp();
        spy_.built() = built_.Array();
        // Lua counts these arrays from 1, so hashes[1] reads 1000 and hashes[100] reads 1099. In
        // the same way nips[2] below is nips[3] in a script.
        for (size_t i = 0; i < MAX_HASHES; ++i) {
            spy_.query().hset[0].hashes[i] = 1000 + i;
        }
        spy_.query().hres[0].nips[2] = 7;
        SetGlobal("ctx", static_cast<InterpreterAPI*>(&spy_), "InterpreterAPI");
        // These globals are the short names used by the cases below. They refer to parts of the
        // same records, so a write through hdr shows up in query.hset[1].hh.
        ASSERT_EQ(Run("built = ctx:GetBuiltShingles() query = ctx:PQM2GetQuery(0) "
                      "record = built:GetShingle(0) sh = record.sh hdr = query.hset[1].hh"),
                  "");
    }
    SpyAPI spy_;
    BuiltRecords built_;
};

TEST_F(RecordsTest, FieldsReadAndConvert) {
    // Array fields count from 1 and raise an error outside their range, while GetShingle counts
    // from 0 and gives nil. Writes wrap to the field's width: 300 in nh leaves 300 - 256 = 44, and
    // -1 in ncopies becomes 4294967295. Fractions are cut towards zero, so -2.9 becomes -2. Text
    // that is no number raises an error for nh but stores 0 in a hashes element. Later rows see
    // what earlier ones wrote.
    const struct {
        const char* code;
        const char* value;
    } cases[] = {
        {"built.mShinglesCount", "2.0"},
        {"sh.num .. ',' .. sh.nt.len .. ',' .. sh.nt.ntxt", "3.0,7.0,abc def"},
        {"sh.nt.utxt", "nil"},
        {"sh:GetShingle(1).hv .. ',' .. sh:GetShingle(0).chunk.next.e_pos", "102.0,9.0"},
        {"sh.sarr.hv .. ',' .. sh.nt.chunks_pool.olen", "101.0,5.0"},
        {"sh:GetShingle(2).chunk", "nil"},
        {"sh:GetShingle(3)", "nil"},
        {"sh:GetShingle(-1)", "nil"},
        {"built:GetShingle(1).request_query_num", "4.0"},
        {"built:GetShingle(2)", "nil"},
        {"built:GetShingle(-1)", "nil"},
        {"query.hset[1].hashes[1] .. ',' .. query.hset[1].hashes[100]", "1000.0,1099.0"},
        {"query.hres[1].nips[3]", "7.0"},
        {"MAX_HASHES .. MAX_HASHES_SETS .. MAX_QUERIES .. CL_STAT_CLEAN .. SHORT_CHUNKS",
         "100.010.08.05.02.0"},
        // Writes of values, converted to the field's width.
        {"(function() hdr.nh = 300 return hdr.nh end)()", "44.0"},
        {"(function() hdr.ncopies = -1 return hdr.ncopies end)()", "4294967295.0"},
        {"(function() built.mPqm2Shingles.shs.nt.size_alloc = 0 end)()",
         "error: invalid type in variable assignment."},
        {"(function() local c = sh.sarr.chunk c.s_pos = -2.9 return c.s_pos end)()", "-2.0"},
        {"(function() local c = sh.sarr.chunk c.s_pos = 2.9 return c.s_pos end)()", "2.0"},
        {"(function() record.visible = true record.visible = nil return record.visible end)()", "false"},
        {"(function() record.request_hash_num = '12' return record.request_hash_num end)()", "12.0"},
        {"(function() query.hset[1].hashes[2] = 'x' return query.hset[1].hashes[2] end)()", "0.0"},
        {"(function() query.hres[2] = query.hres[1] return query.hres[2].nips[3] end)()", "7.0"},
        {"(function() hdr.nh = 'x' end)()", "error: invalid type in variable assignment."},
        // Indexing.
        {"query.hset[1].hashes[0]", "error: array indexing out of range."},
        {"query.hset[1].hashes[101]", "error: array indexing out of range."},
        {"query.hres[1].nips[4]", "error: array indexing out of range."},
        {"query.hres[11]", "error: array indexing out of range."},
        {"query.hset[1].hashes['x']", "error: invalid type in array indexing."},
    };
    for (const auto& c : cases) {
        const std::string got = Eval(c.code);
        // Compares as many characters as the expected value has, because error messages run on
        // after the part given here.
        EXPECT_EQ(got.substr(0, std::strlen(c.value)), c.value) << c.code << " gave " << got;
    }
}

// Nothing a script writes can point native code at memory of its choosing.
TEST_F(RecordsTest, BuilderMemoryCannotBeRedirected) {
    // Counts are refused along with pointers, since a raised count could carry an index past the
    // end of its buffer. Assigning sh.sarr to itself is refused too, so the refusal depends on the
    // field and not on the value.
    const char* writes[] = {
        "sh.sarr = nil",
        "sh.sarr = sh.sarr",
        "sh.num = 1000",
        "sh.num_alloc = 1000",
        "built.mShinglesCount = 100",
        "built.mPqm2Shingles = record",
        "sh.nt.ntxt = 'x'",
        "sh.nt.utxt = nil",
        "sh.nt.len = 9",
        "sh.nt.ulen = 9",
        "sh.nt.chunks_pool = nil",
        "sh.nt.chunks_alloc = 9",
        "sh.nt.chunks_used = 9",
        "sh.nt.size_alloc = 9",
        "sh.sarr.chunk = nil",
        "sh.sarr.chunk.next = nil",
        // Inline records and record elements copy only from a record of their own class.
        "query.hset[1].hh = nil",
        "query.hset[1].hh = sh",
        "query.hres[1] = nil",
        "query.hset[1] = query.hres[1]",
        "query.hset[1].hh = 5",
    };
    for (const char* write : writes) {
        const std::string got = Run(write);
        EXPECT_EQ(got.rfind("invalid type in variable assignment.", 0), 0u) << write << " gave " << got;
    }
    // The error text alone would not prove that memory stayed as it was, so the native records are
    // checked as well.
    EXPECT_EQ(built_.records[0].sh.num, 3);
    EXPECT_EQ(built_.records[0].sh.sarr, built_.long_shingles);
    EXPECT_EQ(built_.records[0].sh.nt.ntxt, built_.text);
    EXPECT_EQ(built_.chunks[0].next, &built_.chunks[1]);
    // Copying a record that holds buffers would make the builder free them twice.
    for (const char* write :
         {"built:GetShingle(1).sh = sh", "built:GetShingle(1).shs = sh", "sh.nt = sh.nt"}) {
        EXPECT_EQ(Run(write).rfind("invalid type in variable assignment.", 0), 0u) << write;
    }
    // The second record started without an array. If the refused copy had gone through, it would
    // now share the first record's array.
    EXPECT_EQ(built_.records[1].sh.sarr, nullptr);
    // Records without pointers copy whole.
    ASSERT_EQ(Run("query.hset[2].hh = hdr query.hset[2] = query.hset[1]"), "");
    // The last element shows that the whole set was copied and not just its header.
    EXPECT_EQ(Eval("query.hset[2].hashes[100]"), "1099.0");
}

// The shingles copy and the records it reaches belong to the check; a query answer is a value.
TEST_F(RecordsTest, BuiltShinglesDieWithTheirCheckAndQueriesStay) {
    // A nil self and a self of another class are told apart: the first is an invalid self, the
    // second an argument error.
    EXPECT_EQ(Run("shingles.GetShingle(nil, 0)"), "invalid 'self' in function 'GetShingle'");
    EXPECT_EQ(Run("shingles.GetShingle(hdr, 0)").rfind("error in function 'GetShingle'.", 0), 0u);
    NextCheck();
    // Variables that lead into the built shingles, directly or through record and sh, must fail
    // once their check is over. The last row expects no error: query still holds its values, so
    // the assert passes.
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"built:GetShingle(0)", "invalid 'self' in function 'GetShingle'"},
        {"x = built.mShinglesCount", "invalid 'self' in accessing variable 'mShinglesCount'"},
        {"x = record.visible", "invalid 'self' in accessing variable 'visible'"},
        {"x = sh.num", "invalid 'self' in accessing variable 'num'"},
        {"assert(query.status == 0 and query.hset[1].hashes[100] == 1099)", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.code), c.error) << c.code;
    }
}

}  // namespace
}  // namespace bindingtest
