/*
 * Holds a pthread read-write lock in memory from the given allocator, which must outlive the
 * object because the destructor frees through it.
 */
#include "DIdavo/RWLock.h"

#include "DIdavo/VEXError.h"

RWLock::RWLock(const VEXAllocator* allocator)
    : lock_(static_cast<pthread_rwlock_t*>(VEXCalloc(allocator, sizeof(pthread_rwlock_t)))), allocator_(allocator) {
    if (lock_ == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    pthread_rwlock_init(lock_, nullptr);
}

RWLock::~RWLock() {
    pthread_rwlock_destroy(lock_);
    VEXFree(allocator_, lock_);
}
