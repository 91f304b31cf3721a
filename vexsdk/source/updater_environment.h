#pragma once

// The environment the updater modules ask to expand their "%Name%" texts, and the records with
// which the SDK hands them named values.

#include <atomic>
#include <cstdint>
#include <string>

#include "oxa/rtl/module_lock.h"
#include "oxa/rtl/object.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/vector.h"
#include "oxa/system/updater_variable.h"
#include "updater/updater_interfaces.h"

namespace vexsdk {

using IUpdaterEnvironment = ::updater::IUpdaterEnvironment;

inline constexpr oxa::clsid_t kUpdaterEnvironmentClassId = 0xb1c805e3;

class UpdaterEnvironmentBase : public IUpdaterEnvironment {
public:
    oxa::result_t Expand(const char16_t* text, oxa::u16string_t* out) override;

    virtual ~UpdaterEnvironmentBase() = default;
    virtual oxa::result_t InternalQueryInterface(oxa::iid_t id, void** out);
    // Empty when the variable has no value; names compare exactly.
    virtual std::string GetValue(const std::string& name) const = 0;

protected:
    explicit UpdaterEnvironmentBase(oxa::IServiceLocator* locator) : locator_(locator) {}

    oxa::RefPtr<oxa::IServiceLocator> locator_;
};

class UpdaterEnvironment final : public UpdaterEnvironmentBase {
public:
    UpdaterEnvironment(oxa::IServiceLocator* locator, std::string update_dir);

    uint32_t AddRef() override { return references_.fetch_add(1) + 1; }
    uint32_t Release() override;
    oxa::result_t QueryInterface(oxa::iid_t id, void** out) override { return InternalQueryInterface(id, out); }
    std::string GetValue(const std::string& name) const override;

private:
    oxa::detail::ObjectModuleAutoLock live_;
    std::atomic<uint32_t> references_{0};
    std::string update_dir_;
};

// `name` below `directory` with one '/' between them; an empty name gives the directory.
std::string JoinUpdaterPath(const std::string& directory, const std::string& name);

using UpdaterVariableList = oxa::vector_t<oxa::UpdaterVariable>;

struct UpdaterVariableSet {
    UpdaterVariableList list;
    oxa::u16string_t text;
    uint64_t value = 0;

    UpdaterVariableSet() = default;
    // An absent source gives the empty set.
    explicit UpdaterVariableSet(const UpdaterVariableSet* source);
    UpdaterVariableSet(const UpdaterVariableSet& other) : UpdaterVariableSet(&other) {}
    UpdaterVariableSet& operator=(const UpdaterVariableSet& other);
};

// The C-style resize of the list's descriptor: 0, 0x80000046 without a list, or the mapped code of
// the exception (length or memory).
oxa::result_t ResizeUpdaterVariableList(void* context, UpdaterVariableList* list, size_t n) noexcept;

}  // namespace vexsdk
