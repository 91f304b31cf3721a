#pragma once

// The bases of every interface object an engine library registers in a library context. Hosts
// and other libraries reach the allocator, the context and the version of any registered object
// through these bases without knowing its concrete class, so the order of the bases and of their
// virtual operations is binding: primary base (allocator), context base, version base.

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"

class INonCopyable {
public:
    INonCopyable() = default;
    INonCopyable(const INonCopyable&) = delete;
    INonCopyable& operator=(const INonCopyable&) = delete;
    virtual ~INonCopyable() {}
};

class AllocatorHolder {
public:
    explicit AllocatorHolder(const VEXAllocator* allocator) : allocator_(allocator) {}
    virtual ~AllocatorHolder() {}

protected:
    const VEXAllocator* allocator_;
};

class ContextHolder {
public:
    explicit ContextHolder(dynamic_context_t* context) : context_(context) {}
    virtual ~ContextHolder() {}
    virtual dynamic_context_t* GetContext() { return context_; }

protected:
    dynamic_context_t* context_;
};

class AbstractInterfaceImpl : public AllocatorHolder, public ContextHolder {
public:
    AbstractInterfaceImpl(const VEXAllocator* allocator, dynamic_context_t* context)
        : AllocatorHolder(allocator), ContextHolder(context) {}
    ~AbstractInterfaceImpl() override {}
    virtual const VEXAllocator* GetAllocator() { return allocator_; }
    // The level is the library's own process-wide one: every object of a library shares it.
    virtual void SetLogLevel(int level) { vex_set_log_level(level); }
};

// Named apart from the concrete interfaces' own version slots, so that those stay operations of
// the primary base instead of overriding these.
class VersionInterface {
public:
    virtual ~VersionInterface() {}
    virtual uint32_t Major() = 0;
    virtual uint32_t Minor() = 0;
    virtual uint32_t CrFix() = 0;
    virtual uint32_t Build() = 0;
    virtual const char* Text() = 0;
};

class PluginInterface : public AbstractInterfaceImpl, public VersionInterface {
public:
    PluginInterface(const VEXAllocator* allocator, dynamic_context_t* context)
        : AbstractInterfaceImpl(allocator, context) {}
    ~PluginInterface() override {}
};

// The context's library-table entry of the id, appended (zero-filled) when absent; null without a
// context or allocator, or when memory runs out ("Not enough memory").
LibraryEntry* context_get_library_slot(dynamic_context_t* context, uint32_t library_id);

// Makes an interface object on the allocator; throws VEXErrorException (3) when memory runs out.
typedef PluginInterface* (*CreateInterfaceFunction)(const VEXAllocator* allocator, dynamic_context_t* context);

// Registers the object `create` makes under the id, unless an entry with an object has it ("Interface
// already created" at flood level): 1 on success, 0 on failure ("Not enough memory", or "Can't
// create interface with id:%u)" with the library id when no object was stored).
int context_register_interface(dynamic_context_t* context, uint64_t interface_id, uint32_t library_id,
                               CreateInterfaceFunction create);

// Registered objects are reached by their parts' positions, not their C++ types: an object of
// another library is a PluginInterface only by layout. The version part follows the primary part
// and the context part, each a table pointer and one pointer.
constexpr size_t kVersionPartOffset = 4 * sizeof(void*);

inline VersionInterface* PluginVersionPart(PluginInterface* object) {
    return reinterpret_cast<VersionInterface*>(reinterpret_cast<char*>(object) + kVersionPartOffset);
}

// Runs slot 0 of the primary part, the destructor, whatever the concrete class.
inline void PluginDestroy(PluginInterface* object) {
    using Destructor = void (*)(PluginInterface*);
    (*reinterpret_cast<Destructor**>(object))[0](object);
}
