/*
 * Stores text samples as fixed 64-byte records together with an inverted index from lemma keys to
 * the samples that contain them. Loaded index data stays read-only in packed little-endian arrays,
 * while new samples put their postings in a separate sorted array; ForEachKey merges the two for
 * saving, merging databases and listing. A database is saved in a full form that can be used in
 * place or in a compact big-endian form that is unpacked on opening. The sample list turns the
 * index round, from sample to lemmas, and SampleIterator walks it to print each sample as text.
 */
#include "sigdb.h"

#include <rpc/xdr.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "CFLingProc.h"
#include "CategoryCatalogue.h"
#include "DIdavo/VexMemory.h"
#include "FltCommon.h"
#include "fstorage.h"

using flt::LoadLe32;
using flt::LoadLe64;
using flt::StoreLe32;
using flt::StoreLe64;


namespace {

// PutRecord, sigdb_sample and the full form on storage share this size: five 8-byte fields, a
// 16-byte key and two 4-byte languages make 40 + 16 + 8 = 64. A change to the layout has to be
// made in all of them.
constexpr size_t kRecord = 64;

// Bit 0 of the flags keeps lemma ids whole; otherwise they are folded, and ids that fold alike
// share one key. Keys must be built this way wherever postings are added, or the same lemma would
// land under two keys.
uint32_t Key(const SignatureDatabase* db, uint32_t id) { return (db->config.flags & 1) != 0 ? id : flt::FoldLemma(id); }

void PutRecord(uint8_t* b, const SampleRecord& r) {
    StoreLe64(b, r.wordCount);
    StoreLe64(b + 8, r.distinctCount);
    StoreLe64(b + 16, r.wildcards);
    StoreLe64(b + 24, r.categoryId);
    // The double goes through an integer with the same bits, so its byte order in the record is
    // fixed like that of the other fields.
    uint64_t norm;
    std::memcpy(&norm, &r.norm, 8);
    StoreLe64(b + 32, norm);
    std::memcpy(b + 40, r.key, 16);
    StoreLe32(b + 56, r.primaryLanguage);
    StoreLe32(b + 60, r.secondaryLanguage);
}

// The header holds fractions as whole thousandths, so a stored 200 becomes 0.2.
double Fixed(uint32_t v) { return static_cast<double>(v) / 1000.0; }

// Room for n sample records, owned; a mapped array becomes an owned copy.
bool ReserveSamples(SignatureDatabase* db, uint64_t n) {
    if (db->ownedSamples != nullptr && n <= db->sampleCapacity) {
        return true;
    }
    // The first owned array gets the next multiple of 512 above n, so n = 1 gives 512 and n = 512
    // gives 1024. Later growth adds steps of 512 until n fits.
    uint64_t capacity = db->ownedSamples == nullptr ? (n / 512 + 1) * 512 : db->sampleCapacity;
    while (capacity < n) {
        capacity += 512;
    }
    auto* grown = vex::ResizeBlock(db->allocator, db->ownedSamples, capacity, kRecord);
    if (grown == nullptr) {
        return false;
    }
    // A database opened in the full form has its records in the storage section. They are copied
    // once here, before samples is pointed at the new block, because PutRecord writes only to
    // owned memory. The copy takes sampleCount records, so n must not be smaller than that.
    if (db->ownedSamples == nullptr && db->sampleCount != 0) {
        std::memcpy(grown, db->samples, db->sampleCount * kRecord);
    }
    db->ownedSamples = grown;
    db->samples = grown;
    db->sampleCapacity = capacity;
    return true;
}

int AddPosting(SignatureDatabase* db, uint32_t key, uint64_t sample, uint64_t count) {
    AddedKey* end = db->added + db->addedCount;
    // The added keys are kept ascending by id, which this search and the merge in ForEachKey both
    // need.
    AddedKey* it = std::lower_bound(db->added, end, key, [](const AddedKey& k, uint32_t id) { return k.id < id; });
    if (it == end || it->id != key) {
        if (db->addedCount == db->addedCapacity) {
            const uint64_t capacity = db->addedCapacity == 0 ? 256 : db->addedCapacity * 2;
            auto* grown = vex::ResizeArray(db->allocator, db->added, capacity);
            if (grown == nullptr) {
                return -1;
            }
            // The insert position is carried over as an offset from the old base, so this has to
            // happen before db->added is replaced.
            it = grown + (it - db->added);
            db->added = grown;
            db->addedCapacity = capacity;
        }
        std::memmove(it + 1, it, static_cast<size_t>(db->added + db->addedCount - it) * sizeof(AddedKey));
        *it = {key, nullptr, 0, 0};
        ++db->addedCount;
    }
    if (it->count == it->capacity) {
        // Frequent lemmas collect a posting per sample: growing by a fixed step would be quadratic.
        const uint64_t capacity = it->capacity + std::max<uint64_t>(4, it->capacity / 2);
        auto* grown = vex::ResizeArray(db->allocator, it->postings, capacity);
        if (grown == nullptr) {
            return -1;
        }
        it->postings = grown;
        it->capacity = capacity;
    }
    // Postings stay ascending by sample. A new sample has the highest number and goes to the end,
    // but in a merge several source lemmas can share one key, and then a posting may belong in the
    // middle. An equal sample number is placed after the existing ones; counts are not added
    // together.
    Posting* p = std::upper_bound(it->postings, it->postings + it->count, sample,
                                  [](uint64_t s, const Posting& q) { return s < q.sample; });
    std::memmove(p + 1, p, static_cast<size_t>(it->postings + it->count - p) * sizeof(Posting));
    *p = {sample, count};
    ++it->count;
    return 0;
}

// All keys in ascending order, loaded postings first, then added ones.
template <typename Visit>
bool ForEachKey(const SignatureDatabase* db, Visit visit) {
    uint64_t i = 0, j = 0;
    while (i < db->keyCount || j < db->addedCount) {
        // UINT32_MAX only fills the variable when one side has run out. The index checks below
        // decide which side is taken, so a real key with that value is still visited.
        const uint32_t li = i < db->keyCount ? LoadLe32(db->keys + 20 * i) : UINT32_MAX;
        const uint32_t aj = j < db->addedCount ? db->added[j].id : UINT32_MAX;
        // Equal ids set both flags, so the key is visited once with both sets of postings. Loaded
        // keys 3 and 7 with added keys 5 and 7 give three visits: 3 loaded, 5 added, 7 both.
        const bool takeLoaded = i < db->keyCount && (j >= db->addedCount || li <= aj);
        const bool takeAdded = j < db->addedCount && (i >= db->keyCount || aj <= li);
        const uint8_t* loaded = nullptr;
        uint64_t loadedCount = 0;
        if (takeLoaded) {
            // A loaded key takes 20 bytes: the id, the index of its first posting and its posting
            // count. The index counts postings of 16 bytes, not bytes.
            loaded = db->postings + 16 * LoadLe64(db->keys + 20 * i + 4);
            loadedCount = LoadLe64(db->keys + 20 * i + 12);
            ++i;
        }
        const AddedKey* added = takeAdded ? &db->added[j++] : nullptr;
        // A visitor that returns false ends the walk, and the caller sees false as well.
        if (!visit(takeLoaded ? li : aj, loaded, loadedCount, added)) {
            return false;
        }
    }
    return true;
}

bool SetSection(fstorage* storage, uint32_t id, const void* bytes, size_t n) {
    fstorage_section* s = fstorage_get_section(storage, id);
    return s != nullptr && fstorage_section_set_data(s, bytes, n) == 0;
}

}  // namespace

