/*
 * Reads a layered logistic network from a token stream and turns a grid of 32 by 55 values into a
 * logo code, a confidence and an organisation. The bounds on layer sizes, weight counts and
 * outputs are checked while loading, and the calculation then indexes weights relying on them.
 * Construction fills the network and the code table; detection only reads both and keeps its
 * working values in locals.
 */
#include "internal/logo/neuro_detector.h"

#include "ap/error.h"
#include "ap/float_parser.h"
#include "ap/logistic.h"
#include "ap/readers.h"
#include "ap/trace.h"
#include "internal/logo/logo_types.h"

namespace ap::logo {

namespace {

constexpr uint64_t kMaxDepth = 20;
constexpr uint64_t kMinWeights = 3;
constexpr uint64_t kMaxWeights = 100000;
constexpr uint64_t kMaxOutputs = 32;  // one bit of the logo code each

// `inputs` is the previous layer's size, 0 for the first layer, whose neurons are held to its
// first neuron instead.
void LoadLayer(NetTokenReader& reader, NeuroDetector::Layer& layer, uint64_t inputs, bool last) {
    const uint64_t count = reader.ReadUnsigned();
    if (count == 0) ThrowError("invalid neural network: empty layer");
    // Every neuron takes at least its weight count and a space; the last may end the data.
    if (count > (reader.Remaining() + 1) / 2) ThrowError("invalid neural network: layer size exceeds data");
    layer.assign(count, {});
    std::string token;
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t weights = reader.ReadUnsigned();
        // The subtraction is unsigned, so counts 0 to 2 wrap to huge values and one comparison
        // accepts just 3 to 100000.
        if (weights - kMinWeights > kMaxWeights - kMinWeights) ThrowError("Neuron::load invalid amount of weights");
        // One bias plus one weight per input: after a layer of 10 neurons each neuron needs at
        // least 11. Detect leaves surplus weights unused.
        const uint64_t needed = inputs ? inputs + 1 : (i ? layer[0].size() : 0);
        if (weights < needed) ThrowError("invalid neural network: neuron has fewer weights than inputs");
        auto& neuron = layer[i];
        // If the data ends inside the final neuron, its unread weights keep this zero.
        neuron.assign(weights, 0.0);
        for (uint64_t w = 0; w < weights; ++w) {
            if (!reader.Next(token)) {
                // Only the network's very last neuron may end short; any other leaves a count unread.
                if (last && i + 1 == count) return;
                ThrowError("invalid neural network: unexpected end of data");
            }
            neuron[w] = FloatParser::Parse(token);
        }
    }
}

}  // namespace

void NeuroDetector::NeuroNet::Load(NetTokenReader& reader) {
    const uint64_t depth = reader.ReadUnsigned();
    if (depth - 1 > kMaxDepth - 1) ThrowError("invalid neural network depth" + std::to_string(depth));
    hidden.assign(depth, {});
    uint64_t inputs = 0;
    for (auto& layer : hidden) {
        LoadLayer(reader, layer, inputs, false);
        inputs = layer.size();
    }
    LoadLayer(reader, output, inputs, true);
    // Detect shifts 1u by the output index, so a 33rd output would have no bit.
    if (output.size() > kMaxOutputs) ThrowError("invalid neural network: more than 32 outputs");
}

NeuroDetector::NeuroDetector(const std::shared_ptr<ReadableFileI>& network, std::istream& table)
    : net_(std::make_shared<NeuroNet>()) {
    if (!network) throw Error("failed to load nlogo detector");
    if (!table) throw Error("failed to load l2o map");
    NetTokenReader reader(network);
    net_->Load(reader);
    // A failed read ends the table without an error and keeps the pairs read so far. Pairs with a
    // zero are skipped, and a repeated code takes its last organisation.
    while (!table.eof()) {
        int32_t code = 0;
        int32_t org = 0;
        if (!(table >> code >> org)) break;
        if (code == 0 || org == 0) continue;
        table_[code] = org;
    }
    AP_TRACE(Info) << "l2o: loaded " << table_.size() << " logos";
}

std::shared_ptr<DetectResult> NeuroDetector::Detect(const DetectInput& input) const {
    auto result = std::make_shared<DetectResult>();
    // The first neuron's weights less the bias give the input width, which must be 32 * 55 = 1760.
    // LoadLayer made the other first-layer neurons at least as long, so testing one is enough.
    const uint64_t m = net_->hidden.front().front().size() - 1;
    if (m != input.size())
        ThrowError("SimplePerceptron::calc input size different from upper layer neuron input size: " +
                   std::to_string(input.size()) + " != " + std::to_string(m));
    std::vector<double> values(input.begin(), input.end());
    std::vector<double> next;
    auto compute = [&](const Layer& layer) {
        next.resize(layer.size());
        for (size_t k = 0; k < layer.size(); ++k) {
            const Neuron& w = layer[k];
            double sum = w[0];
            for (size_t i = 0; i < values.size(); ++i) sum += w[i + 1] * values[i];
            next[k] = Logistic(sum);
        }
        // The results become the next layer's input, so values.size() now equals this layer's
        // neuron count.
        values.swap(next);
    };
    for (const auto& layer : net_->hidden) compute(layer);
    compute(net_->output);
    double uncertain_sum = 0.0;
    uint32_t uncertain = 0;
    uint32_t code = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const double y = values[i];
        // An output of 0.85 or more sets its bit; one between 0.15 and 0.85 leaves it clear but
        // lowers the confidence.
        if (y + 0.15 >= 1.0) {
            code |= 1u << i;
        } else if (y - 0.15 > 0) {
            ++uncertain;
            uncertain_sum += y - 0.15;
        }
    }
    const double n = static_cast<double>(values.size());
    result->code = static_cast<int32_t>(code);
    // With 10 outputs, two of them at 0.5 and 0.3, the sum is 0.35 + 0.15 = 0.5 and the confidence
    // 1 - 0.5 / (0.7 * 2 * 10), about 0.964. With no uncertain output the divisor would be zero,
    // hence the fixed 1.
    result->confidence = static_cast<float>(uncertain ? 1.0 - uncertain_sum / (0.7 * uncertain * n) : 1.0);
    const auto it = table_.find(result->code);
    // A code the table lacks leaves org at 0.
    if (it != table_.end()) result->org = it->second;
    return result;
}

std::shared_ptr<LogoDetectorI> CreateNeuroDetector(CfgFileSystemI& files) {
    const auto table = OpenReadableStream(files.OpenEntry("l2o"));
    return std::make_shared<NeuroDetector>(files.OpenEntry("neurobase.neur"), *table);
}

}  // namespace ap::logo
