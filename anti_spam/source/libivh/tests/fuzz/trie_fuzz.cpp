// Whatever bytes it is given become a stored trie of each element type, searched with keys cut
// from the same bytes at several tolerances. No search may read outside the image.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "DIdavo/VEXAllocator.h"
#include "DIdavo/vex_log.h"
#include "IVHTrieTree.h"

namespace {

template <class T>
void Probe(const uint8_t* data, size_t size) {
    ivh::IVHTrieTree<T> trie(vex_default_allocator(), 1, true);
    const std::vector<uint8_t> image(data, data + size);  // exact bounds for the sanitiser
    trie.Deserialize(image.data(), image.size());
    for (int percent : {0, 15, 40}) {
        trie.SetTolerances(percent, percent);
        for (size_t at = 0; at < size && at < 256; at += 13) {
            const size_t length = (size - at) < 24 ? size - at : 24;
            trie.Search({data + at, length});
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vex_set_log_level(VEX_LOG_QUIET);
    Probe<char>(data, size);
    Probe<int>(data, size);
    Probe<ZAR::segment_info>(data, size);
    return 0;
}