// Reverses PutRecord. It reads through samples, so it works on mapped and owned records alike, but
// it does not check n against sampleCount; callers have to.
SampleRecord sigdb_sample(const SignatureDatabase* db, uint64_t n) {
    SampleRecord r{};
    const uint8_t* b = db->samples + kRecord * n;
    r.wordCount = LoadLe64(b);
    r.distinctCount = LoadLe64(b + 8);
    r.wildcards = LoadLe64(b + 16);
    r.categoryId = LoadLe64(b + 24);
    const uint64_t norm = LoadLe64(b + 32);
    std::memcpy(&r.norm, &norm, 8);
    std::memcpy(r.key, b + 40, 16);
    r.primaryLanguage = LoadLe32(b + 56);
    r.secondaryLanguage = LoadLe32(b + 60);
    return r;
}

void sigdb_config_default(SigDbConfig* c) {
    *c = SigDbConfig{0, 7, 50, 0, 0.2, 1.0, 1.0, 0.2, 0.2, 0};
}

SignatureDatabase* sigdb_create(const VEXAllocator* allocator, const dynamic_context_t* owner,
                                const SigDbConfig* config, CFLingProc* processor) {
    auto* db = static_cast<SignatureDatabase*>(VEXCalloc(allocator, sizeof(SignatureDatabase)));
    if (db == nullptr) {
        return nullptr;
    }
    db->allocator = allocator;
    db->owner = owner;
    // sigdb_add_sample and sigdb_merge accept only mode 2 as a target, so a new database can take
    // samples at once.
    db->mode = 2;
    sigdb_config_default(&db->config);
    if (config != nullptr) {
        SigDbConfig c = *config;
        const SigDbConfig d = db->config;
        // A zero, or a fraction below 0.001, means "not set" and takes the default. The fractions
        // are saved in thousandths, where anything smaller would become 0. The flags and junkRules
        // are taken as given, since zero is a usable value there.
        c.minWords = c.minWords != 0 ? c.minWords : d.minWords;
        c.featureHalf = c.featureHalf != 0 ? c.featureHalf : d.featureHalf;
        c.power = c.power >= 0.001 ? c.power : d.power;
        c.shareFactor = c.shareFactor >= 0.001 ? c.shareFactor : d.shareFactor;
        c.spare = c.spare >= 0.001 ? c.spare : d.spare;
        c.wordTolerance = c.wordTolerance >= 0.001 ? c.wordTolerance : d.wordTolerance;
        c.distinctTolerance = c.distinctTolerance >= 0.001 ? c.distinctTolerance : d.distinctTolerance;
        db->config = c;
    }
    db->processor = processor != nullptr ? processor->processor : nullptr;
    db->stopList = stop_list_create(allocator);
    // Without a processor the built-in words cannot be turned into ids, so the stop list stays
    // empty.
    if (db->stopList == nullptr ||
        (db->processor != nullptr && stop_list_load_builtin(allocator, db->processor, owner, db->stopList,
                                                            kBuiltinStopWords, kBuiltinStopWordCount) != 0)) {
        sigdb_free(db);
        return nullptr;
    }
    return db;
}

