#pragma once

// The two loader interfaces, their location records and the holder interface, with the ids of
// the wrapper's classes and interfaces that the loader asks for.

#include <cstdint>

#include "oxa/rtl/object.h"

namespace vex_engine {

// The wrapper's interfaces as far as the loader sees them: an id to query and an object to
// release. Their own operations belong to the wrapper.
template <oxa::iid_t Id>
struct WrapperInterface : oxa::IObject {
    static constexpr oxa::iid_t iid = Id;
    using base_interface = oxa::IObject;
};

using IVEXEngine = WrapperInterface<0xedfdef0b>;
using IVEXEngineCompiler = WrapperInterface<0xc96adda8>;
using IVEXLantrel = WrapperInterface<0x96cea61b>;
namespace quarantine {
using IVEXQuarantine = WrapperInterface<0x6b4f6566>;
}  // namespace quarantine
namespace vex_engine531 {
using IVEXEngine = WrapperInterface<0x9205c099>;
}  // namespace vex_engine531
namespace vex_engine550 {
using IVEXEngine = WrapperInterface<0xa945532b>;
}  // namespace vex_engine550
namespace vex_engine554 {
using IVEXLantrel = WrapperInterface<0x6d5d54f9>;
// The sub-object whose first data field receives the loader's context.
inline constexpr oxa::iid_t kGlobalsInitializerIid = 0x69b2e844;
}  // namespace vex_engine554

inline constexpr oxa::clsid_t kEngineClass = 0xfadf7fc2;
inline constexpr oxa::clsid_t kEngineCompilerClass = 0xdbef1827;
inline constexpr oxa::clsid_t kLantrelClass = 0x7461fe9f;
inline constexpr oxa::clsid_t kQuarantineClass = 0xb978bffd;

namespace loader {

inline constexpr oxa::clsid_t kLoaderV1Class = 0x64921c04;
inline constexpr oxa::clsid_t kLoaderV2Class = 0x15824474;

// Loader result codes; every failure has the top bit set.
namespace code {
inline constexpr oxa::result_t Ok = 0x20000000;
inline constexpr oxa::result_t EmptyArgument = oxa::result::Code(0xA0000001);
inline constexpr oxa::result_t StdException = oxa::result::Code(0xA0000003);
inline constexpr oxa::result_t EntryMissing = oxa::result::Code(0xA00000C8);
inline constexpr oxa::result_t NoPluginInfo = oxa::result::Code(0xA00000CB);
inline constexpr oxa::result_t NotCreatedHere = oxa::result::Code(0xA00000CC);
constexpr oxa::result_t Engine(uint32_t n) { return oxa::result::Code(0xA0000000u | (n & 0xFF)); }
}  // namespace code

struct BaseLocation {
    const char16_t* basePath;
    const char16_t* workingDir;
};

struct UpdateLocation {
    const char16_t* updDir;
    const char16_t* tempDir;
};

struct IVexLoader : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x73b08ccd;
    using base_interface = oxa::IObject;

    virtual oxa::result_t CreateEngine(const BaseLocation& location, oxa::IObject** out) = 0;
    virtual oxa::result_t CreateEngineCompiler(const UpdateLocation& location, oxa::IObject** out) = 0;
    virtual oxa::result_t CreateLantrel(const BaseLocation& location, oxa::IObject** out) = 0;
    virtual oxa::result_t CreateQuarantine(const BaseLocation& location, oxa::IObject** out) = 0;
    virtual oxa::result_t DestroyEngine(oxa::IObject* object) = 0;
    virtual oxa::result_t DestroyEngineCompiler(oxa::IObject* object) = 0;
    virtual oxa::result_t DestroyLantrel(oxa::IObject* object) = 0;
    virtual oxa::result_t DestroyQuarantine(oxa::IObject* object) = 0;

protected:
    ~IVexLoader() = default;
};

template <typename T>
struct IVexObjectHolder : oxa::IObject {
    static constexpr oxa::iid_t iid = 0x413c5333;
    using base_interface = oxa::IObject;

    // Neither adds a reference: the pointer lives as long as the caller's holder reference.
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
                                                   IVexObjectHolder<IVEXEngine>** out) = 0;
    virtual oxa::result_t CreateVexEngineObjectHolderEx(const UpdateLocation& location,
                                                        IVexObjectHolder<IVEXEngineCompiler>** out) = 0;
    virtual oxa::result_t CreateQuarantineObjectHolder(const BaseLocation& location,
                                                       IVexObjectHolder<quarantine::IVEXQuarantine>** out) = 0;
    virtual oxa::result_t CreateLantrelObjectHolder(const BaseLocation& location,
                                                    IVexObjectHolder<IVEXLantrel>** out) = 0;
    virtual oxa::result_t CreateEngine531ObjectHolder(const BaseLocation& location,
                                                      IVexObjectHolder<vex_engine531::IVEXEngine>** out) = 0;
    virtual oxa::result_t CreateEngine550ObjectHolder(const BaseLocation& location,
                                                      IVexObjectHolder<vex_engine550::IVEXEngine>** out) = 0;
    virtual oxa::result_t CreateLantrel554ObjectHolder(const BaseLocation& location,
                                                       IVexObjectHolder<vex_engine554::IVEXLantrel>** out) = 0;

protected:
    ~IVexLoaderV2() = default;
};

}  // namespace loader
}  // namespace vex_engine
