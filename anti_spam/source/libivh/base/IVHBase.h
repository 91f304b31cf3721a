#pragma once

// The image-signature part of a compiled base over its storage: the configuration block, the
// contour classifier, the seven sections the checks search by kind and up to fifteen extra digest
// sections. The engine searches a base opened for reading; the base compiler merges the image
// parts of update packages into a new one.

#include <stdint.h>

#include "IVHConfig.h"
#include "IVHSections.h"
#include "IVHTreeSections.h"
#include "fstorage.h"
#include "wobl/array.h"

namespace ivh {

inline constexpr uint32_t kConfigSection = 0x5b0003;
inline constexpr uint32_t kClassifierSection = 0x5b0021;

class IVHBase {
public:
    // Flags: kAccessRead, kAccessWrite.
    IVHBase(fstorage* storage, const VEXAllocator* allocator, uint32_t flags);
    virtual ~IVHBase();
    IVHBase(const IVHBase&) = delete;
    IVHBase& operator=(const IVHBase&) = delete;

    // Makes the section objects; create makes the absent ones in the storage. VEXErrorException 3
    // when an object cannot be had.
    virtual int LoadMD5Sections(bool create, uint8_t mode);
    virtual int ReadConfig(IVHConfig* config);
    virtual int WriteConfig(const IVHConfig* config);
    virtual bool HasConfig();
    virtual int Reserved() { return kSectionDamaged; }
    // Compiles the image part of each update (opened with LoadMD5Sections(false, 0)) into this base.
    virtual int UpdateByDiffs(IVHBase* const* updates, uint32_t count, uint8_t keep);
    virtual int GetSection(uint32_t id, IVHAbstractSection** section);
    virtual const VEXAllocator* GetAllocator() { return allocator_; }
    virtual fstorage* GetStorage() { return storage_; }

private:
    static constexpr int kBaseSections = 7;
    IVHAbstractSection* SectionOf(int index) const { return index == 0 ? classifier_[0] : sections_[index - 1]; }
    int KeepSourceSection(fstorage* source, uint32_t id);

    const VEXAllocator* allocator_;
    fstorage* storage_;
    uint32_t flags_;
    IVHAbstractSection* sections_[kBaseSections] = {};
    IVHClassifierSection* classifier_[1] = {};
    wobl::array<IVHBaseMD5Section*> extra_;
    int extra_result_ = 0;
};

}  // namespace ivh