int sigdb_free(SignatureDatabase* db) {
    if (db == nullptr) {
        return 0;
    }
    const VEXAllocator* a = db->allocator;
    // Only the owned blocks are released. keys, postings and samples may point into storage
    // sections, or at the same memory as the owned pointers, so freeing them too would be wrong.
    stop_list_free(db->stopList);
    for (uint64_t i = 0; i < db->addedCount; ++i) {
        VEXFree(a, db->added[i].postings);
    }
    VEXFree(a, db->added);
    VEXFree(a, db->ownedKeys);
    VEXFree(a, db->ownedPostings);
    VEXFree(a, db->ownedSamples);
    VEXFree(a, db->collected);
    VEXFree(a, db->slots);
    VEXFree(a, db->touched);
    VEXFree(a, db->wildcardSamples);
    VEXFree(a, db);
    return 0;
}

int sigdb_add_sample(SignatureDatabase* db, const SampleSignature* s, uint64_t categoryId, const uint8_t* key,
                     uint64_t* sampleNumber) {
    if (sampleNumber != nullptr) {
        *sampleNumber = 0;
    }
    // The reservation is the last condition, so a rejected call does not allocate. It also makes
    // the records owned, which the PutRecord below relies on.
    if (db == nullptr || s == nullptr || db->mode != 2 || !ReserveSamples(db, db->sampleCount + 1)) {
        return -1;
    }
    SampleRecord r{s->wordCount, s->distinctCount, s->wildcards, categoryId, s->norm, {}, s->primaryLanguage,
                   s->secondaryLanguage};
    if (key != nullptr) {
        std::memcpy(r.key, key, 16);
    }
    const uint64_t n = db->sampleCount++;
    PutRecord(db->ownedSamples + kRecord * n, r);
    if (sampleNumber != nullptr) {
        *sampleNumber = n;
    }
    // Number and lemma features go into the same index. Two features of one sample that fold to
    // the same key give two postings. Only the low 16 bits of a count are kept, so it fits the
    // compact form; 65537 would be stored as 1.
    for (uint64_t i = 0; i < s->numberFeatureCount; ++i) {
        if (AddPosting(db, Key(db, s->numberFeatures[i].id), n, s->numberFeatures[i].count & 0xFFFF) != 0) {
            return -1;
        }
    }
    for (uint64_t i = 0; i < s->lemmaFeatureCount; ++i) {
        if (AddPosting(db, Key(db, s->lemmaFeatures[i].id), n, s->lemmaFeatures[i].count & 0xFFFF) != 0) {
            return -1;
        }
    }
    ++db->addedSamples;
    return 0;
}

