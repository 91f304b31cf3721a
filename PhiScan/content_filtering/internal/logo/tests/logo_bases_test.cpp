/*
 * Tests the loading of the three logo bases and what is computed from them. Networks are written
 * as JSON, turned into the loader's text by the fixture script or given directly as text, then
 * loaded with a logo table and run on a zeroed input, where the bias alone decides an output.
 * LoadError and FinderError turn an exception into its text, so that success and failure fit one
 * table of cases. The finder tests combine the bases from a packed container or from loose
 * entries, and the last tests cover the reference sums and the logistic function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ap/cfg_file_system.h"
#include "ap/logistic.h"
#include "ap/packed_file.h"
#include "ap/readers.h"
#include "internal/logo/logo_finder.h"
#include "logo_fixtures.h"
#include "memory_entries.h"
#include "memory_file.h"
#include "trace_recorder.h"

namespace {

using ap::logo::DetectInput;
using ap::logo::NeuroDetector;

// A hidden neuron over the whole input with zero weights outputs 0.5; an output neuron [b, 0, 0]
// then outputs Logistic(b).
std::string Net(const std::string& outputs, const std::string& hidden = R"([{"count": 1761}])") {
    // The 1761 weights are one bias and 1760 inputs, the size that Detect feeds in. The hidden
    // layer goes before the outputs because the last layer in the JSON is the output layer.
    return logotest::Network(R"({"layers": [)" + hidden + ", " + outputs + "]}");
}

std::shared_ptr<NeuroDetector> Load(const std::string& network, const std::string& table = "") {
    std::istringstream stream(table);
    // The stream is gone when this returns, so the table has to be read during construction.
    return std::make_shared<NeuroDetector>(std::make_shared<aptest::MemoryFile>(network), stream);
}

std::string LoadError(const std::string& network) {
    try {
        Load(network);
    } catch (const ap::Error& e) {
        return e.what();
    }
    return "loaded";
}

TEST(NeuroDetector, CodeAndConfidenceFromTheOutputs) {
    // Logistic(0) is 0.5, and -2.19722457733622 is -ln 9, which gives 1 / (9 + 1) = 0.1. None of
    // the four outputs reaches the firing level, so code and org stay 0, while the two at 0.5
    // leave the confidence below 1.
    const auto detector =
        Load(Net("[[0, 0, 0], [0, 0, 0], [-2.19722457733622, 0, 0], [-2.19722457733622, 0, 0]]"), "1 7");
    const auto result = detector->Detect(DetectInput{});
    EXPECT_EQ(result->code, 0);
    EXPECT_EQ(result->org, 0);
    EXPECT_FLOAT_EQ(result->confidence, 0.875f);
    // Logistic(1.7346011) is just above 0.85 and fires; 0.8499 only counts as uncertain.
    const auto fired = Load(Net("[[1.7346011, 0, 0], [1.7339, 0, 0]]"), "1 7")->Detect(DetectInput{});
    // Codes count outputs from 1, as 0 means that nothing fired. The org is what the table "1 7"
    // holds for code 1.
    EXPECT_EQ(fired->code, 1);
    EXPECT_EQ(fired->org, 7);
    EXPECT_LT(fired->confidence, 1.0f);
    // Logistic(-2) is about 0.12, low enough to leave the confidence at exactly 1. The table is
    // empty here, which does not stop the detection.
    const auto quiet = Load(Net("[[1.7346011, 0, 0], [-2, 0, 0]]"))->Detect(DetectInput{});
    EXPECT_EQ(quiet->confidence, 1.0f);
}

TEST(NeuroDetector, DetectNamesAFirstNeuronOfTheWrongSize) {
    // This network loads, because the first layer itself sets the input size. The mismatch shows
    // only in Detect: 1760 weights less the bias leave 1759 inputs against the 1760 supplied.
    const auto detector = Load(Net("[[0, 0, 0]]", R"([{"count": 1760}])"));
    try {
        detector->Detect(DetectInput{});
        FAIL();
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(),
                     "SimplePerceptron::calc input size different from upper layer neuron input size: 1760 != 1759");
    }
}

TEST(NeuroDetector, NetworkLimits) {
    // Depth counts the hidden layers without the output layer. This makes one first layer, 19 more
    // in the loop and then the outputs, which is the largest depth accepted.
    std::string depth20 = R"({"layers": [[{"count": 1761}])";
    for (int i = 1; i < 20; ++i) depth20 += R"(, [[0, 0, 0]])";
    depth20 += R"(, [[0, 0, 0]]]})";
    std::string broken = Net("[[0, 0, 0]]");
    // Index 1 is the space after the one-digit depth. A newline there does not separate numbers as
    // a space does, so the conversion fails.
    broken[1] = '\n';
    // The text is the depth, then for each layer its neuron count, and for each neuron its weight
    // count and weights. So "1 1 3 0 0 0 1 3 0 0 0" is one hidden layer of one neuron and an
    // output layer of one neuron, three weights each. A neuron needs at least a bias and one
    // weight per input, and spare weights are accepted. Data may end early only inside the weights
    // of the very last neuron.
    const struct {
        const char* name;
        std::string network;
        const char* error;
    } cases[] = {
        {"depth 1", Net("[[0, 0, 0]]"), "loaded"},
        {"depth 20", logotest::Network(depth20), "loaded"},
        {"depth 0", "0 ", "invalid neural network depth0"},
        {"depth 21", "21 ", "invalid neural network depth21"},
        {"negative depth", "-1 ", "invalid neural network depth18446744073709551615"},
        {"3 weights", "1 1 3 0 0 0 1 3 0 0 0", "loaded"},
        {"100000 weights", Net("[[0, 0, 0]]", R"([{"count": 100000}])"), "loaded"},
        {"2 weights", "1 1 2 0 0 ", "Neuron::load invalid amount of weights"},
        {"100001 weights", "1 1 100001 ", "Neuron::load invalid amount of weights"},
        {"no final space", logotest::Network(R"({"layers": [[[0, 0, 0]], [[0, 0, 0]]]})", false), "loaded"},
        {"line break", broken, "bad lexical cast: source type value could not be interpreted as target"},
        {"bad weight", "1 1 3 0 x 0 1 3 0 0 0", "FloatParser: wrong first symbol"},
        {"short last neuron", "1 1 3 0 0 0 1 3 0.5", "loaded"},
        {"short earlier neuron", "1 1 3 0 0", "invalid neural network: unexpected end of data"},
        {"count missing", "1 1 3 0 0 0 ", "invalid neural network: unexpected end of data"},
        {"empty", "", "invalid neural network: unexpected end of data"},
        {"number too long", "1 " + std::string(1100, '1'), "invalid neural network: number too long"},
        {"empty layer", "1 0 1 3 0 0 0", "invalid neural network: empty layer"},
        {"empty output layer", "1 1 3 0 0 0 0 ", "invalid neural network: empty layer"},
        {"first layer, later neuron shorter", Net("[[0, 0, 0]]", R"([{"count": 1761}, {"count": 1000}])"),
         "invalid neural network: neuron has fewer weights than inputs"},
        {"first layer, later neuron longer", Net("[[0, 0, 0, 0]]", R"([{"count": 1761}, {"count": 1800}])"),
         "loaded"},
        {"later layer shorter", "1 3 3 0 0 0 3 0 0 0 3 0 0 0 1 3 0 0 0",
         "invalid neural network: neuron has fewer weights than inputs"},
        {"huge layer", "1 1000000 3 0 0 0 1 3 0 0 0", "invalid neural network: layer size exceeds data"},
        {"negative layer", "1 -1 3 0 0 0 1 3 0 0 0", "invalid neural network: layer size exceeds data"},
        {"33 outputs", logotest::Network(R"({"layers": [[[0, 0, 0]], [)" + [] {
             // One output from here and 32 from the loop make 33, one above the limit.
             std::string outs = "[0, 0, 0]";
             for (int i = 1; i < 33; ++i) outs += ", [0, 0, 0]";
             return outs;
         }() + "]]}"),
         "invalid neural network: more than 32 outputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LoadError(c.network), c.error);
    }
    const auto short_last = Load("1 1 3 0 0 0 1 3 0.5");
    // The weights that were not in the data are filled with 0.0, so the neuron keeps its declared
    // size of three.
    EXPECT_EQ(short_last->net().output[0], (std::vector<double>{0.5, 0.0, 0.0}));
}

TEST(NeuroDetector, LogoTable) {
    // The recorder has to exist before Load, since the line it checks is written while the table
    // loads.
    aptest::TraceRecorder trace;
    const auto detector = Load(Net("[[0, 0, 0]]"), "0 5\n3 0 1 7\n2 8 1 9 x 4 4");
    // Pairs with a zero on either side, "0 5" and "3 0", are dropped. The later "1 9" replaces "1
    // 7", and "x" ends the reading, so "4 4" is not seen. The logged count is of the two entries
    // kept.
    EXPECT_EQ(detector->table(), (std::map<int32_t, int32_t>{{1, 9}, {2, 8}}));
    EXPECT_EQ(trace.lines(), (std::vector<std::string>{"0l2o: loaded 2 logos"}));
}

std::shared_ptr<ap::CfgFileSystemI> Entries(const std::vector<std::pair<std::string, std::string>>& entries) {
    auto files = std::make_shared<aptest::MemoryEntries>();
    for (const auto& [name, bytes] : entries) files->Put(name, bytes);
    return ap::CreateCfgFileSystem(files);
}

std::string FinderError(const std::shared_ptr<ap::CfgFileSystemI>& files) {
    try {
        ap::CreateLogoFinder(*files);
    } catch (const ap::Error& e) {
        return e.what();
    }
    return "made";
}

TEST(LogoFinder, MadeFromTheScriptsBasesInAContainer) {
    const auto network = logotest::LogoBase("neurobase.neur");
    const auto l2o = logotest::LogoBase("l2o");
    const auto sums = logotest::LogoBase("sums_db");
    const auto packed = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        return ap::CreateCfgFileSystem(ap::PackedFile::Open(std::make_shared<aptest::MemoryFile>(aptest::Pack(entries))));
    };
    const auto files = packed({{"neurobase.neur", network}, {"l2o", l2o}, {"sums_db", sums}});
    const auto finder = ap::CreateLogoFinder(*files);
    ASSERT_TRUE(finder->db()->detector);
    EXPECT_EQ(finder->db()->sums->size(), 1u);
    // The default network must find no logo in a zeroed input.
    EXPECT_EQ(finder->db()->detector->Detect(DetectInput{})->code, 0);
    // One base is left out at a time, and the texts differ with the loader that meets the gap.
    EXPECT_EQ(FinderError(packed({{"neurobase.neur", network}, {"l2o", l2o}})), "SumsDB: nulled readable interface");
    EXPECT_EQ(FinderError(Entries({{"neurobase.neur", network}, {"sums_db", sums}})), "null readable for tell");
    EXPECT_EQ(FinderError(Entries({{"l2o", l2o}, {"sums_db", sums}})), "failed to load nlogo detector");
}

TEST(SumsDB, ChecksTheSummedDifference) {
    // Records are split by whitespace, not by lines: the second record for id 2 starts at the end
    // of a line and replaces the first. Id 3 has only three numbers and is dropped, which leaves
    // two ids.
    ap::SumsDB sums(std::make_shared<aptest::MemoryFile>("1 0 0 0 0\n2 1 1 1 1 2\n0.5 0.5 0.5 0.5\n3 1 2 3"));
    EXPECT_EQ(sums.size(), 2u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The differences add up across the four numbers, so 0.005 + 0.0049 = 0.0099 still matches.
    // Their signs do not cancel, and a NaN makes the sum NaN, which compares as not below the
    // tolerance.
    const struct {
        int32_t id;
        float measured[4];
        bool match;
    } cases[] = {
        {1, {0.0099f, 0, 0, 0}, true},  {1, {0.005f, 0, 0.0049f, 0}, true}, {1, {0.01f, 0, 0, 0}, false},
        {1, {0, 0, 0, -0.01f}, false},  {1, {nan, 0, 0, 0}, false},        {2, {0.5f, 0.5f, 0.5f, 0.5f}, true},
        {2, {1, 1, 1, 1}, false},       {3, {1, 2, 3, 0}, false},          {4, {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(sums.Check(c.id, c.measured), c.match);
    }
    try {
        ap::SumsDB missing(nullptr);
        FAIL();
    } catch (const ap::Error& e) {
        EXPECT_STREQ(e.what(), "SumsDB: nulled readable interface");
    }
    // An empty source is a valid database without ids, unlike a null one.
    EXPECT_EQ(ap::SumsDB(std::make_shared<aptest::MemoryFile>("")).size(), 0u);
}

TEST(Logistic, IsTheTextbookExpression) {
    // The ends cover overflow and underflow: exp(745) is infinite, which gives 0, and exp(-710)
    // vanishes beside 1, which gives 1.
    for (double x : {-745.0, -30.0, -1.5, -1e-9, 0.0, 1e-9, 0.25, 1.0, 7.5, 40.0, 710.0}) {
        const double expected = 1 / (std::exp(-x) + 1);
        const double got = ap::Logistic(x);
        // Comparing bytes allows no rounding difference, so a rearranged formula that is merely
        // close would fail.
        EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0) << x;
    }
    EXPECT_EQ(ap::Logistic(0.0), 0.5);
}

}  // namespace
