/*
 * Runs Python scripts through a shell pipe and turns the storages' two-call name protocol into
 * plain strings; the name functions differ in the getter they hand to the shared template.
 */
#include "storage_fixture.h"

#include <cstdio>
#include <fstream>

#include "testing/temp_dir.h"

namespace storage_test {

std::string RunPython(const std::string& script, const std::string& input) {
    vextest::TempDir dir;
    const auto path = dir.Write("script.py", script);
    const auto in = dir.Write("input", input);
    const std::string command = "python3 " + path.string() + " < " + in.string();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return "popen failed";
    std::string out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A failing script leaves its output so far plus this marker, so a comparison with the
    // expected text does not pass on a truncated result.
    if (pclose(pipe) != 0) out += "<python failed>";
    return out;
}

namespace {
template <typename Get>
std::string Read(Get get) {
    uint32_t length = 0;
    // With no buffer the getter just reports the length; the second call fills the text and
    // updates that length, to which the text is then cut.
    if (get(nullptr, &length) < 0) return "";
    std::string text(length, '\0');
    if (get(text.data(), &length) < 0) return "";
    text.resize(length);
    return text;
}
}  // namespace

std::string NodeName(oxa::IStorage* node) {
    return Read([&](char* b, uint32_t* l) { return node->GetName(b, l); });
}
std::string ChildNodeName(oxa::IStorage* node, uint32_t index) {
    return Read([&](char* b, uint32_t* l) { return node->GetNodeName(index, b, l); });
}
std::string ValueName(oxa::IStorage* node, uint32_t index) {
    return Read([&](char* b, uint32_t* l) { return node->GetValueName(index, b, l); });
}

}  // namespace storage_test