int sigdb_save(SignatureDatabase* db, fstorage* storage, int compact) {
    if (db == nullptr || storage == nullptr) {
        return -1;
    }
    // Compact sample numbers and posting counts are 16 bits: more samples would be saved corrupt.
    if (compact == 1 && db->sampleCount > 65535) {
        return -1;
    }
    const SigDbConfig& c = db->config;
    uint8_t header[44];
    // Eleven big-endian 32-bit fields, with the fractions cut to whole thousandths. The leading 2
    // is the lowest value sigdb_open accepts, and it reads featureHalf from the second of the two
    // copies, at offset 16.
    const uint32_t fields[11] = {2, c.flags, c.minWords, c.featureHalf, c.featureHalf,
                                 static_cast<uint32_t>(c.power * 1000), static_cast<uint32_t>(c.shareFactor * 1000),
                                 static_cast<uint32_t>(c.spare * 1000), static_cast<uint32_t>(c.wordTolerance * 1000),
                                 static_cast<uint32_t>(c.distinctTolerance * 1000), c.junkRules};
    for (int i = 0; i < 11; ++i) {
        flt::StoreBe32(header + 4 * i, fields[i]);
    }
    if (!SetSection(storage, kSectionSignaturesHeader, header, sizeof header) ||
        stop_list_write(db->stopList, fstorage_get_section(storage, kSectionSignaturesStopList), compact == 1) != 0) {
        return -1;
    }
    const uint64_t n = db->sampleCount;
    // The 12 bytes are a 4-byte form number and an 8-byte sample count. A compact record is four
    // bytes shorter than a full one because both languages share one 32-bit word: 32 + 8 + 4 + 16
    // = 60.
    const size_t sampleBytes = 12 + n * (compact == 1 ? 60 : kRecord);
    auto* samples = static_cast<uint8_t*>(VEXMalloc(db->allocator, sampleBytes));
    if (samples == nullptr) {
        return -1;
    }
    XDR xdr;
    xdrmem_create(&xdr, reinterpret_cast<char*>(samples), static_cast<u_int>(sampleBytes), XDR_ENCODE);
    int form = compact == 1 ? 1 : 0;
    u_quad_t count = n;
    bool ok = xdr_int(&xdr, &form) && xdr_u_quad_t(&xdr, &count);
    for (uint64_t i = 0; ok && i < n; ++i) {
        if (compact != 1) {
            // Full records are copied as they are, little-endian, behind a head that XDR writes
            // big-endian. That lets sigdb_open use them in place.
            std::memcpy(samples + 12 + kRecord * i, db->samples + kRecord * i, kRecord);
            continue;
        }
        SampleRecord r = sigdb_sample(db, i);
        u_quad_t v[4] = {r.wordCount, r.distinctCount, r.wildcards, r.categoryId};
        u_int languages = ((r.primaryLanguage & 0xFFFF) << 16) | (r.secondaryLanguage & 0xFFFF);
        ok = xdr_u_quad_t(&xdr, &v[0]) && xdr_u_quad_t(&xdr, &v[1]) && xdr_u_quad_t(&xdr, &v[2]) &&
             xdr_u_quad_t(&xdr, &v[3]) && xdr_double(&xdr, &r.norm) && xdr_u_int(&xdr, &languages) &&
             xdr_opaque(&xdr, reinterpret_cast<char*>(r.key), 16);
    }
    xdr_destroy(&xdr);
    ok = ok && SetSection(storage, kSectionSignaturesSamples, samples, sampleBytes);
    VEXFree(db->allocator, samples);
    if (!ok) {
        return -1;
    }
    if (compact != 0 && compact != 1) {
        return -1;
    }
    // Sizes first, then the bytes.
    uint64_t keys = 0, postings = 0;
    // This walk and the writing walk below must count alike, since the buffers are sized from
    // these totals. Two keys with three postings in all need 2 * 6 + 3 * 4 = 24 bytes in the
    // compact form, or 40 bytes of keys and 48 of postings in the full one.
    ForEachKey(db, [&](uint32_t, const uint8_t*, uint64_t loaded, const AddedKey* added) {
        ++keys;
        postings += loaded + (added != nullptr ? added->count : 0);
        return true;
    });
    const size_t keyBytes = compact == 1 ? 6 * keys + 4 * postings : 20 * keys;
    // The extra byte keeps the request above zero for a database without keys.
    auto* k = static_cast<uint8_t*>(VEXMalloc(db->allocator, keyBytes + 1));
    auto* p = compact == 1 ? nullptr : static_cast<uint8_t*>(vex::NewBlock(db->allocator, postings, 16, 1));
    if (k == nullptr || (compact != 1 && p == nullptr)) {
        VEXFree(db->allocator, k);
        VEXFree(db->allocator, p);
        return -1;
    }
    size_t ko = 0;
    uint64_t first = 0;
    ForEachKey(db, [&](uint32_t id, const uint8_t* loaded, uint64_t loadedCount, const AddedKey* added) {
        const uint64_t total = loadedCount + (added != nullptr ? added->count : 0);
        if (compact == 1) {
            flt::StoreBe32(k + ko, id);
            flt::StoreBe16(k + ko + 4, static_cast<uint16_t>(total));
            ko += 6;
        } else {
            StoreLe32(k + ko, id);
            // first still has its value from before this key's postings, because put advances it
            // afterwards. Keys with two and three postings get the starts 0 and 2.
            StoreLe64(k + ko + 4, first);
            StoreLe64(k + ko + 12, total);
            ko += 20;
        }
        auto put = [&](uint64_t sample, uint64_t count) {
            if (compact == 1) {
                // In the compact form the postings follow their key directly in the same buffer,
                // so no start index is stored and a reader has to walk the entries in order.
                flt::StoreBe16(k + ko, static_cast<uint16_t>(sample));
                flt::StoreBe16(k + ko + 2, static_cast<uint16_t>(count));
                ko += 4;
            } else {
                StoreLe64(p + 16 * first, sample);
                StoreLe64(p + 16 * first + 8, count);
                ++first;
            }
        };
        for (uint64_t i = 0; i < loadedCount; ++i) {
            put(LoadLe64(loaded + 16 * i), LoadLe64(loaded + 16 * i + 8));
        }
        for (uint64_t i = 0; added != nullptr && i < added->count; ++i) {
            put(added->postings[i].sample, added->postings[i].count);
        }
        return true;
    });
    ok = compact == 1 ? SetSection(storage, kSectionSignaturesCompact, k, keyBytes)
                      : SetSection(storage, kSectionSignaturesKeys, k, keyBytes) &&
                            SetSection(storage, kSectionSignaturesPostings, p, 16 * postings);
    VEXFree(db->allocator, k);
    VEXFree(db->allocator, p);
    return ok ? 0 : -1;
}

