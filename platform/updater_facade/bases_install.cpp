/*
 * Brings the installed bases up to date from an update source, and swaps them with the backup on
 * request. ReadVerifiedIndex yields the checked entries that InstallUpdate takes; it compares
 * digests, copies the installed trees to staging, overwrites the changed files there, syncs
 * everything and exchanges the folders. RollBack uses the same exchange with the backup in the
 * place of staging. Because folders change places by rename, staging and backup must lie on the
 * same filesystem as the installed folders.
 */
#include "bases_install.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "oem/helpers/qv_sdk/utils.h"
#include "updater/updater_interfaces.h"

namespace ufacade {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxSignatureSize = 64 * 1024;
constexpr size_t kMaxDateFileSize = 64 * 1024;
// The 11644473600 seconds between the two epochs, in 100-ns ticks.
constexpr int64_t kTicks1601To1970 = 116444736000000000;

[[noreturn]] void Fail(oxa::result_t code, const std::string& text) { throw SourceError{code, text}; }
[[noreturn]] void FailSystem(const std::string& what) {
    Fail(oxa::result::UnspecifiedPlatformError, what + ": " + std::strerror(errno));
}

// False covers a missing or unreadable key as well as a mismatch. The key must be of a type that
// signs a SHA-256 digest, such as RSA or EC; an Ed25519 key already fails at the init call.
bool VerifySignature(const std::string& message, const std::string& signature, const std::string& key_file) {
    FILE* file = std::fopen(key_file.c_str(), "r");
    if (!file) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    std::fclose(file);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    // Only 1 means a match: a mismatch gives 0 and some errors give a negative value, which a
    // plain truth test would accept.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string ReadSmallFile(const std::string& path, size_t limit, bool& found) {
    found = false;
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    // One byte more than the limit is asked for, so that an oversized file shows itself: with a
    // limit of 10, a file of 11 bytes or more yields 11 and `found` stays false.
    std::string bytes(limit + 1, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(file.gcount()));
    found = bytes.size() <= limit;
    return bytes;
}

// The digest of an installed regular file; empty when there is none.
std::string InstalledDigest(const std::string& path, uint64_t size) {
    struct stat status {};
    // lstat does not follow links, so a link counts as no file and gets replaced by a regular one.
    // A differing size settles the matter without reading the file.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) != size) {
        return {};
    }
    bool found = false;
    const std::string bytes = ReadSmallFile(path, size, found);
    // The size is compared again because the file may have changed since lstat.
    return found && bytes.size() == size ? Sha256Hex(bytes) : std::string();
}

void SyncPath(const std::string& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) FailSystem("open " + path);
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) FailSystem("fsync " + path);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    ::unlink(path.c_str());
    // The unlink above makes way for O_EXCL, so the bytes go to a new file and never through an
    // existing file or link. If the unlink failed, this open fails too.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) FailSystem("create " + path);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            FailSystem("write " + path);
        }
        // A write may take fewer bytes than offered; the loop goes on from where it stopped.
        done += static_cast<size_t>(n);
    }
    const int rc = ::fsync(fd);
    ::close(fd);
    if (rc != 0) FailSystem("fsync " + path);
}

// Regular files and folders only: links and devices of the installed tree are not carried over.
void CopyTree(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) Fail(oxa::result::UnspecifiedPlatformError, "create " + to.string() + ": " + ec.message());
    // With nothing installed yet, `to` stays an empty folder, which the later exchange still
    // needs.
    if (!fs::is_directory(fs::symlink_status(from))) return;
    for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path target = to / fs::relative(it->path(), from);
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status)) {
            fs::create_directory(target, ec);
        } else if (fs::is_regular_file(status)) {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
            // File contents are synced here one by one, since SyncTree covers folders only.
            if (!ec) SyncPath(target.string(), false);
        } else {
            continue;
        }
        if (ec) Fail(oxa::result::UnspecifiedPlatformError, "copy " + it->path().string() + ": " + ec.message());
    }
}

void SyncTree(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory()) SyncPath(it->path().string(), true);
    }
    // The iterator does not visit the root itself, so its own entries are synced separately.
    SyncPath(root.string(), true);
}

