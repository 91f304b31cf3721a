#pragma once

// The local shingle base of a loaded database: the host adds and removes messages and sets the
// base's limits. Each operation goes straight to the engine interface of the database's context.

#include <cstdint>

#include "CheckRecords.h"
#include "ObjectBases.h"
#include "WrapperInterfaces.h"

namespace vex_engine {

class CVEXDataBase;

namespace local_base {

struct LocalBaseLimits {
    uint64_t count_limit;
    uint64_t max_age_seconds;
    uint32_t match_percentage;
};

struct IVexLocalBase : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xe2c88002;
    using base_interface = oxa::IObject;

    virtual method_result_t AddMime(const CheckMessageData* message, uint64_t* id) = 0;
    virtual method_result_t RemoveMime(uint64_t id) = 0;
    virtual method_result_t SetLimits(const LocalBaseLimits* limits) = 0;

protected:
    ~IVexLocalBase() = default;
};

class CVexLocalBase : public IVexLocalBase, public ObjectRoot {
public:
    using Interfaces = oxa::Interfaces<IVexLocalBase>;

    explicit CVexLocalBase(oxa::IServiceLocator* locator);
    virtual ~CVexLocalBase();

    method_result_t AddMime(const CheckMessageData* message, uint64_t* id) override;
    method_result_t RemoveMime(uint64_t id) override;
    method_result_t SetLimits(const LocalBaseLimits* limits) override;

    // Used by the database, in this order, before it hands the object out.
    method_result_t SetDataBase(CVEXDataBase* database);
    method_result_t OpenBase(const char16_t* path);

private:
    // The engine interface of the database's context, null ("Can't query Engine interface") when
    // there is none.
    void* FindEngine() const;

    CVEXDataBase* database_ = nullptr;
    void** engine_handle_ = nullptr;
};

}  // namespace local_base
}  // namespace vex_engine