namespace {

fstorage_section* Loaded(fstorage* storage, uint32_t id, const uint8_t** data, uint64_t* size) {
    fstorage_section* s = fstorage_find_section(storage, id);
    if (s == nullptr || fstorage_section_load(s) != 0) {
        return nullptr;
    }
    *size = fstorage_section_get_size(s);
    *data = static_cast<const uint8_t*>(fstorage_section_get_data(s));
    // A section of size zero may come without data, as with a database that has no postings.
    // Callers that need a minimum size check it themselves.
    return *data != nullptr || *size == 0 ? s : nullptr;
}

// Every key's posting range inside the postings, keys strictly ascending.
bool KeysValid(const SignatureDatabase* db) {
    for (uint64_t i = 0; i < db->keyCount; ++i) {
        const uint64_t first = LoadLe64(db->keys + 20 * i + 4);
        const uint64_t count = LoadLe64(db->keys + 20 * i + 12);
        // Subtracting instead of adding first and count avoids a wrap-around with huge stored
        // values. With 10 postings and a count of 4, first may be at most 6.
        if (count > db->postingCount || first > db->postingCount - count) {
            return false;
        }
        // ForEachKey merges by order, so a key out of place or repeated would break the pairing
        // with the added keys.
        if (i != 0 && LoadLe32(db->keys + 20 * (i - 1)) >= LoadLe32(db->keys + 20 * i)) {
            return false;
        }
    }
    return true;
}

bool ReadCompactIndex(SignatureDatabase* db, const uint8_t* d, uint64_t size) {
    uint64_t keys = 0, postings = 0;
    // The first pass checks that each entry fits and counts keys and postings. The second pass
    // reads without checks and relies on this one. An entry with three postings takes 6 + 4 * 3 =
    // 18 bytes.
    for (uint64_t off = 0; off < size;) {
        if (size - off < 6) {
            return false;
        }
        const uint64_t p = flt::LoadBe16(d + off + 4);
        if ((size - off - 6) / 4 < p) {
            return false;
        }
        off += 6 + 4 * p;
        ++keys;
        postings += p;
    }
    db->ownedKeys = static_cast<uint8_t*>(vex::NewBlock(db->allocator, keys, 20, 1));
    db->ownedPostings = static_cast<uint8_t*>(vex::NewBlock(db->allocator, postings, 16, 1));
    if (db->ownedKeys == nullptr || db->ownedPostings == nullptr) {
        return false;
    }
    uint64_t k = 0, q = 0;
    for (uint64_t off = 0; off < size; ++k) {
        const uint64_t p = flt::LoadBe16(d + off + 4);
        // Rebuilds the 20-byte keys and 16-byte postings of the full form, so the rest of the code
        // deals with one layout. Key order is not checked here; the caller runs KeysValid
        // afterwards.
        StoreLe32(db->ownedKeys + 20 * k, flt::LoadBe32(d + off));
        StoreLe64(db->ownedKeys + 20 * k + 4, q);
        StoreLe64(db->ownedKeys + 20 * k + 12, p);
        for (uint64_t i = 0; i < p; ++i, ++q) {
            StoreLe64(db->ownedPostings + 16 * q, flt::LoadBe16(d + off + 6 + 4 * i));
            StoreLe64(db->ownedPostings + 16 * q + 8, flt::LoadBe16(d + off + 8 + 4 * i));
        }
        off += 6 + 4 * p;
    }
    db->keys = db->ownedKeys;
    db->keyCount = keys;
    db->postings = db->ownedPostings;
    db->postingCount = postings;
    return true;
}

}  // namespace

