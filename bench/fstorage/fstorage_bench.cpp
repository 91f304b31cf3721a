/*
 * Measures the cost of reaching one section of a shared container through a short-lived clone,
 * with one thread and with eight. A writer first fills a temporary file and closes it, and then a
 * root object is connected to the finished file in shared mode. Every benchmark thread clones that
 * one root, looks up a section, asks for its data and destroys its clone. The root therefore has
 * to outlive all clones, which holds because it lives in a function-local static until the process
 * ends.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "fstorage.h"

namespace {

constexpr uint32_t kSections = 200;

// A mapped root over a 200-section container in a temporary file, made once for all runs.
class SharedBase {
public:
    SharedBase() {
        vex_set_log_level(VEX_LOG_WARNING);
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char folder[] = "/tmp/vex-bench-XXXXXX";
        if (!mkdtemp(folder)) {
            abort();
        }
        folder_ = folder;
        path_ = folder_ + "/base";
        fstorage* writer = fstorage_create(vex_default_allocator());
        if (fstorage_connect(writer, path_.c_str(), O_RDWR | O_CREAT, 0644, FSTORAGE_MODE_WRITE, nullptr) != 0) {
            abort();
        }
        // Ids run from 1 to 200 and sizes grow with them: section 1 holds 80 bytes, section 200
        // holds 3264.
        for (uint32_t id = 1; id <= kSections; ++id) {
            std::string data(64 + id * 16, static_cast<char>(id));
            fstorage_section_set_data(fstorage_section_create(writer, id), data.data(), data.size());
        }
        // The writer is closed, with its result checked, before the root opens the same path for
        // reading.
        if (fstorage_close(writer) != 0) {
            abort();
        }
        fstorage_destroy(writer);
        root_ = fstorage_create(vex_default_allocator());
        if (fstorage_connect_shared(root_, path_.c_str(), nullptr) != 0) {
            abort();
        }
    }
    // The root goes first, then the file, then the folder, as rmdir removes only an empty
    // directory.
    ~SharedBase() {
        fstorage_destroy(root_);
        unlink(path_.c_str());
        rmdir(folder_.c_str());
    }
    fstorage* root() const { return root_; }

private:
    std::string folder_, path_;
    fstorage* root_ = nullptr;
};

SharedBase& Base() {
    // Built on the first call; the language makes other threads wait until that construction has
    // finished.
    static SharedBase base;
    return base;
}

// Clone, find one section, map its data, and give the clone back: one message's way to its base.
void BM_CloneFindGetData(benchmark::State& state) {
    fstorage* root = Base().root();
    // Threads start 23 sections apart: thread 0 at id 1, thread 7 at 7 * 23 % 200 + 1 = 162.
    uint32_t id = static_cast<uint32_t>(state.thread_index()) * 23 % kSections + 1;
    for (auto _ : state) {
        fstorage* clone = fstorage_clone(root);
        fstorage_section* s = fstorage_find_section(clone, id);
        benchmark::DoNotOptimize(fstorage_section_get_data(s));
        fstorage_destroy(clone);
        // Steps through the ids in order and wraps from 200 to 1, so the id stays within the
        // sections that exist.
        id = id % kSections + 1;
    }
}
BENCHMARK(BM_CloneFindGetData)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
