// The checksum library's entry points and its interface object's operations.

#include <new>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "plugin/PluginInterface.h"
#include "pqm/pqm_library_interface.h"
#include "pqm/pqm_vocabulary.h"
#include "vex_export.h"

namespace {

// The allocator appears twice because the first argument tells NewOrThrow where to allocate, while
// the rest go to the constructor of PqmLibraryInterface.
PluginInterface* MakeInterface(const VEXAllocator* allocator, dynamic_context_t* context) {
    return vex::NewOrThrow<PqmLibraryInterface>(allocator, allocator, context);
}

}  // namespace

VEX_EXPORT_C int LibraryId() { return kPqmLibraryId; }
VEX_EXPORT_C int LoaderVersionMajor() { return 5; }
VEX_EXPORT_C int LoaderVersionMinor() { return 7; }
VEX_EXPORT_C int LoaderVersionCrFix() { return 0; }

// Returns 0 as soon as one step fails, otherwise the result of the registration. The globals come
// first, then the library slot must exist, and then MakeInterface is handed over as the factory
// for the interface.
VEX_EXPORT_C int InitLibrary(dynamic_context_t* context, const VEXAllocator* allocator, PluginLocation*, uint32_t) {
    if (!init_library_globals(context, allocator)) return false;
    if (context_get_library_slot(context, kPqmLibraryId) == nullptr) return false;
    return context_register_interface(context, kPqmLibraryInterfaceId, kPqmLibraryId, MakeInterface);
}

int PqmLibraryInterface::IsValidVerdict(uint16_t value) { return PqmIsValidVerdict(value); }

char* PqmLibraryInterface::VerdictText(uint16_t value, char* buffer, size_t size) {
    return PqmVerdictText(value, buffer, size);
}

int PqmLibraryInterface::MakeMapFromFile(const PqmResolverContext* context, const char* config_path,
                                         const char* map_path) {
    // The trailing null and 0 are fixed here, so a caller through the interface gets back nothing
    // but the int result.
    return PqmMakeMapFromFile(context, config_path, map_path, nullptr, 0);
}

int PqmLibraryInterface::MakeMapFromText(const PqmResolverContext* context, const char* text, size_t length,
                                         const char* map_path) {
    return PqmMakeMapFromText(context, text, length, map_path, nullptr, 0);
}

int PqmLibraryInterface::MakeMap2FromFile(const VEXAllocator* allocator, const char* config_path,
                                          const char* map_path) {
    // Once the pairs are read, the result is the number of servers stored: 0 means the map was
    // written without a server, a negative value means failure.
    return PqmMakeMap2FromFile(allocator, config_path, map_path);
}

int PqmLibraryInterface::MakeMap2FromText(const VEXAllocator* allocator, const char* text, size_t length,
                                          const char* map_path) {
    return PqmMakeMap2FromText(allocator, text, length, map_path);
}

PqmClient* PqmLibraryInterface::PqmClientCreate(const PqmResolverContext* context, const VEXAllocator* allocator,
                                                const char* path) {
    vex_log_flood("In pqm plugin, %hs", "PqmClientCreate");
    auto* client = vex::NewOrThrow<PqmClient>(allocator);
    if (!client->Construct(context, allocator, path)) {
        // LastError is asked of the client itself, so the logging has to come before Delete.
        vex_log_error("pqm_client_create: failed. ap file %s: %hs", path != nullptr ? path : "", client->LastError());
        vex::Delete(allocator, client);
        return nullptr;
    }
    return client;
}

void PqmLibraryInterface::PqmClientDestroy(PqmClient* client) {
    // A null client is ignored. The client is freed through the allocator it reports itself, so
    // the caller passes none.
    if (client != nullptr) vex::Delete(client->allocator(), client);
}

int PqmLibraryInterface::Pqm2Init(pqm2_client_t* client) {
    const int result = Pqm2_init(client);
    if (result != 0) vex_log_info("Pqm2_init returned error: %hs", client->error);
    return result;
}

void PqmLibraryInterface::Pqm2Close(pqm2_client_t* client) { Pqm2_close(client); }

int PqmLibraryInterface::Pqm2Send(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
                                  const Pqm2RequestAttributes* attributes) {
    // A positive result is the number of queries now in flight, so the first send after a receive
    // gives 1; -1 is failure.
    return Pqm2_send(client, kind, pairs, count, attributes);
}

int PqmLibraryInterface::Pqm2Receive(pqm2_client_t* client, query_res_t* results, int length, int timeout_ms) {
    return Pqm2_receive(client, results, length, timeout_ms);
}

int PqmLibraryInterface::Pqm2BuildRequest(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
                                          const Pqm2RequestAttributes* attributes, uint8_t* buffer, size_t size) {
    // Gives the packet length in bytes, or 0 with the reason in client->error.
    return Pqm2_build_request(client, kind, pairs, count, attributes, buffer, size);
}

int PqmLibraryInterface::Pqm2ParseReply(pqm2_client_t* client, query_res_t* result, const uint8_t* packet,
                                        size_t length) {
    // A result of 0 says that the packet was well formed; the server may still have refused the
    // query, which shows as a negative result->status.
    return Pqm2_parse_reply(client, result, packet, length);
}

int PqmLibraryInterface::Pqm2AddSetSize(int* size, int nh) { return Pqm2_add_set_size(size, nh); }
