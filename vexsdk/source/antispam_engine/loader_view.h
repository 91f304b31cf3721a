#pragma once

// The engine loader module's objects as the SDK calls them. The loader's declarations are repeated
// here word for word, under the loader's own names, because its header names the wrapper's
// interfaces by aliases that clash with the wrapper's header, which the SDK needs as well; the
// names must match the loader's so that the objects' dynamic types are the declared ones.

#include <cstdint>

#include "LantrelInterfaces.h"
#include "WrapperInterfaces.h"
#include "oxa/rtl/object.h"

namespace vex_engine {

template <oxa::iid_t Id>
struct WrapperInterface : oxa::IObject {
    static constexpr oxa::iid_t iid = Id;
    using base_interface = oxa::IObject;
};

namespace loader {

struct BaseLocation {
    const char16_t* basePath;
    const char16_t* workingDir;
};

struct UpdateLocation {
    const char16_t* updDir;
    const char16_t* tempDir;
};

template <typename T>
struct IVexObjectHolder : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x413c5333;
    using base_interface = oxa::IObject;

    virtual T* GetObject() = 0;
    virtual T* AccessObject() = 0;

protected:
    ~IVexObjectHolder() = default;
};

struct IVexLoaderV2 : oxa::IObject {
    static constexpr oxa::iid_t iid = 0xffb5ac15;
    using base_interface = oxa::IObject;

    virtual oxa::result_t SetTraceLevel(int32_t level) = 0;
    virtual oxa::result_t CreateEngineObjectHolder(const BaseLocation& location,
                                                   IVexObjectHolder<WrapperInterface<0xedfdef0b>>** out) = 0;
    virtual oxa::result_t CreateVexEngineObjectHolderEx(
        const UpdateLocation& location, IVexObjectHolder<WrapperInterface<0xc96adda8>>** out) = 0;
    virtual oxa::result_t CreateQuarantineObjectHolder(
        const BaseLocation& location, IVexObjectHolder<WrapperInterface<0x6b4f6566>>** out) = 0;
    virtual oxa::result_t CreateLantrelObjectHolder(const BaseLocation& location,
                                                    IVexObjectHolder<WrapperInterface<0x96cea61b>>** out) = 0;
    virtual oxa::result_t CreateEngine531ObjectHolder(
        const BaseLocation& location, IVexObjectHolder<WrapperInterface<0x9205c099>>** out) = 0;
    virtual oxa::result_t CreateEngine550ObjectHolder(
        const BaseLocation& location, IVexObjectHolder<WrapperInterface<0xa945532b>>** out) = 0;
    virtual oxa::result_t CreateLantrel554ObjectHolder(
        const BaseLocation& location, IVexObjectHolder<WrapperInterface<0x6d5d54f9>>** out) = 0;

protected:
    ~IVexLoaderV2() = default;
};

}  // namespace loader
}  // namespace vex_engine

namespace vexsdk::loader {

using vex_engine::loader::IVexLoaderV2;
inline constexpr oxa::clsid_t kLoaderV2Class = 0x15824474;
inline constexpr const char* kLoaderModuleName = "libvex-loader-5-7-0.x.so";

using CompilerHolder = vex_engine::loader::IVexObjectHolder<vex_engine::WrapperInterface<0xc96adda8>>;
using EngineHolder = vex_engine::loader::IVexObjectHolder<vex_engine::WrapperInterface<0xa945532b>>;
using LantrelHolder = vex_engine::loader::IVexObjectHolder<vex_engine::WrapperInterface<0x6d5d54f9>>;

// The held interface as the wrapper's type: the loader hands out the pointer the wrapper gave for
// that id, which is not an object of the loader's placeholder type.
template <typename T, typename H>
T* Held(H* holder) {
    return reinterpret_cast<T*>(holder->AccessObject());
}

}  // namespace vexsdk::loader
