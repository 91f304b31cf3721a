/*
 * Keeps one set of proxy settings and one handler reference behind a read-write lock, for use from
 * several threads. Readers leave with their own copy or reference, so nothing they hold depends on
 * the lock afterwards. Writers prepare the new value before locking and let the old one go after
 * unlocking. The object counts its own references from 0 and deletes itself when the last is
 * released, so its creator has to take the first one.
 */
#include "http_client/factory_settings_holder.h"

#include "oxa/rtl/exceptions.h"
#include "oxa/system/sync/lock_traits.h"

namespace netweave {

namespace {

constexpr char kFile[] = "http_client/factory_settings_holder";

// A lock error that maps to any code but 0 leaves the operation: busy or timed out (1) too, so
// that nothing runs unlocked.
void CheckLock(int error, int line) {
    if (error == 0) return;
    oxa::result_t code = oxa::LockErrorToResult(error);
    if (!oxa::Failed(code)) code = oxa::result::Unexpected;
    throw oxa::CheckResultFailedException(kFile, line, code);
}

}  // namespace

FactorySettingsHolder::FactorySettingsHolder(LockInitFunction init) {
    pthread_rwlockattr_t attributes;
    int error = pthread_rwlockattr_init(&attributes);
    if (error == 0) {
        // A waiting writer goes ahead of new readers, so steady reading cannot starve it. In
        // return a thread that holds the read lock must not take it again, or it can deadlock
        // behind that writer.
        error = pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        if (error == 0) error = init(&lock_, &attributes);
        // The attributes are needed only while the lock is made, so they go whether or not init
        // succeeded.
        pthread_rwlockattr_destroy(&attributes);
    }
    CheckLock(error, 27);
    lock_initialized_ = true;
}

FactorySettingsHolder::~FactorySettingsHolder() {
    if (lock_initialized_) pthread_rwlock_destroy(&lock_);
    // Gives back the reference that SetProxyRequiredHandler took.
    if (handler_) handler_->Release();
}

uint32_t FactorySettingsHolder::AddRef() { return static_cast<uint32_t>(references_.fetch_add(1) + 1); }

uint32_t FactorySettingsHolder::Release() {
    // The count is kept in a local because the object may be gone by the time it is returned.
    const int32_t now = references_.fetch_sub(1) - 1;
    if (now == 0) delete this;
    return static_cast<uint32_t>(now);
}

oxa::result_t FactorySettingsHolder::QueryInterface(oxa::iid_t id, void** out) {
    if (id != 0) {
        *out = nullptr;
        return oxa::result::InterfaceNotSupported;
    }
    *out = static_cast<oxa::IObject*>(this);
    AddRef();
    return oxa::result::NoError;
}

void FactorySettingsHolder::Lock(bool exclusive) {
    CheckLock(exclusive ? pthread_rwlock_wrlock(&lock_) : pthread_rwlock_rdlock(&lock_), __LINE__);
}

void FactorySettingsHolder::Unlock() { CheckLock(pthread_rwlock_unlock(&lock_), __LINE__); }

void FactorySettingsHolder::SetProxySettings(const HttpProxySettings& settings) {
    // The clone is made before the lock, so a failing allocation changes nothing.
    HttpProxySettings copy(settings);
    Lock(true);
    // Only swaps happen under the lock. The old host and authorisation end up in `copy` and are
    // freed when it goes out of scope, after Unlock. Swapping the base parts moves the pointers,
    // where assigning the references would clone the record.
    settings_.Host.swap(copy.Host);
    settings_.Port = copy.Port;
    std::swap(static_cast<oxa::ClassPointerField&>(settings_.AuthorizationSettings),
              static_cast<oxa::ClassPointerField&>(copy.AuthorizationSettings));
    Unlock();
}

void FactorySettingsHolder::SetProxyRequiredHandler(IProxyRequiredHandler* handler) {
    // Referenced before the exchange, so setting the current handler again cannot destroy it. The
    // old one is released after Unlock, which keeps its cleanup code from running under the lock.
    if (handler) handler->AddRef();
    Lock(true);
    IProxyRequiredHandler* old = handler_;
    handler_ = handler;
    Unlock();
    if (old) old->Release();
}

void FactorySettingsHolder::GetProxySettings(HttpProxySettings& out) {
    Lock(false);
    // Copying clones the authorisation and can throw, and the lock must not stay held when it
    // does.
    try {
        out = settings_;
    } catch (...) {
        Unlock();
        throw;
    }
    Unlock();
}

oxa::RefPtr<IProxyRequiredHandler> FactorySettingsHolder::GetProxyRequiredHandler() {
    Lock(false);
    // The reference is taken while the lock is held; otherwise a writer could release the last one
    // between reading the pointer and using it.
    oxa::RefPtr<IProxyRequiredHandler> handler(handler_);
    Unlock();
    return handler;
}

}  // namespace netweave
