// The cloud client's reading of an answer: whatever the service sends comes back through the
// request callback, is decoded and then read as the rules read it.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "VEXCloudTransportClient.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
};

int Answer(void* user_data, const VEXAllocator* allocator, unsigned, const char*, size_t, CloudResponse* response) {
    const auto* input = static_cast<const Input*>(user_data);
    *response = {nullptr, 0};
    if (input->size == 0) return 0;
    auto* copy = static_cast<char*>(VEXMalloc(allocator, input->size));
    if (copy == nullptr) return 3;
    std::memcpy(copy, input->data, input->size);
    *response = {copy, input->size};
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input{data, size};
    const CloudTransportCallbacks callbacks{Answer, nullptr, &input};
    VEXCloudTransportClient client(vex_default_allocator());
    if (client.SetRequestString("k", "v") != 0 || client.RequestSerialize() != 0) return 0;
    if (client.Send(&callbacks, 100) != 0 || client.ResponseDeserialize() != 0) return 0;
    int value = 0;
    client.ReadAnswer(&value);
    client.GetAnswerString("answer1");
    client.GetAnswerString("");
    client.GetPQM2Result(nullptr, nullptr);
    return 0;
}