void Exchange(const std::string& a, const std::string& b) {
    // RENAME_EXCHANGE swaps the two names in one atomic step. Both paths must exist, which is why
    // ExchangeBoth creates the installed folders first.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) FailSystem("exchange " + b);
}

void EnsureFolder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) Fail(oxa::result::UnspecifiedPlatformError, "create " + path + ": " + ec.message());
}

// Exchanges the folders of `staged` (core, then data) with the installed ones, both or neither.
void ExchangeBoth(const std::string& staged_core, const std::string& staged_data, const BasesFolders& folders) {
    EnsureFolder(folders.core);
    EnsureFolder(folders.data);
    Exchange(staged_core, folders.core);
    try {
        Exchange(staged_data, folders.data);
    } catch (...) {
        // An exchange is its own inverse, so repeating it puts the old core back before the error
        // goes on.
        Exchange(staged_core, folders.core);
        throw;
    }
    SyncPath(fs::path(folders.core).parent_path().string(), true);
}

// Owns one uniquely named folder for the length of an install and removes it on return and on a
// throw alike.
class StagingFolder {
public:
    explicit StagingFolder(const std::string& parent) {
        EnsureFolder(parent);
        std::string pattern = parent + "/staging-XXXXXX";
        // mkdtemp writes the chosen name over the X's in `pattern`, so the path is stored only
        // afterwards.
        if (!::mkdtemp(pattern.data())) FailSystem("mkdtemp " + pattern);
        path_ = pattern;
    }
    // After an exchange the folder holds the old bases, so whatever KeepBackup did not move out is
    // deleted here. Errors are dropped because a destructor must not throw.
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string InstalledPath(const std::string& index_path, const BasesFolders& folders) {
    const bool core = index_path.starts_with("core/");
    // Both prefixes are five characters long, so "core/a/b" becomes the core folder plus "/a/b". A
    // path without "core/" is taken to start with "data/".
    return (core ? folders.core : folders.data) + "/" + index_path.substr(5);
}

// Keeps what the exchange took out as the backup, replacing the older one. The new bases are in
// place by now, so a backup that cannot be kept does not undo them.
void KeepBackup(const std::string& old_core, const std::string& old_data, const std::string& backup) {
    if (backup.empty()) return;
    std::error_code ec;
    fs::create_directories(backup, ec);
    // A rename cannot replace a folder that has content, so the older backup has to go first.
    for (const char* name : {"core", "data"}) {
        fs::remove_all(fs::path(backup) / name, ec);
    }
    fs::rename(old_core, fs::path(backup) / "core", ec);
    fs::rename(old_data, fs::path(backup) / "data", ec);
    if (!ec) SyncPath(backup, true);
}

}  // namespace

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return qv_sdk::ToHexString(digest, length);
}

std::vector<IndexEntry> ReadVerifiedIndex(UpdateSource& source, const std::string& index_name,
                                          const FacadeConfig& config, std::string* index_digest) {
    const std::string index = source.Fetch(index_name, kMaxIndexSize);
    // The digest is handed out before any check, so the caller has it even when a later step
    // throws.
    if (index_digest) *index_digest = Sha256Hex(index);
    // A configured key makes the signature mandatory for every kind of source. Without a key, the
    // transport itself must vouch for the index.
    if (!config.public_key.empty()) {
        std::string signature;
        try {
            signature = source.Fetch(index_name + ".sig", kMaxSignatureSize);
        } catch (const SourceError&) {
            // Any failure to fetch the signature, a broken connection included, is reported as a
            // missing signature.
            Fail(oxa::result::InvalidSignature, "the index has no signature");
        }
        if (!VerifySignature(index, signature, config.public_key)) {
            Fail(oxa::result::InvalidSignature, "the index signature does not verify");
        }
    } else if (!source.authentic_transport()) {
        Fail(oxa::result::InvalidSignature, "an index over plain http needs a public_key to verify it");
    }
    // Parsing waits until the checks above have passed, so an unverified index never reaches the
    // parser.
    std::vector<IndexEntry> entries;
    if (oxa::Failed(ParseIndex(index, entries))) Fail(oxa::result::BasesCorrupted, "the index is malformed");
    return entries;
}

