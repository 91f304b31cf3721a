/*
 * Maps two base files from a directory and hands them out as open storages, and sends the offline
 * base's timestamp once to a local port. ProviderProxy delegates the files to an UpdaterProxyImpl
 * and uses a factory, a socket and a resolver for the datagram. Init has to succeed before a
 * timestamp can go out; one registered earlier is only remembered. GetNewOnlineDb works through
 * one slot per base, and a slot reloads when the file at its path has another inode or device. The
 * slots keep ownership of the storages they hand out.
 */
#include "ProviderProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>

#include <exception>
#include <new>

#include "DIdavo/VEXError.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/vex_log.h"
#include "cloud_records/VersionInfo.h"
#include "dwc/encoding.h"
#include "sys_api/sys_factory.h"

namespace lantrel {

namespace {

// A separator is added only if the directory lacks one: "/var/x" and "/var/x/" both give
// "/var/x/positive.base", and an empty directory gives the bare name. The first failing step's
// code is returned and later steps are skipped.
int BuildPath(TEString<char>& path, const char* directory, const char* name) {
    const size_t n = strlen(directory);
    int rc = path.Assign(directory, static_cast<int64_t>(n));
    if (rc == VEX_OK && n > 0 && directory[n - 1] != '/' && directory[n - 1] != '\\') rc = path.Append("/", 1);
    if (rc == VEX_OK) rc = path.Append(name, -1);
    return rc;
}

}  // namespace

UpdaterProxyImpl::UpdaterProxyImpl(const VEXAllocator* allocator)
    : allocator_(allocator), positive_(allocator), negative_(allocator) {
    positive_.storage = fstorage_create(allocator);
    negative_.storage = fstorage_create(allocator);
    // The destructor does not run when the constructor throws, so whichever handle was made must
    // be destroyed here.
    if (positive_.storage == nullptr || negative_.storage == nullptr) {
        if (positive_.storage != nullptr) fstorage_destroy(positive_.storage);
        if (negative_.storage != nullptr) fstorage_destroy(negative_.storage);
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

UpdaterProxyImpl::~UpdaterProxyImpl() {
    for (Slot* slot : {&positive_, &negative_}) {
        // The storage goes before its file is closed, because it was connected to the file's
        // mapped bytes.
        fstorage_destroy(slot->storage);
        slot->file.Close();
    }
}

// Only builds the two paths, so the base files need not exist yet; they are looked up on each
// GetNewOnlineDb.
int UpdaterProxyImpl::Init(const char* directory) {
    if (directory == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        int rc = BuildPath(positive_.path, directory, "positive.base");
        if (rc == VEX_OK) rc = BuildPath(negative_.path, directory, "negative.base");
        if (rc != VEX_OK) throw VEXErrorException(rc);
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: vex exception caught:%hs(%d)", "Init", e.what(), e.code);
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("%hs: std exception caught:%hs", "Init", e.what());
        return VEX_ERROR_UNSPECIFIED;
    }
}

// Leaves out empty unless a base is loaded. A missing file is no error: the slot keeps its old
// base but does not hand it out. A returned storage is borrowed and is destroyed once a later call
// finds a replaced file, so callers must not hold it past that.
void UpdaterProxyImpl::GetLatestBase(Slot& slot, OnlineDb* out) {
    *out = OnlineDb{nullptr, 0};
    const char* path = slot.path.Data() != nullptr ? slot.path.Data() : "";
    struct stat st;
    if (stat(path, &st) != 0) {
        vex_log_info("%hs. Can't get info about %s. No base will be loaded", "GetLatestBase", path);
        return;
    }
    // A new base is recognised by file identity, so it must arrive as a new file, for instance by
    // rename; rewriting the same inode goes unnoticed. The identity starts zeroed, so that the
    // first file found counts as new.
    if (st.st_ino != slot.identity.st_ino || st.st_dev != slot.identity.st_dev) {
        // The new handle is made first, so a replaced base never shows the old handle's address.
        fstorage* fresh = fstorage_create(allocator_);
        if (fresh == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        fstorage_destroy(slot.storage);
        slot.storage = fresh;
        slot.file.Close();
        // Reset before the new file is read, so that a failure below leaves the slot without a
        // base instead of with stale values.
        slot.timestamp = 0;
        slot.loaded = false;
        if (slot.file.Open(path, O_RDONLY, 0644) != 0 || slot.file.GetAddress() == nullptr) {
            vex_log_error("%hs: can't open file %s(%hs)", "GetLatestBase", path, strerror(errno));
            slot.file.Close();
            throw VEXErrorException(VEX_ERROR_READ);
        }
        const int64_t size = slot.file.Seek(0, SEEK_END);
        if (size < 0) {
            vex_log_error("%hs: can't get file size %s(%hs)", "GetLatestBase", path, strerror(errno));
            slot.file.Close();
            throw VEXErrorException(VEX_ERROR_READ);
        }
        if (slot.file.Seek(0, SEEK_SET) != 0) {
            vex_log_error("%hs: lseek failed %s(%hs)", "GetLatestBase", path, strerror(errno));
            slot.file.Close();
            throw VEXErrorException(VEX_ERROR_READ);
        }
        // Failures above this point leave the old identity, so the next call tries the file again.
        // Failures below it are remembered: the same bad file is not reopened, and later calls
        // just return an empty result until another file replaces it.
        slot.identity = st;
        // A file shorter than its timestamp is refused before anything is read from it.
        if (size < 8) {
            vex_log_error("%hs:Error during fstorage connect:%hs", "GetLatestBase", "file too short");
            throw VEXErrorException(VEX_ERROR_READ);
        }
        const auto* bytes = static_cast<const uint8_t*>(slot.file.GetAddress());
        // A 108-byte file holds an 8-byte timestamp in host byte order and then a 100-byte base
        // image, which starts at offset 8.
        memcpy(&slot.timestamp, bytes, 8);
        if (fstorage_connect_memory_shared(slot.storage, bytes + 8, static_cast<size_t>(size - 8), nullptr) != 0) {
            vex_log_error("%hs:Error during fstorage connect:%hs", "GetLatestBase", fstorage_strerror(slot.storage));
            slot.timestamp = 0;
            throw VEXErrorException(VEX_ERROR_READ);
        }
        slot.loaded = true;
        vex_log_debug("%hs: new base with timestamp=%llu received from lantrel(%s)", "GetLatestBase",
                      static_cast<unsigned long long>(slot.timestamp), path);
    }
    if (slot.loaded) *out = OnlineDb{slot.storage, slot.timestamp};
}

// Success does not mean that bases were found; callers must check each storage for null. An
// exception is logged with its own code, but the caller gets VEX_ERROR_INVALID_ARGUMENT whatever
// it was.
int UpdaterProxyImpl::GetNewOnlineDb(OnlineDb* positive, OnlineDb* negative) {
    if (positive == nullptr || negative == nullptr) return VEX_ERROR_INVALID_ARGUMENT;
    try {
        // If this throws, the negative slot is not visited and the caller's negative is left
        // unwritten.
        GetLatestBase(positive_, positive);
        GetLatestBase(negative_, negative);
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        vex_log_error("%hs: vex exception caught:%hs(%d)", "GetNewOnlineDb", e.what(), e.code);
    } catch (const std::exception& e) {
        vex_log_error("%hs: std exception caught:%hs", "GetNewOnlineDb", e.what());
    } catch (...) {
        vex_log_error("%hs: unknown exception caught", "GetNewOnlineDb");
    }
    return VEX_ERROR_INVALID_ARGUMENT;
}

ProviderProxy::ProviderProxy(const VEXAllocator* allocator) : allocator_(allocator), text_(allocator) {
    void* memory = VEXMalloc(allocator, sizeof(UpdaterProxyImpl));
    if (memory == nullptr) throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    UpdaterProxyImpl* updater;
    try {
        // The memory came from the allocator, so a throwing constructor must have it returned by
        // hand before the exception goes on.
        updater = new (memory) UpdaterProxyImpl(allocator);
    } catch (...) {
        VEXFree(allocator, memory);
        throw;
    }
    // The deleter and the control block both use the allocator, which must therefore outlive the
    // last reference.
    updater_ = std::shared_ptr<UpdaterProxyImpl>(
        updater, [allocator](UpdaterProxyImpl* p) { DestroyAndFreeObjects(allocator, p, 1); },
        VexStdAllocator<UpdaterProxyImpl>(allocator));
}

ProviderProxy::~ProviderProxy() {
    if (socket_) socket_->Close();
    updater_.reset();
    resolver_.reset();
    socket_.reset();
    factory_.reset();
}

// Can be called again after a failure: the factory, socket and resolver made so far are kept, and
// only the missing ones are created. After a success further calls do nothing, even with another
// directory.
int ProviderProxy::Init(const char* directory) {
    if (initialised_) return VEX_OK;
    int rc = updater_->Init(directory);
    if (rc != VEX_OK) {
        vex_log_error("%hs, error during updater impl init. Error code:%d", "Init", rc);
        return 1;
    }
    try {
        if (!factory_) {
            const VEXAllocator* allocator = allocator_;
            factory_ = std::shared_ptr<sys_api::ISysFactory>(
                sys_api::CreateSysFactory(allocator),
                [allocator](sys_api::ISysFactory* p) { DestroyAndFreeObjects(allocator, p, 1); },
                VexStdAllocator<sys_api::ISysFactory>(allocator));
        }
    } catch (...) {
        vex_log_error("%hs: Can't create sys factory", "Init");
        return 1;
    }
    std::shared_ptr<sys_api::ISysFactory> factory = factory_;
    if (!socket_) {
        sys_api::IUdpSocket* socket = nullptr;
        factory->CreateUdpSocket(socket);
        if (socket == nullptr) {
            vex_log_error("%hs: Can't create udp socket", "Init");
            return 1;
        }
        // The deleter holds its own reference to the factory, so the factory outlives the socket
        // it must destroy. Until the bind succeeds only this local owns the socket, so a failed
        // bind releases it and a later Init makes a new one.
        std::shared_ptr<sys_api::IUdpSocket> held(
            socket, [factory](sys_api::IUdpSocket* p) { factory->DestroyUdpSocket(p); },
            VexStdAllocator<sys_api::IUdpSocket>(allocator_));
        if (held->Bind(0, htonl(INADDR_LOOPBACK)) != 0) {
            vex_log_error("%hs: Can't bind udp socket", "Init");
            return 1;
        }
        socket_ = held;
    }
    if (!resolver_) {
        sys_api::IResolver* resolver = nullptr;
        factory->CreateResolver(resolver);
        if (resolver == nullptr) {
            vex_log_error("%hs: Can't create resolver", "Init");
            return 1;
        }
        resolver_ = std::shared_ptr<sys_api::IResolver>(
            resolver, [factory](sys_api::IResolver* p) { factory->DestroyResolver(p); },
            VexStdAllocator<sys_api::IResolver>(allocator_));
    }
    initialised_ = true;
    return VEX_OK;
}

// Before Init the timestamp is stored and VEX_OK returned, though nothing is sent, and Init does
// not send it either. Registering 500 early and calling again with 0 after Init sends 500.
int ProviderProxy::RegisterOfflineDb(uint64_t timestamp) {
    if (timestamp != 0) offline_timestamp_ = timestamp;
    if (!initialised_ || sent_ || offline_timestamp_ == 0) return VEX_OK;
    dwc::ClientInternalItem item(allocator_);
    item.Select(dwc::ClientInternalItem::kOfflineBasesTimestamp);
    *item.Get_OfflineBasesTimestamp() = offline_timestamp_;
    TEString<char> encoded(allocator_);
    if (item.Encode(dwc::AppendToEStringSink, &encoded).status != 0) return VEX_ERROR_NO_MEMORY;
    int rc = SendBytes(encoded.Data(), static_cast<uint64_t>(encoded.Length()));
    // Set only on success, so a failed send is tried again by the next call.
    if (rc == VEX_OK) sent_ = true;
    return rc;
}

// The cast is needed because ByteBuffer holds a mutable pointer; the bytes are not copied here.
int ProviderProxy::SendBytes(const void* data, uint64_t size) {
    sys_api::ByteBuffer buffer{static_cast<uint8_t*>(const_cast<void*>(data)), size};
    return SendData(buffer);
}

int ProviderProxy::SendData(const sys_api::ByteBuffer& buffer) {
    if (!resolver_ || !socket_) {
        vex_log_error("%hs: Class was not correctly initialized", "SendData");
        return 1;
    }
    uint32_t address = 0;
    int rc = resolver_->ResolveName2Ip("127.0.0.1", &address, 0);
    if (rc != 0) {
        vex_log_error("%hs:Error during resolving ip 127.0.0.1", "SendData");
        return rc;
    }
    return socket_->SendTo(buffer, address, kCommandPort);
}

// Gives 0 until the datagram has gone out, even if a timestamp is already stored.
uint64_t ProviderProxy::GetOfflineDbTimestamp() {
    if (sent_) return offline_timestamp_;
    vex_log_info("%hs:No oflline db was registered yet", "GetOfflineDbTimestamp");
    return 0;
}

int ProviderProxy::GetNewOnlineDb(OnlineDb* positive, OnlineDb* negative) {
    return updater_->GetNewOnlineDb(positive, negative);
}

}  // namespace lantrel