SignatureDatabase* sigdb_open(const VEXAllocator* allocator, const dynamic_context_t* owner, fstorage* storage,
                              int mode, CFLingProc* processor) {
    if (storage == nullptr) {
        return nullptr;
    }
    auto* db = static_cast<SignatureDatabase*>(VEXCalloc(allocator, sizeof(SignatureDatabase)));
    if (db == nullptr) {
        return nullptr;
    }
    db->allocator = allocator;
    db->owner = owner;
    db->processor = processor != nullptr ? processor->processor : nullptr;
    sigdb_config_default(&db->config);
    // Works at any stage of the opening: blocks already attached to db, such as a half-filled
    // compact index, go with it.
    auto fail = [&]() -> SignatureDatabase* {
        sigdb_free(db);
        return nullptr;
    };
    const uint8_t* d = nullptr;
    uint64_t size = 0;
    // More than 40 bytes covers every field up to distinctTolerance, which ends at offset 40.
    // junkRules needs the full 44 and is otherwise taken as 0.
    if (Loaded(storage, kSectionSignaturesHeader, &d, &size) == nullptr || size <= 40 || flt::LoadBe32(d) < 2) {
        return fail();
    }
    SigDbConfig& c = db->config;
    c.flags = flt::LoadBe32(d + 4);
    c.minWords = flt::LoadBe32(d + 8);
    c.featureHalf = flt::LoadBe32(d + 16);
    c.shareFactor = Fixed(flt::LoadBe32(d + 24));
    c.spare = Fixed(flt::LoadBe32(d + 28));
    c.wordTolerance = Fixed(flt::LoadBe32(d + 32));
    c.distinctTolerance = Fixed(flt::LoadBe32(d + 36));
    c.junkRules = size >= 44 ? flt::LoadBe32(d + 40) : 0;
    c.power = 0.2;
    db->stopList = stop_list_read(allocator, fstorage_find_section(storage, kSectionSignaturesStopList));
    if (db->stopList == nullptr) {
        return fail();
    }
    const uint8_t* samples = nullptr;
    uint64_t samplesSize = 0;
    if (Loaded(storage, kSectionSignaturesSamples, &samples, &samplesSize) == nullptr || samplesSize < 12) {
        return fail();
    }
    XDR xdr;
    xdrmem_create(&xdr, reinterpret_cast<char*>(const_cast<uint8_t*>(samples)), static_cast<u_int>(samplesSize),
                  XDR_DECODE);
    int form = -1;
    u_quad_t n = 0;
    bool ok = xdr_int(&xdr, &form) && xdr_u_quad_t(&xdr, &n);
    const uint8_t* keys = nullptr;
    const uint8_t* postings = nullptr;
    uint64_t keysSize = 0, postingsSize = 0;
    // The presence of both full sections chooses the form, and the form number in the samples head
    // must then agree: 0 for full, 1 for compact.
    const bool full = fstorage_find_section(storage, kSectionSignaturesKeys) != nullptr &&
                      fstorage_find_section(storage, kSectionSignaturesPostings) != nullptr;
    if (ok && full) {
        // The sample count must fit the records the section holds.
        ok = form == 0 && n <= (samplesSize - 12) / kRecord &&
             Loaded(storage, kSectionSignaturesPostings, &postings, &postingsSize) != nullptr &&
             Loaded(storage, kSectionSignaturesKeys, &keys, &keysSize) != nullptr;
        if (ok) {
            // These pointers lead into the section data, so the storage has to stay loaded for as
            // long as the database uses them.
            db->keys = keys;
            db->keyCount = keysSize / 20;
            db->postings = postings;
            db->postingCount = postingsSize / 16;
            db->samples = samples + 12;
            db->sampleCount = n;
            ok = KeysValid(db);
        }
    } else if (ok) {
        const uint8_t* compactIndex = nullptr;
        uint64_t compactSize = 0;
        // The order matters: ReadCompactIndex sets the key arrays that KeysValid reads, and
        // ReserveSamples provides the owned records filled below. The count is checked against the
        // section size before it decides an allocation.
        ok = form == 1 && n <= (samplesSize - 12) / 60 &&
             Loaded(storage, kSectionSignaturesCompact, &compactIndex, &compactSize) != nullptr &&
             ReadCompactIndex(db, compactIndex, compactSize) && KeysValid(db) && ReserveSamples(db, n);
        for (u_quad_t i = 0; ok && i < n; ++i) {
            SampleRecord r{};
            u_quad_t v[4];
            u_int languages = 0;
            // The XDR stream already stands behind the 12-byte head, so the records follow on
            // directly in the order sigdb_save wrote them.
            ok = xdr_u_quad_t(&xdr, &v[0]) && xdr_u_quad_t(&xdr, &v[1]) && xdr_u_quad_t(&xdr, &v[2]) &&
                 xdr_u_quad_t(&xdr, &v[3]) && xdr_double(&xdr, &r.norm) && xdr_u_int(&xdr, &languages) &&
                 xdr_opaque(&xdr, reinterpret_cast<char*>(r.key), 16);
            r.wordCount = v[0];
            r.distinctCount = v[1];
            r.wildcards = v[2];
            r.categoryId = v[3];
            r.primaryLanguage = languages >> 16;
            r.secondaryLanguage = languages & 0xFFFF;
            if (ok) {
                PutRecord(db->ownedSamples + kRecord * i, r);
                // Counting up record by record keeps sampleCount equal to the number of records
                // really filled.
                db->sampleCount = i + 1;
            }
        }
    }
    xdr_destroy(&xdr);
    if (!ok) {
        return fail();
    }
    db->mode = mode;
    return db;
}

