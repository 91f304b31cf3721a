/*
 * Ties numeric slot positions to the virtual methods of one class, so that a caller holding just
 * the object's address can pick an operation by number. The enumeration counts the entries in the
 * same sequence in which the class declares its methods, and nothing but that parallel order links
 * the two. The operations cover verdict checks, state-file creation and both client generations;
 * the version queries answer with constants and touch no state.
 */
#pragma once

// The checksum library's interface object, registered in the library context under
// kPqmLibraryInterfaceId. Callers outside the library reach it by the slots of its primary
// operation table (PqmLibrarySlot), never by this C++ type, so the slot order is binding.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "plugin/PluginInterface.h"
#include "pqm/pqm2_client.h"
#include "pqm/pqm_client.h"
#include "pqm/pqm_map_file.h"
#include "plugin/CallSlot.h"

inline constexpr uint64_t kPqmLibraryInterfaceId = 305020000;
inline constexpr uint32_t kPqmLibraryId = 3;

// Slots of the primary operation table, after the two destructors.
enum PqmLibrarySlot : int {
    // Counting runs on from 2, so kPqmIsValidVerdict is 4 and kPqmVersionString is 24. The class
    // below declares no method for slots 2 and 3; they have to come from PluginInterface.
    kPqmGetAllocator = 2,
    kPqmSetLogLevel,
    kPqmIsValidVerdict,
    kPqmVerdictText,
    kPqmMakeMapFromFile,
    kPqmMakeMapFromText,
    kPqmMakeMap2FromFile,
    kPqmMakeMap2FromText,
    kPqmClientCreate,
    kPqmClientDestroy,
    kPqm2Init,
    kPqm2Close,
    kPqm2Send,
    kPqm2Receive,
    kPqm2BuildRequest,
    kPqm2ParseReply,
    kPqm2AddSetSize,
    kPqmGetPqm2ProtocolVersion,
    kPqmVersionMajor,
    kPqmVersionMinor,
    kPqmVersionCrFix,
    kPqmVersionBuild,
    kPqmVersionString,
};


// PluginInterface stands first because the first polymorphic base supplies the start of the
// primary table.
class PqmLibraryInterface : public PluginInterface, public INonCopyable {
public:
    PqmLibraryInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : PluginInterface(allocator, context) {}
    ~PqmLibraryInterface() override {}

    // First method with a slot of its own, number 4. A virtual inserted or moved between here and
    // VersionString renumbers those after it, while callers go on using the old numbers.
    virtual int IsValidVerdict(uint16_t value);
    virtual char* VerdictText(uint16_t value, char* buffer, size_t size);
    virtual int MakeMapFromFile(const PqmResolverContext* context, const char* config_path, const char* map_path);
    virtual int MakeMapFromText(const PqmResolverContext* context, const char* text, size_t length,
                                const char* map_path);
    virtual int MakeMap2FromFile(const VEXAllocator* allocator, const char* config_path, const char* map_path);
    virtual int MakeMap2FromText(const VEXAllocator* allocator, const char* text, size_t length, const char* map_path);
    virtual PqmClient* PqmClientCreate(const PqmResolverContext* context, const VEXAllocator* allocator,
                                       const char* path);
    virtual void PqmClientDestroy(PqmClient* client);
    virtual int Pqm2Init(pqm2_client_t* client);
    virtual void Pqm2Close(pqm2_client_t* client);
    virtual int Pqm2Send(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
                         const Pqm2RequestAttributes* attributes);
    virtual int Pqm2Receive(pqm2_client_t* client, query_res_t* results, int length, int timeout_ms);
    virtual int Pqm2BuildRequest(pqm2_client_t* client, uint8_t kind, const Pqm2SetPair* pairs, int count,
                                 const Pqm2RequestAttributes* attributes, uint8_t* buffer, size_t size);
    virtual int Pqm2ParseReply(pqm2_client_t* client, query_res_t* result, const uint8_t* packet, size_t length);
    virtual int Pqm2AddSetSize(int* size, int nh);
    virtual int GetPqm2ProtocolVersion() { return 2; }
    // The same four numbers recur in VersionString, in the overrides below and in Text, so they
    // must change together.
    virtual int VersionMajor() { return 5; }
    virtual int VersionMinor() { return 7; }
    virtual int VersionCrFix() { return 0; }
    virtual int VersionBuild() { return 39; }
    virtual const char* VersionString() { return "5.7.0.39"; }

    // These overrides follow the numbered methods, so any table entry they add comes after slot 24
    // and shifts nothing.
    uint32_t Major() override { return 5; }
    uint32_t Minor() override { return 7; }
    uint32_t CrFix() override { return 0; }
    uint32_t Build() override { return 39; }
    const char* Text() override { return "5.7.0.39"; }
};