int32_t InstallUpdate(UpdateSource& source, const std::vector<IndexEntry>& index, const BasesFolders& folders) {
    std::vector<const IndexEntry*> changed;
    for (const IndexEntry& entry : index) {
        // A missing file has an empty digest, which differs from a listed hash, so it counts as
        // changed. The stored pointers refer into `index`, which must stay unmodified during the
        // call.
        if (InstalledDigest(InstalledPath(entry.path, folders), entry.size) != entry.sha256) changed.push_back(&entry);
    }
    if (changed.empty()) return 1;

    StagingFolder staging(folders.staging);
    const std::string core = staging.path() + "/core", data = staging.path() + "/data";
    // The whole trees are copied because whole folders are exchanged: installed files that the
    // index does not list are carried over too.
    CopyTree(folders.core, core);
    CopyTree(folders.data, data);
    for (const IndexEntry* entry : changed) {
        const std::string bytes = source.Fetch(entry->path, entry->size);
        // Checked before anything is written, so one bad file ends the install while the installed
        // folders are still untouched.
        if (bytes.size() != entry->size || Sha256Hex(bytes) != entry->sha256) {
            Fail(oxa::result::BasesCorrupted, entry->path + " does not match its index entry");
        }
        const fs::path target = fs::path(staging.path()) / entry->path;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        // Where the index now lists a file but the old tree had a folder, the folder must go,
        // since WriteFile's unlink cannot remove it.
        if (fs::is_directory(fs::symlink_status(target))) fs::remove_all(target, ec);
        if (ec) Fail(oxa::result::UnspecifiedPlatformError, "create " + target.parent_path().string());
        WriteFile(target.string(), bytes);
    }
    // Synced before the exchange, so that after a power loss the installed names do not lead to
    // data that never reached the disk.
    SyncTree(core);
    SyncTree(data);
    ExchangeBoth(core, data, folders);
    // From here `core` and `data` name the old bases, as the exchange has swapped the contents
    // behind the paths.
    KeepBackup(core, data, folders.backup);
    return 0;
}

// The bases taken out become the backup, so a second call undoes the first.
oxa::result_t RollBack(const BasesFolders& folders) {
    const fs::path backup(folders.backup);
    std::error_code ec;
    if (folders.backup.empty() || !fs::is_directory(fs::symlink_status(backup / "core", ec))) {
        return updater::code::RollbackInvalid;
    }
    EnsureFolder((backup / "data").string());
    ExchangeBoth((backup / "core").string(), (backup / "data").string(), folders);
    return oxa::result::NoError;
}

bool ReadReleaseTicks(const std::string& core, int64_t& ticks) {
    bool found = false;
    const std::string image = ReadSmallFile(core + "/data.set.idn.keb", kMaxDateFileSize, found);
    if (!found) return false;
    std::string text;
    try {
        std::vector<char> out;
        const auto range = qv_sdk::Unsqueeze(image.data(), image.size(), out);
        text.assign(range.first, range.second);
    } catch (...) {
        return false;
    }
    if (text.empty()) return false;
    const size_t blank = text.rfind(' ');
    // Takes what follows the last blank, or the whole text if there is none. The blank stays in
    // front, which strtoull skips. A text ending in a blank leaves no digits and is refused below.
    const std::string number = blank == std::string::npos || blank == 0 ? text : text.substr(blank);
    const char* begin = number.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long seconds = std::strtoull(begin, &end, 10);
    if (end == begin || *end != '\0' || errno != 0) return false;
    // Keeps the next line within int64: the largest value let through is 910692730085 seconds. For
    // example, 1700000000 gives 17000000000000000 + 116444736000000000 = 133444736000000000 ticks.
    if (seconds > static_cast<unsigned long long>((INT64_MAX - kTicks1601To1970) / 10000000)) return false;
    ticks = static_cast<int64_t>(seconds) * 10000000 + kTicks1601To1970;
    return true;
}

}  // namespace ufacade
