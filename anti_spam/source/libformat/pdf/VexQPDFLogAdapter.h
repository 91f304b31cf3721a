#pragma once

#include <qpdf/Pipeline.hh>

#include <string>

namespace pdf {

// The PDF library's warnings and errors, a line at a time, into the engine log.
class VexQPDFLogAdapter : public Pipeline {
public:
    VexQPDFLogAdapter() : Pipeline("vex_log_adapter", nullptr) {}
    void write(unsigned char const* bytes, size_t length) override;
    void finish() override;

private:
    void Flush();
    std::string pending_;
};

}  // namespace pdf
