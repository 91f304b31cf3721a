#pragma once

// The engine's C functions for user lists, one set per kind the host can create. A handle is a
// cell from the list's allocator that points at the wrapper holding the list. No exception
// leaves these functions: each is logged and becomes an engine error code (null from a create).

#include <stddef.h>
#include <stdint.h>

#include "DIdavo/DynamicContext.h"
#include "DIdavo/VEXAllocator.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void* VEXListHandle;

// A null allocator means the process allocator.
VEXListHandle DNSBLListCreate(const VEXAllocator* allocator, dynamic_context_t* context);
int DNSBLListAdd(VEXListHandle list, const char* zone, uint32_t weight);
// The block stays the list's own until the handle is destroyed; the list is read-only afterwards.
int DNSBLGetData(VEXListHandle list, const void** block, size_t* size);
// Copies the block, checking its digest; only an empty list takes one.
int DNSBLSetData(VEXListHandle list, const void* block, size_t size);
void DNSBLListDestroy(VEXListHandle list);

VEXListHandle PhraseListCreate(const VEXAllocator* allocator, dynamic_context_t* context);
// Only the low 16 bits of the weight are used.
int PhraseListAdd(VEXListHandle list, const char* phrase, uint32_t weight);
int PhraseGetData(VEXListHandle list, const void** block, size_t* size);
int PhraseSetData(VEXListHandle list, const void* block, size_t size);
void PhraseListDestroy(VEXListHandle list);

VEXListHandle IPListCreate(const VEXAllocator* allocator, dynamic_context_t* context);
// "a.b.c.d" or "a.b.c.d/n".
int IPListAdd(VEXListHandle list, const char* address);
int IPGetData(VEXListHandle list, const void** block, size_t* size);
int IPSetData(VEXListHandle list, const void* block, size_t size);
void IPListDestroy(VEXListHandle list);

VEXListHandle EMailListCreate(const VEXAllocator* allocator, dynamic_context_t* context);
// An address, "@domain", or a wildcard pattern.
int EMailListAdd(VEXListHandle list, const char* address);
int EMailGetData(VEXListHandle list, const void** block, size_t* size);
int EMailSetData(VEXListHandle list, const void* block, size_t size);
void EMailListDestroy(VEXListHandle list);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
class VEXDNSBLListImpl;
class VEXIPListImpl;
class VEXEMailListImpl;
class VEXPhraseListImpl;

// The list object behind a handle of that kind, for engine code that matches against it; null
// for a null handle.
VEXDNSBLListImpl* DNSBLListObject(VEXListHandle list);
VEXIPListImpl* IPListObject(VEXListHandle list);
VEXEMailListImpl* EMailListObject(VEXListHandle list);
VEXPhraseListImpl* PhraseListObject(VEXListHandle list);
#endif
