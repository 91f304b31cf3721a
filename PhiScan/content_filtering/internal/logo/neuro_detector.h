#pragma once

// The neural logo detector over "neurobase.neur" and its logo-to-organisation table "l2o".

#include <array>
#include <cstdint>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap/cfg_file_system.h"
#include "ap/net_token_reader.h"
#include "ap/readable.h"

namespace ap::logo {

constexpr size_t kDetectRows = 32;
constexpr size_t kDetectColumns = 55;
using DetectInput = std::array<double, kDetectRows * kDetectColumns>;

struct DetectResult {
    int64_t org = 0;
    int32_t code = 0;
    std::string texts[3];
    DetectInput input{};
    float confidence = 0.0f;
};

class LogoDetectorI {
public:
    virtual std::shared_ptr<DetectResult> Detect(const DetectInput& input) const = 0;
    virtual ~LogoDetectorI() = default;
};

class NeuroDetector : public LogoDetectorI {
public:
    using Neuron = std::vector<double>;
    using Layer = std::vector<Neuron>;
    struct NeuroNet {
        std::vector<Layer> hidden;
        Layer output;
        // Refuses, besides the format's own limits, layers that the computation could not run.
        void Load(NetTokenReader& reader);
    };

    // ap::logo::Error "failed to load nlogo detector" without a network, "failed to load l2o map"
    // for a failed table stream.
    NeuroDetector(const std::shared_ptr<ReadableFileI>& network, std::istream& table);

    std::shared_ptr<DetectResult> Detect(const DetectInput& input) const override;
    const std::map<int32_t, int32_t>& table() const { return table_; }
    const NeuroNet& net() const { return *net_; }

private:
    std::shared_ptr<NeuroNet> net_;
    std::map<int32_t, int32_t> table_;
};

std::shared_ptr<LogoDetectorI> CreateNeuroDetector(CfgFileSystemI& files);

}  // namespace ap::logo
