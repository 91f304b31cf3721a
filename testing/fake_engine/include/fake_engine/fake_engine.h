#pragma once

// A stand-in engine library for the tests of the engine's hosts: its InitLibrary registers an
// object with the engine interface's slots under 1605020200 that records every call with its
// arguments and answers what the script says. The script and the record are one plain record that
// the test hands over as the context's host data; without one the library answers 0 everywhere.

#include <stdint.h>

enum : int32_t {
    kFakeEngineSlots = 90,
    kFakeEngineMaxCalls = 256,
    kFakeExtraInterfaceBase = 2000000,  // the ids of the extra interfaces count up from here
};

enum FakeEngineThrow : int32_t {
    kFakeNoThrow = 0,
    kFakeThrowStd = 1,  // a std::runtime_error
    kFakeThrowVex = 2,  // a VEXErrorException with the slot's code
};

struct FakeEngineCall {
    int32_t slot;
    uint32_t argc;
    uint64_t args[10];
};

struct FakeEngineControl {
    // Read by InitLibrary.
    int32_t init_result = 1;
    int32_t empty_engine_entry = 0;  // an entry with the engine id and no object goes first
    int32_t omit_engine = 0;         // no engine interface at all
    int32_t extra_interfaces = 0;    // further objects whose version text is "6.1.1.27"
    // Answers by slot; a throwing slot throws instead of answering.
    int32_t codes[kFakeEngineSlots] = {};
    int32_t throws[kFakeEngineSlots] = {};
    // SessionCreate hands out a session cell even when it answers a failure.
    int32_t session_cell_on_failure = 0;
    // Records the result slots answer when set (an EngineCheckResult, EngineServiceResult and
    // MimeInfoRecord of the test's): slots 12, 13, and 23 and 24.
    void* result_record = nullptr;
    void* service_record = nullptr;
    void* mime_record = nullptr;
    // What happened.
    uint32_t call_count = 0;
    FakeEngineCall calls[kFakeEngineMaxCalls] = {};
    uint32_t set_log_level_calls = 0;
    int32_t last_log_level = -1;
    uint32_t live_objects = 0;  // databases, sessions and lists not yet destroyed

    // The MIME answers, written only when the slot answers 0: slots 27 and 28 hand out the entity
    // array, 29 and 31 the part records, 30 the data-URL records, 33 the path records, 34 the
    // URLs, 35 the primary entity and 36 the quarantine context (all the test's, never freed by
    // the fake); 32 writes the visible text into the record it gets.
    void** entities = nullptr;
    uint32_t entity_count = 0;
    void* part_records = nullptr;
    uint32_t part_count = 0;
    void* data_url_records = nullptr;
    uint32_t data_url_count = 0;
    void* path_records = nullptr;
    uint64_t path_count = 0;
    char** urls = nullptr;
    uint64_t url_count = 0;
    void* primary_entity = nullptr;
    const char* quarantine_context = nullptr;
    const char* visible_text = nullptr;
    uint64_t visible_text_length = 0;
    // Slot 68 copies this text into a buffer of the allocator it is given.
    const char* lemma = nullptr;
    // Slot 69's path, copied (cut at 63 bytes).
    char local_base_path[64] = {};

    // The last call of the slot; null when there was none.
    const FakeEngineCall* Last(int32_t slot) const {
        for (uint32_t i = call_count; i > 0; --i) {
            if (calls[i - 1].slot == slot) {
                return &calls[i - 1];
            }
        }
        return nullptr;
    }
    uint32_t CountOf(int32_t slot) const {
        uint32_t n = 0;
        for (uint32_t i = 0; i < call_count; ++i) {
            n += calls[i].slot == slot ? 1 : 0;
        }
        return n;
    }
};

// The slots the tests name.
enum FakeEngineSlot : int32_t {
    kSlotPluginsVersion = 5,
    kSlotSessionCreate = 6,
    kSlotSessionDestroy = 7,
    kSlotCheck = 8,
    kSlotCheckNext = 9,
    kSlotIsCheckNextNeeded = 10,
    kSlotRecheck = 11,
    kSlotGetResult = 12,
    kSlotSrvGetResult = 13,
    kSlotDataBaseOpen = 15,
    kSlotDataBaseFree = 16,
    kSlotGetDBInfo = 17,
    kSlotMimeEntitiesFromLastCheck = 27,
    kSlotMimeEntitiesFromMIME = 28,
    kSlotMimeInfoFromEntity = 29,
    kSlotDataUrlInfoFromEntity = 30,
    kSlotFreeMimePartsInfo = 37,
    kSlotFreeMimeEntities = 38,
    kSlotDmarc = 41,
    kSlotSpf = 42,
    kSlotDkim = 43,
    kSlotDNSBLListDestroy = 48,
    kSlotPhraseListCreate = 49,
    kSlotPhraseListDestroy = 53,
    kSlotIPListDestroy = 58,
    kSlotEMailSetData = 62,
    kSlotEMailListDestroy = 63,
    kSlotExtractedDomains = 64,
    kSlotLuaStatistics = 65,
    kSlotCompareIVHSignatures = 66,
    kSlotLemmatizeText = 68,
    kSlotOpenLocalBase = 69,
    kSlotLocalBaseSetLimits = 72,
    kSlotUseMassMail = 73,
    kSlotSetSpamProbability = 74,
};

// What the fake writes into the records it fills.
enum : int32_t {
    kFakeDmarcResult = 41,
    kFakeSpfResult = 42,
    kFakeDkimCount = 43,
};