int sigdb_merge(SignatureDatabase* d, SignatureDatabase* s, const CategoryIdMap* map) {
    // The total is held to 65535, the largest number of samples sigdb_save accepts for the compact
    // form.
    if (d == nullptr || s == nullptr || d->sampleCount + s->sampleCount > 65535) {
        return -1;
    }
    if (s->sampleCount == 0) {
        return 0;
    }
    if (d->mode != 2 || d->processor == nullptr || s->processor == nullptr ||
        !ReserveSamples(d, d->sampleCount + s->sampleCount)) {
        return -1;
    }
    // Source samples are renumbered by this offset, in the records and in the postings alike. With
    // 100 samples in the destination, source sample 4 becomes 104.
    const uint64_t base = d->sampleCount;
    for (uint64_t i = 0; i < s->sampleCount; ++i) {
        SampleRecord r = sigdb_sample(s, i);
        if (map != nullptr) {
            r.categoryId = category_id_map_lookup(map, static_cast<uint16_t>(r.categoryId));
        }
        PutRecord(d->ownedSamples + kRecord * (base + i), r);
    }
    d->sampleCount += s->sampleCount;
    LingFlagsGuard restore(d->processor);
    d->processor->ClearFlags(0x3000);
    // A lemma of the source is found again in the destination's processor by its text.
    auto translate = [&](uint32_t id, uint32_t* out) {
        // The text goes through the source's own buffer, so the source is written to even though
        // its index does not change.
        const int n = s->processor->LemmaText(id, s->text, sizeof s->text);
        if (n <= 0) {
            return false;
        }
        const size_t len = std::strlen(s->text);
        uint32_t ids[16];
        int found = d->processor->LookupWordIds(static_cast<int>(id >> 28), ids, 16, s->text, len);
        // The first lookup uses the top four bits of the id as its class, and the second tries
        // class 0. Ids below 0x10000000 have already been looked up with 0, and class 2 gets no
        // second try.
        if (found <= 0 && (id >> 28) != 2 && id >= 0x10000000u) {
            found = d->processor->LookupWordIds(0, ids, 16, s->text, len);
        }
        if (found <= 0) {
            return false;
        }
        *out = Key(d, ids[0]);
        return true;
    };
    bool ok = ForEachKey(s, [&](uint32_t id, const uint8_t* loaded, uint64_t loadedCount, const AddedKey* added) {
        uint32_t key;
        // One lemma that cannot be carried over ends the walk and makes the merge return -1.
        if (!translate(id, &key)) {
            return false;
        }
        for (uint64_t i = 0; i < loadedCount; ++i) {
            if (AddPosting(d, key, base + LoadLe64(loaded + 16 * i), LoadLe64(loaded + 16 * i + 8)) != 0) {
                return false;
            }
        }
        for (uint64_t i = 0; added != nullptr && i < added->count; ++i) {
            if (AddPosting(d, key, base + added->postings[i].sample, added->postings[i].count) != 0) {
                return false;
            }
        }
        return true;
    });
    if (ok) {
        d->addedSamples += s->sampleCount;
    }
    return ok ? 0 : -1;
}

SampleLemmaList* sigdb_sample_list(SignatureDatabase* db) {
    if (db == nullptr) {
        return nullptr;
    }
    auto* list = static_cast<SampleLemmaList*>(VEXCalloc(db->allocator, sizeof(SampleLemmaList)));
    if (list == nullptr) {
        return nullptr;
    }
    list->allocator = db->allocator;
    // The list keeps a pointer to the database, and iterators reach the records through it, so the
    // database must outlive both.
    list->db = db;
    auto push = [list](uint64_t sample, uint32_t lemma, uint64_t count) {
        if (list->count == list->capacity) {
            auto* grown = vex::ResizeArray(list->allocator, list->items, list->capacity + 20480);
            if (grown == nullptr) {
                return false;
            }
            list->items = grown;
            list->capacity += 20480;
        }
        list->items[list->count++] = {sample, lemma, count};
        return true;
    };
    const bool ok = ForEachKey(db, [&](uint32_t id, const uint8_t* loaded, uint64_t loadedCount, const AddedKey* added) {
        for (uint64_t i = 0; i < loadedCount; ++i) {
            if (!push(LoadLe64(loaded + 16 * i), id, LoadLe64(loaded + 16 * i + 8))) {
                return false;
            }
        }
        for (uint64_t i = 0; added != nullptr && i < added->count; ++i) {
            if (!push(added->postings[i].sample, id, added->postings[i].count)) {
                return false;
            }
        }
        return true;
    });
    if (!ok) {
        sigdb_sample_list_free(list);
        return nullptr;
    }
    // The index yields items by lemma; this regroups them by sample, which SampleIterator needs to
    // find a sample's items in one run. Within a sample the most frequent lemmas come first, and
    // equal counts go by ascending id.
    std::sort(list->items, list->items + list->count, [](const SampleLemma& a, const SampleLemma& b) {
        if (a.sample != b.sample) {
            return a.sample < b.sample;
        }
        if (a.count != b.count) {
            return a.count > b.count;
        }
        return a.lemma < b.lemma;
    });
    return list;
}

