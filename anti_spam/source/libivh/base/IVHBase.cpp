/*
 * Gathers the image-signature sections of one storage into objects, finds them by id and compiles
 * those of update bases into them. LoadMD5Sections has to run first: it fills the slots that
 * GetSection searches and UpdateByDiffs compiles into, and until then those slots are null. The
 * configuration goes its own way, read from and written to the storage on each call instead of
 * being held in the object. Failure is reported as a non-zero section code, while an object that
 * cannot be allocated throws. The access flags given at construction decide whether loading,
 * lookup and configuration writes are allowed.
 */
#include "IVHBase.h"

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"

namespace ivh {

namespace {

// The place of an id here is its place in sections_, and SectionOf counts one higher because its
// index 0 is the classifier: 0x5b0019 stands at place 3 and is SectionOf(4). Reordering the list
// is harmless only while both follow it.
constexpr uint32_t kBaseSectionIds[] = {0x5b0000, 0x5b0004, 0x5b0007, 0x5b0019, 0x5b0011, 0x5b0020, 0x5b0017};
constexpr uint32_t kFirstExtra = 0x5b0030;
constexpr uint32_t kLastExtra = 0x5b003e;

// Gives the id under which the raw bytes of an update's section are kept beside the compiled one.
// 0 means that no copy is kept for this id, which KeepSourceSection takes as success.
uint32_t KeptCopyOf(uint32_t id) {
    switch (id) {
        case 0x5b0019:
            return 0x5b0022;
        case 0x5b0020:
            return 0x5b0023;
        case 0x5b0017:
            return 0x5b0024;
        case kClassifierSection:
            return 0x5b0025;
        default:
            return 0;
    }
}

}  // namespace

IVHBase::IVHBase(fstorage* storage, const VEXAllocator* allocator, uint32_t flags)
    : allocator_(allocator), storage_(storage), flags_(flags), extra_(allocator) {}

// The section objects came from allocator_ and go back to it. The storage is only referred to and
// stays open for its owner.
IVHBase::~IVHBase() {
    vex::Delete(allocator_, classifier_[0]);
    for (IVHAbstractSection* section : sections_)
        vex::Delete(allocator_, section);
    for (int64_t i = 0; i < extra_.size(); ++i)
        vex::Delete(allocator_, extra_.data()[i]);
}

// Base sections already made are left as they are, so a second call fills only empty slots. With
// create false an absent section keeps a null slot, which is how UpdateByDiffs sees that an update
// does not carry it.
int IVHBase::LoadMD5Sections(bool create, uint8_t mode) {
    if ((flags_ & kAccessRead) == 0)
        return kSectionNotReadable;
    if (storage_ == nullptr)
        return kSectionDamaged;
    IVHConfig config{};
    if (const int rc = ReadConfig(&config); rc != 0)
        return rc;
    // A section that fails to open stays in place and reports its failure when used.
    auto open = [&](IVHAbstractSection* section, uint32_t id) {
        // The Create branch is reached only with create true, because wanted() has already turned
        // away absent ids otherwise.
        if (fstorage_find_section(storage_, id) != nullptr)
            section->Load(mode != 0);
        else
            section->Create();
        section->SetConfig(&config);
    };
    auto wanted = [&](uint32_t id) { return create || fstorage_find_section(storage_, id) != nullptr; };
    // The classifier comes before the other sections because 0x5b0020 and 0x5b0017 take its
    // pointer in their constructors. Made later, it would leave them with null, which is also what
    // they get when it is absent and create is false.
    if (classifier_[0] == nullptr && wanted(kClassifierSection)) {
        classifier_[0] = vex::NewOrThrow<IVHClassifierSection>(allocator_, allocator_, storage_, kClassifierSection,
                                                               flags_);
        open(classifier_[0], kClassifierSection);
    }
    for (int i = 0; i < kBaseSections; ++i) {
        const uint32_t id = kBaseSectionIds[i];
        if (sections_[i] != nullptr || !wanted(id))
            continue;
        if (id == 0x5b0019)
            sections_[i] = vex::NewOrThrow<IVH10Section>(allocator_, allocator_, storage_, id, flags_);
        else if (id == 0x5b0020)
            sections_[i] = vex::NewOrThrow<IVH12Section>(allocator_, allocator_, storage_, id, flags_, classifier_[0]);
        else if (id == 0x5b0017)
            sections_[i] = vex::NewOrThrow<IVH13Section>(allocator_, allocator_, storage_, id, flags_, classifier_[0]);
        else
            sections_[i] = vex::NewOrThrow<IVHBaseMD5Section>(allocator_, allocator_, storage_, id, flags_);
        open(sections_[i], id);
    }
    // Extra sections are taken only when the storage has them; create does not add any. Here a
    // failed Load ends the call with its code, unlike the base sections above, and the extras
    // appended before it remain.
    for (uint32_t id = kFirstExtra; id <= kLastExtra; ++id) {
        if (fstorage_find_section(storage_, id) == nullptr)
            continue;
        auto* section = vex::NewOrThrow<IVHBaseMD5Section>(allocator_, allocator_, storage_, id, flags_);
        if (const int rc = section->Load(mode != 0); rc != 0) {
            vex::Delete(allocator_, section);
            return rc;
        }
        // Until Append succeeds nothing else holds the new section, so both failure paths have to
        // delete it themselves.
        extra_result_ = extra_.Append(&section, 1);
        if (extra_result_ != 0) {
            vex::Delete(allocator_, section);
            return kSectionNoMemory;
        }
    }
    return 0;
}

// A storage without the section is not an error: the caller gets the defaults and 0. HasConfig is
// the way to tell defaults from a stored block.
int IVHBase::ReadConfig(IVHConfig* config) {
    if (config == nullptr)
        return kSectionInvalidArgument;
    if (storage_ == nullptr)
        return kSectionDamaged;
    fstorage_section* section = fstorage_find_section(storage_, kConfigSection);
    if (section == nullptr) {
        SetIVHConfigDefaults(config);
        return 0;
    }
    // The content is loaded before its pointer and size are asked for.
    if (fstorage_load_section(storage_, kConfigSection) != 0)
        return kSectionStorageFailed;
    const auto* bytes = static_cast<const uint8_t*>(fstorage_section_get_data(section));
    const uint64_t size = fstorage_section_get_size(section);
    if (bytes == nullptr || DeserializeIVHConfig(config, bytes, static_cast<size_t>(size)) < 0)
        return kSectionStorageFailed;
    // Only a writable storage lets a longer block be cut to its size.
    if (size > kIVHConfigBlockSize && (flags_ & kAccessWrite) != 0)
        fstorage_section_realloc(section, kIVHConfigBlockSize);
    return 0;
}

// Creates the section when it is absent, then replaces the whole block with the given
// configuration.
int IVHBase::WriteConfig(const IVHConfig* config) {
    if ((flags_ & kAccessWrite) == 0)
        return kSectionNotWritable;
    if (storage_ == nullptr)
        return kSectionDamaged;
    if (config == nullptr)
        return kSectionInvalidArgument;
    fstorage_section* section = fstorage_find_section(storage_, kConfigSection);
    if (section == nullptr && (section = fstorage_section_create(storage_, kConfigSection)) == nullptr)
        return kSectionNotFound;
    // A section no longer than the block is first grown to one byte more than it, and a longer one
    // keeps its size. The serialiser thus has more than kIVHConfigBlockSize bytes to write into,
    // and the surplus is cut off afterwards.
    if (fstorage_section_get_size(section) <= kIVHConfigBlockSize &&
        fstorage_section_realloc(section, kIVHConfigBlockSize + 1) != 0)
        return kSectionNoMemory;
    // The pointer is fetched after the resize, since one taken earlier could refer to the old
    // buffer.
    auto* bytes = static_cast<uint8_t*>(fstorage_section_get_data(section));
    if (bytes == nullptr)
        return kSectionStorageFailed;
    if (SerializeIVHConfig(config, bytes, static_cast<size_t>(fstorage_section_get_size(section))) < 0)
        return kSectionStorageFailed;
    if (fstorage_section_get_size(section) > kIVHConfigBlockSize)
        fstorage_section_realloc(section, kIVHConfigBlockSize);
    return 0;
}

bool IVHBase::HasConfig() {
    return storage_ != nullptr && fstorage_find_section(storage_, kConfigSection) != nullptr;
}

// Copies the section of an update, byte for byte, into this storage under its KeptCopyOf id.
int IVHBase::KeepSourceSection(fstorage* source, uint32_t id) {
    const uint32_t kept = KeptCopyOf(id);
    if (kept == 0)
        return 0;
    fstorage_section* from = source != nullptr ? fstorage_find_section(source, id) : nullptr;
    // A kept copy is never overwritten: when the storage already has that id, copy stays null and
    // the call fails just as when creation fails.
    fstorage_section* copy =
        fstorage_find_section(storage_, kept) == nullptr ? fstorage_section_create(storage_, kept) : nullptr;
    if (copy == nullptr) {
        vex_log_error("Error during fstorage section creation. Section id: %X", kept);
        return kSectionStorageFailed;
    }
    const void* bytes = from != nullptr ? fstorage_section_get_data(from) : nullptr;
    const size_t size = from != nullptr ? static_cast<size_t>(fstorage_section_get_size(from)) : 0;
    if (const int rc = fstorage_section_set_data(copy, bytes, size); rc != 0) {
        vex_log_error("Error during fstorage section data copying. Error code:%d", rc);
        return kSectionStorageFailed;
    }
    return 0;
}

// Works in two passes. The first only counts what the updates carry, so a null update or a section
// found in two of them is refused before anything is compiled. The second compiles and stops at
// the first error, leaving the sections already compiled changed. Extra sections take no part.
int IVHBase::UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t keep) {
    IVHConfig config{};
    if (const int rc = ReadConfig(&config); rc != 0)
        return rc;
    // Slot 0 counts the classifier and slots 1 to 7 the base sections. Two updates that both carry
    // 0x5b0019 make present[4] equal 2, and the merge is refused.
    int present[kBaseSections + 1] = {};
    int configs = 0;
    IVHBase* with_config = nullptr;
    for (uint32_t u = 0; u < count; ++u) {
        if (updates[u] == nullptr)
            return kSectionInvalidArgument;
        for (int i = 0; i <= kBaseSections; ++i)
            present[i] += updates[u]->SectionOf(i) != nullptr ? 1 : 0;
        if (updates[u]->HasConfig()) {
            ++configs;
            with_config = updates[u];
        }
    }
    bool duplicated = configs > 1;
    for (int i = 0; i <= kBaseSections; ++i)
        duplicated = duplicated || present[i] > 1;
    if (duplicated) {
        vex_log_error("Updates have duplicated section. Data is incorect. Compilation cannot be continued");
        return kSectionDamaged;
    }
    for (uint32_t u = 0; u < count; ++u) {
        // Within one update the classifier, at index 0, is compiled before the sections that were
        // given its pointer.
        for (int i = 0; i <= kBaseSections; ++i) {
            IVHAbstractSection* source = updates[u]->SectionOf(i);
            if (source == nullptr)
                continue;
            IVHAbstractSection* target = SectionOf(i);
            const uint32_t id = i == 0 ? kClassifierSection : kBaseSectionIds[i - 1];
            // This base must already have an object for each section that an update brings; a null
            // target ends the merge with kSectionDamaged.
            const int rc = target != nullptr ? target->CompileFromSection(source) : kSectionDamaged;
            if (rc != 0) {
                vex_log_error("Error during compilation section with id=%d", static_cast<int>(id));
                return rc;
            }
            if (keep != 0) {
                uint32_t source_id = 0;
                if (const int got = source->GetId(&source_id); got != 0)
                    return got;
                if (const int kept = KeepSourceSection(updates[u]->storage_, source_id); kept != 0)
                    return kept;
            }
        }
    }
    // The configuration of the one update that has it replaces this base's block as a whole, with
    // no merging of fields. It is written last, after all sections have compiled, and without one
    // the old block stays.
    if (configs == 1) {
        IVHConfig update{};
        if (const int rc = with_config->ReadConfig(&update); rc != 0)
            return rc;
        return WriteConfig(&update);
    }
    return 0;
}

// Looks through the classifier, the base sections and then the extras, and hands out a pointer
// that this base still owns.
int IVHBase::GetSection(uint32_t id, IVHAbstractSection** section) {
    if (storage_ == nullptr)
        return kSectionDamaged;
    if (section == nullptr)
        return kSectionInvalidArgument;
    if ((flags_ & kAccessRead) == 0)
        return kSectionNotReadable;
    *section = nullptr;
    // The answer 1 means "not this one, go on"; 0 and other codes end the search. A section that
    // is not loaded is passed over, so one that failed to open is reported as not found.
    auto match = [&](IVHAbstractSection* candidate) -> int {
        if (candidate == nullptr || !candidate->IsLoaded())
            return 1;
        uint32_t own = 0;
        if (const int rc = candidate->GetId(&own); rc != 0)
            return rc;
        if (own != id)
            return 1;
        *section = candidate;
        return 0;
    };
    for (int i = 0; i <= kBaseSections; ++i)
        if (const int rc = match(SectionOf(i)); rc != 1)
            return rc;
    for (int64_t i = 0; i < extra_.size(); ++i)
        if (const int rc = match(extra_.data()[i]); rc != 1)
            return rc;
    return kSectionNotFound;
}

}  // namespace ivh
