// The settings store over arbitrary "cfg.txt" text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ap/cfg_file_system.h"
#include "ap/error.h"
#include "memory_file.h"

namespace {

// A container with a single entry, so the input bytes reach the store as its "cfg.txt".
class OneEntry : public ap::FileSystemI {
public:
    explicit OneEntry(std::string text) : text_(std::move(text)) {}
    std::shared_ptr<ap::ReadableFileI> OpenEntry(const std::string& name) override {
        return name == "cfg.txt" ? std::make_shared<aptest::MemoryFile>(text_) : nullptr;
    }
    void ForEachEntry(const std::function<void(const std::string&)>& callback) override { callback("cfg.txt"); }

private:
    std::string text_;
};

}  // namespace

// Malformed text is expected to raise ap::Error, which is swallowed; any other exception escapes
// and ends the run. The inner try covers the lookup of "k", which fails unless the input defines
// it as a number.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto store =
            ap::CreateCfgFileSystem(std::make_shared<OneEntry>(std::string(reinterpret_cast<const char*>(data), size)));
        try {
            store->GetDouble("k");
        } catch (const ap::Error&) {
        }
    } catch (const ap::Error&) {
    }
    return 0;
}