int sigdb_sample_list_free(SampleLemmaList* list) {
    if (list != nullptr) {
        VEXFree(list->allocator, list->items);
        VEXFree(list->allocator, list);
    }
    return 0;
}

SampleIterator* SampleIterator::Create(SampleLemmaList* list) {
    if (list == nullptr) {
        return nullptr;
    }
    auto* it = static_cast<SampleIterator*>(VEXCalloc(list->allocator, sizeof(SampleIterator)));
    if (it != nullptr) {
        it->list_ = list;
        // Starts at the lowest sample that has a lemma, or at 0 for an empty list.
        it->sample_ = list->count != 0 ? list->items[0].sample : 0;
        it->triple_ = 0;
    }
    return it;
}

void SampleIterator::Free(SampleIterator* it) {
    if (it != nullptr) {
        VEXFree(it->list_->allocator, it);
    }
}

int SampleIterator::Next() {
    const uint64_t n = list_->db->sampleCount;
    // At the end sample_ is parked on the sample count, where the accessors return 0 or null and
    // WriteText returns -1.
    if (sample_ >= n || sample_ + 1 >= n) {
        sample_ = n;
        return -1;
    }
    ++sample_;
    // triple_ only moves forward, so a whole walk passes over the items once. If a sample has no
    // items it stops at those of a later one: with items for samples 0, 0, 2, moving to sample 1
    // leaves it at index 2, and WriteText then prints no lemma lines.
    while (triple_ < list_->count && list_->items[triple_].sample < sample_) {
        ++triple_;
    }
    return 0;
}

uint64_t SampleIterator::Category() const {
    return sample_ < list_->db->sampleCount ? sigdb_sample(list_->db, sample_).categoryId : 0;
}
uint32_t SampleIterator::PrimaryLanguage() const {
    return sample_ < list_->db->sampleCount ? sigdb_sample(list_->db, sample_).primaryLanguage : 0;
}
uint32_t SampleIterator::SecondaryLanguage() const {
    return sample_ < list_->db->sampleCount ? sigdb_sample(list_->db, sample_).secondaryLanguage : 0;
}
const uint8_t* SampleIterator::Key() const {
    // Points at the 16 key bytes inside the record itself, so the pointer must not be kept across
    // sigdb_add_sample, which may move the records.
    return sample_ < list_->db->sampleCount ? list_->db->samples + kRecord * sample_ + 40 : nullptr;
}

int SampleIterator::WriteText(Writer writer, void* sink) {
    SignatureDatabase* db = list_->db;
    if (sample_ >= db->sampleCount || writer == nullptr) {
        return -1;
    }
    const SampleRecord r = sigdb_sample(db, sample_);
    char line[64];
    // Two 32-bit numbers and a space need at most 21 characters, so the line is not cut and n is
    // its true length. The writer must report exactly the length it was given; anything else ends
    // the output with -2.
    int n = std::snprintf(line, sizeof line, "%u %u", static_cast<unsigned>(r.wordCount),
                          static_cast<unsigned>(r.distinctCount));
    if (writer(sink, line, static_cast<size_t>(n)) != n) {
        return -2;
    }
    for (uint64_t t = triple_; t < list_->count && list_->items[t].sample == sample_; ++t) {
        uint32_t id = list_->items[t].lemma;
        if (id >= 0x30000000u && (db->config.flags & 1) == 0) {
            // With folded keys, bits 18 to 25 are set before the text is looked up, so 0x30000005
            // becomes 0x33FC0005. These are the bits StopListContains can mask out.
            id |= 0x3FC0000u;
        }
        if (writer(sink, "\n", 1) != 1) {
            return -2;
        }
        // A lemma without text, or a database without a processor, still gets its line, holding
        // just the count. The newline is written before each lemma, so the output does not end
        // with one.
        if (db->processor != nullptr && db->processor->LemmaText(id, db->text, sizeof db->text) > 0) {
            const size_t len = std::strlen(db->text);
            if (writer(sink, db->text, len) != static_cast<int64_t>(len)) {
                return -2;
            }
        }
        n = std::snprintf(line, sizeof line, " %u", static_cast<unsigned>(list_->items[t].count));
        if (writer(sink, line, static_cast<size_t>(n)) != n) {
            return -2;
        }
    }
    return 0;
}
