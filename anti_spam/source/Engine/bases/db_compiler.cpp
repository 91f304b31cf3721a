/*
 * Builds one base file from a folder of update files, driven by a type list whose lines pair a tag
 * with a file name. CompileDataBase makes a DBCompiler, sets its paths and calls Compile, which
 * verifies checksums, opens the base and runs the stages over one shared fstorage. The reputation,
 * image and lantrel stages find their files with NextTypeListEntry and fill sections of that
 * storage. Failures inside the stages are thrown, and Compile turns them into error codes.
 * SetPaths must succeed before Compile, because file names are joined to the folders exactly as
 * stored.
 */
#include "db_compiler.h"

#include <fcntl.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "DIdavo/VEXBoundary.h"
#include "DIdavo/VEXError.h"
#include "DIdavo/VexMemory.h"
#include "DIdavo/VexStdAllocator.h"
#include "DIdavo/digest_utils.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/squeeze.h"
#include "DIdavo/vex_log.h"
#include "DaroDCompiler.h"
#include "EngineInterface.h"
#include "EngineVersion.h"
#include "ReputationLists.h"
#include "cloud_records/VersionInfo.h"
#include "oxa/rtl/object.h"
#ifdef VEX_OLDER_GENERATION
#include "ChecksumConfiguration.h"
#endif

namespace {

constexpr char kSourceFile[] = "Engine/db_compiler";
constexpr char kFullSuffix[] = ", full";

// Paths are later built by plain joining, so a folder has to end in a separator: "/up" becomes
// "/up/", while a text already ending in a slash or backslash stays as it is. Empty text gives
// VEX_ERROR_INVALID_DATA, tested before the last character is read.
int AssignStringAndDirEnd(TEString<char>* target, const char* text) {
    int rc = target->Assign(text, -1);
    if (rc != VEX_OK)
        return rc;
    if (target->Length() == 0)
        return VEX_ERROR_INVALID_DATA;
    const char last = target->Data()[target->Length() - 1];
    return last == '/' || last == '\\' ? VEX_OK : target->Append("/", 1);
}

// Destroys the base storage on each way out of Compile, including a throw from a stage. Null is
// accepted because the owner is built before the result of fstorage_create is tested.
struct StorageOwner {
    fstorage* storage;
    ~StorageOwner() {
        if (storage != nullptr)
            fstorage_destroy(storage);
    }
};

// No separator is added here, so folder must already end in one, as AssignStringAndDirEnd ensures.
// Callers pass -1 as length for null-terminated names.
void Join(const ConstTEString<char>& folder, const char* name, int64_t length, TEString<char>* path) {
    path->AssignOrThrow(folder);
    path->AppendOrThrow(name, length);
}

// A text whose Data() is null becomes an empty view, so callers can search it without a null
// check. The view borrows the text's buffer and must not be used once the text changes or goes.
std::string_view View(const ConstTEString<char>& text) {
    return text.Data() != nullptr ? std::string_view(text.Data(), static_cast<size_t>(text.Length()))
                                  : std::string_view();
}

// The first ", full" goes: "a, full" names the file "a".
void DropFullSuffix(TEString<char>* value) {
    // For "a, full" the position is 1 and six characters go, the size of kFullSuffix without its
    // terminating null.
    const size_t at = View(*value).find(kFullSuffix);
    if (at != std::string_view::npos)
        value->Erase(static_cast<int64_t>(at), sizeof(kFullSuffix) - 1);
}

// The file a type-list line names: what follows its tag, trimmed, without ", full"; the whole
// line when it has no tag.
std::string_view ListedFileName(std::string_view line, TEString<char>* scratch) {
    // For "IMG a.bin, full" the first blank is at 3, the rest is "a.bin, full" and the result
    // "a.bin". The returned view points into scratch and lasts until scratch is assigned again.
    const size_t blank = line.find(' ');
    std::string_view rest = blank == std::string_view::npos ? line : line.substr(blank + 1);
    if (scratch->Assign(rest.data(), static_cast<int64_t>(rest.size())) != VEX_OK ||
        scratch->Trim() != VEX_OK)
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    DropFullSuffix(scratch);
    return View(*scratch);
}

// Both views point into the checksum file's text, which must outlive the parsed lines. The digest
// is 32 characters long and not null-terminated.
struct ChecksumLine {
    std::string_view digest;
    std::string_view name;
};

// md5sum lines: 32 hex digits, a blank, a blank or '*', the name up to the line's end.
using ChecksumLines = std::vector<ChecksumLine, VexStdAllocator<ChecksumLine>>;

ChecksumLines ParseChecksums(std::string_view text, const VEXAllocator* allocator) {
    ChecksumLines lines{VexStdAllocator<ChecksumLine>(allocator)};
    while (!text.empty()) {
        // The last line needs no newline: substr with npos takes all that is left, and text then
        // becomes empty, which ends the loop.
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // The shortest usable line has 35 characters: 32 of digest, two separators and at least
        // one of the name. The size is tested first because line[32] and line[33] are read after
        // it. A line that fails is dropped without a message, and its file then counts as having
        // no checksum.
        if (line.size() < 35 || line[32] != ' ' || (line[33] != ' ' && line[33] != '*'))
            continue;
        lines.push_back({line.substr(0, 32), line.substr(34)});
    }
    return lines;
}

// Splits list text into entries at every run of CR and LF.
template <typename Add>
void ForEachListEntry(const char* data, int64_t size, TEString<char>* scratch, Add add) {
    int64_t i = 0;
    while (i < size) {
        // Skipping the whole run of line breaks means that "a\r\n\r\nb" yields just "a" and "b",
        // with no empty entry between them.
        while (i < size && (data[i] == '\r' || data[i] == '\n'))
            ++i;
        const int64_t begin = i;
        while (i < size && data[i] != '\r' && data[i] != '\n')
            ++i;
        // Reached when the text ends in line breaks: i has hit size and nothing was collected.
        if (i == begin)
            continue;
        if (scratch->Assign(data + begin, i - begin) != VEX_OK)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        // The next entry overwrites this buffer, so the pointer is good only during the call.
        add(scratch->Data());
    }
}

// One opened update of the image-signature stage; Close runs when it goes.
struct IVHUpdate {
    IVHBase* base = nullptr;
    fstorage* storage = nullptr;
    const VEXAllocator* allocator = nullptr;
    IVHLibraryInterface* ivh = nullptr;

    IVHUpdate() = default;
    // Needed for the vector of updates to grow. The source gives up base and storage, or its
    // destructor would destroy what the new object now owns.
    IVHUpdate(IVHUpdate&& other) noexcept
        : base(other.base), storage(other.storage), allocator(other.allocator), ivh(other.ivh) {
        other.base = nullptr;
        other.storage = nullptr;
    }
    IVHUpdate(const IVHUpdate&) = delete;
    IVHUpdate& operator=(const IVHUpdate&) = delete;
    ~IVHUpdate() { Close(); }

    // The base goes before the storage it was created on. Errors from the storage calls are only
    // logged, since this also runs from the destructor. Both pointers end up null, so a second
    // call does nothing.
    void Close() {
        if (base != nullptr)
            ivh->DestroyBase(base);
        base = nullptr;
        if (storage != nullptr) {
            int rc = fstorage_close(storage);
            if (rc != 0)
                vex_log_error("Error while destroying fstorage, error code:%d", rc);
            rc = fstorage_destroy(storage);
            if (rc != 0)
                vex_log_error("Error while destroying fstorage, error code:%d", rc);
        }
        storage = nullptr;
    }
};

// Destroys only the base object. The storage under it belongs to the StorageOwner in Compile and
// is still needed by later stages, which is why IVHUpdate isn't used here.
struct IVHBaseOwner {
    IVHLibraryInterface* ivh;
    IVHBase* base;
    ~IVHBaseOwner() {
        if (base != nullptr)
            ivh->DestroyBase(base);
    }
};

}  // namespace

// Finds the next line at or after start that contains tag, and gives the trimmed text between the
// tag and the line's end. Finding nothing isn't an error: the result is VEX_OK with *position at
// -1, so callers must look at the position as well as the code. The tag may stand anywhere in the
// line.
int FindTypeListEntry(const ConstTEString<char>& list, const char* tag, int64_t start, int64_t* position,
                      TEString<char>* value) {
    *position = -1;
    const std::string_view text = View(list);
    const std::string_view needle(tag);
    // An empty tag would match everywhere, and a start at or past the end leaves nothing to
    // search. Both count as no entry, and value keeps its old text.
    if (start < 0 || static_cast<size_t>(start) >= text.size() || needle.empty())
        return VEX_OK;
    const size_t found = text.find(needle, static_cast<size_t>(start));
    if (found == std::string_view::npos)
        return VEX_OK;
    const size_t end = text.find('\n', found);
    // A last line without its newline isn't reported as an entry. Compile refuses such a list
    // before the stages run.
    if (end == std::string_view::npos)
        return VEX_OK;
    // When the tag occurs more than once on the line, the last one counts. In "T: T: a.bin\n" with
    // the tag "T: ", found is 0, last becomes 3 and from is 6, so value is "a.bin" and *position
    // is 3.
    size_t last = found;
    for (size_t next = text.find(needle, last + 1); next != std::string_view::npos && next < end;
         next = text.find(needle, next + 1))
        last = next;
    const size_t from = last + needle.size();
    int rc = value->Assign(text.data() + from, static_cast<int64_t>(end - from));
    if (rc == VEX_OK)
        rc = value->Trim();
    if (rc != VEX_OK)
        return rc;
    *position = static_cast<int64_t>(last);
    return VEX_OK;
}

// Names get joined to the update folder, where a separator or ".." could lead out of it. The
// search for ".." is by substring, so "a..b" is refused too.
bool IsPlainUpdateFileName(const ConstTEString<char>& name) {
    const std::string_view text = View(name);
    return text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos &&
           text.find("..") == std::string_view::npos;
}

// Needs an allocator, a context that offers the IVH library interface, and an environment; without
// any one of them it throws. The compiler holds its own reference to the environment until
// Release.
DBCompiler::DBCompiler(oxa::IServiceLocator* environment, dynamic_context_t* context,
                       const VEXAllocator* allocator)
    : allocator_(allocator),
      context_(context),
      update_folder_(allocator),
      output_folder_(allocator),
      rules_folder_(allocator),
      base_path_(allocator) {
    if (allocator == nullptr)
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    PluginInterface* ivh =
        context != nullptr ? context_find_interface(context, kIVHLibraryInterfaceId) : nullptr;
    // A null context ends here as well, so context->base_path below is read only from a context
    // that exists.
    if (ivh == nullptr)
        throw VEXErrorException(VEX_ERROR_ENGINE_INIT);
    ivh_ = static_cast<IVHLibraryInterface*>(ivh);
    if (environment != nullptr) {
        // Taken before the try block, so that a failure inside it can hand the reference back
        // through Release.
        environment->AddRef();
        environment_ = environment;
    }
    try {
        darod_ = vex::NewOrThrow<darod::DaroDCompiler>(allocator, ivh_, allocator);
        darod::ISearchWriter* writer = nullptr;
        const darod::ShinglesWriterRequest request{environment, context->base_path, true};
        if (environment == nullptr || darod::CreateShinglesWriter(request, &writer) < 0 || writer == nullptr)
            throw VEXErrorException(VEX_ERROR_UNSPECIFIED);
        static const char* const kRulesName = "TorvikRules";
        const int rc = darod_->Init(&kRulesName, {writer, darod::kShinglesAdd});
        // Drops the reference got from CreateShinglesWriter whether or not Init succeeded, which
        // is why rc is tested only afterwards.
        writer->Release();
        if (rc != VEX_OK)
            throw VEXErrorException(rc);
    } catch (...) {
        // A destructor doesn't run for an object whose constructor throws, so the cleanup has to
        // happen here before the rethrow.
        Release();
        throw;
    }
}

DBCompiler::~DBCompiler() {
    Release();
}

// Shared by the destructor and the failing constructor, so either member may still be null. The
// rule compiler goes first because its writer was created with the environment. Both pointers are
// cleared, so a repeated call does nothing.
void DBCompiler::Release() {
    if (darod_ != nullptr) {
        vex::Delete(allocator_, darod_);
        darod_ = nullptr;
    }
    if (environment_ != nullptr)
        environment_->Release();
    environment_ = nullptr;
}

void DBCompiler::SetLogLevel(uint32_t level) {
    vex_set_log_level(static_cast<int>(level));
}

// The update folder, output folder and base path are required. The rules folder may be null or
// empty; rules_folder_ then keeps its value, which in a new compiler is empty. The first failure
// returns at once, and members set before it stay set.
int DBCompiler::SetPaths(const DBCompilerPaths& paths) {
    struct Folder {
        TEString<char>* target;
        const char* text;
        int line;
    };
    // The number beside each folder is used only in the error message.
    for (const Folder& folder : {Folder{&update_folder_, paths.update_folder, 1509},
                                 Folder{&output_folder_, paths.output_folder, 1515}}) {
        const int rc = folder.text == nullptr || *folder.text == 0
                           ? VEX_ERROR_INVALID_ARGUMENT
                           : AssignStringAndDirEnd(folder.target, folder.text);
        if (rc != VEX_OK) {
            vex_log_error("%hs: can't perform AssignStringAndDirEnd operation(%hs at %d),error code = %d",
                          "init", kSourceFile, folder.line, rc);
            return rc;
        }
    }
    if (paths.base_path == nullptr || *paths.base_path == 0) {
        vex_log_error("%hs: invalid argument (%hs at %d),error code = %d", "init", kSourceFile, 1520, 0);
        return VEX_ERROR_INVALID_ARGUMENT;
    }
    int rc = base_path_.Assign(paths.base_path, -1);
    if (rc != VEX_OK)
        return rc;
    if (paths.rules_folder != nullptr && *paths.rules_folder != 0)
        return AssignStringAndDirEnd(&rules_folder_, paths.rules_folder);
    return VEX_OK;
}

// Gives the text of an update file, packed or not. A file of at least 24 bytes that begins with
// "SQZE" is unpacked and its first entry replaces text; anything else is returned as read. Further
// entries of the archive are ignored.
int DBCompiler::LoadUpdateFile(const char* name, TEString<char>* text) const {
    TEString<char> path(allocator_);
    Join(update_folder_, name, -1, &path);
    FILE* file = fopen(path.Data(), "rb");
    if (file == nullptr)
        return VEX_ERROR_DB_COMPILER;
    const bool read = text->ReadFile(file) && !ferror(file);
    fclose(file);
    if (!read)
        return VEX_ERROR_DB_COMPILER;
    // The length is tested first, so memcmp has four bytes to read even when the file is empty.
    if (text->Length() < 24 || memcmp(text->Data(), "SQZE", 4) != 0)
        return VEX_OK;
    SharedEStringArray entries(allocator_);
    vex_sqz::VEXSqueezeTracer tracer;
    if (vex_sqz::unsqueeze_archive(allocator_, name, reinterpret_cast<const uint8_t*>(text->Data()),
                                   static_cast<size_t>(text->Length()), entries, &tracer) != 0)
        return VEX_ERROR_DB_COMPILER;
    // An archive holding no file has no first file to use.
    if (entries.Count() == 0)
        return VEX_ERROR_DB_COMPILER;
    const wobl::array<char>& data = entries[0].data;
    return text->Assign(data.data(), data.size()) == VEX_OK ? VEX_OK : VEX_ERROR_NO_MEMORY;
}

// Unlike LoadUpdateFile, this leaves the unpacked files in entries for the caller to walk, and
// throws on failure instead of returning a code.
void DBCompiler::UnsqueezeUpdateFile(const ConstTEString<char>& name, SharedEStringArray& entries) const {
    TEString<char> path(allocator_);
    Join(update_folder_, name.Data(), name.Length(), &path);
    vex_sqz::VEXSqueezeTracer tracer;
    if (vex_sqz::unsqueeze_file(allocator_, path.Data(), entries, &tracer) != 0) {
        vex_log_error("UPDATE configuration: unsqueeze failed");
        throw VEXErrorException(VEX_ERROR_DB_COMPILER);
    }
}

// Steps through the files of one tag: start at 0, then pass the returned position plus 1 until the
// result is negative. The position is that of the last tag on its line, so adding 1 moves the
// search on to a later line. A failed lookup throws lookup_code, or the original code when
// lookup_code is 0, and is logged only if the caller gave a message.
int64_t DBCompiler::NextTypeListEntry(const ConstTEString<char>& list, const char* tag, int64_t start,
                                      TEString<char>* value, const char* lookup_failure,
                                      int lookup_code) const {
    int64_t position = -1;
    const int rc = FindTypeListEntry(list, tag, start, &position, value);
    if (rc != VEX_OK) {
        if (lookup_failure != nullptr)
            vex_log_error(lookup_failure, "FindTypeListEntry", rc);
        throw VEXErrorException(lookup_code != 0 ? lookup_code : rc);
    }
    // Without an entry, value still holds the caller's earlier text, so there is no new name to
    // check.
    if (position >= 0)
        CheckUpdateFileName(*value);
    return position;
}

void DBCompiler::CheckUpdateFileName(const ConstTEString<char>& name) const {
    if (IsPlainUpdateFileName(name))
        return;
    vex_log_error("Update is not consistent. Wrong file name %s in %s.", name.Data(), type_list_file_);
    throw VEXErrorException(VEX_ERROR_DB_COMPILER);
}

// Appends one entry for each path that get_directory_file_list returns, named by that path and
// holding the file's bytes. Without a rules folder it adds nothing. A file that can't be opened or
// read throws, and entries loaded before it stay in the array.
void DBCompiler::LoadRuleFolderFiles(const char* suffix, int null_path_code, SharedEStringArray& entries) {
    if (rules_folder_.Length() == 0)
        return;
    uint32_t count = 0;
    char** paths = nullptr;
    const int rc = get_directory_file_list(allocator_, rules_folder_.Data(), &count, &paths, suffix, 0);
    // VEX_ERROR_READ is let through: the loop then covers whatever count the call left, which is
    // none if it stayed 0.
    if (rc != VEX_OK && rc != VEX_ERROR_READ)
        throw VEXErrorException(rc);
    // Frees the path array on each way out, including the throws in the loop below.
    struct Paths {
        const VEXAllocator* allocator;
        char** array;
        uint32_t count;
        ~Paths() { free_string_array(allocator, &array, &count); }
    } owned{allocator_, paths, count};
    for (uint32_t i = 0; i < count; ++i) {
        const char* path = paths[i];
        if (path == nullptr)
            throw VEXErrorException(null_path_code);
        vex_log_debug("Loading file %s", path);
        SharedSqueezeEntry* holder =
            MakeSharedEString(allocator_, vex::NewOrThrow<SqueezeEntry>(allocator_, allocator_));
        // A nonzero result means the array didn't take the holder, so its reference is dropped
        // here. After a successful insert the array is responsible for it, and the later throws
        // need no cleanup of their own.
        if (entries.Insert(entries.Count(), holder)) {
            ReleaseSharedEString(holder);
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
        }
        SqueezeEntry& entry = *holder->entry;
        entry.name.AssignOrThrow(TEString<char>(allocator_, path, -1));
        TEString<char> text(allocator_);
        FILE* file = fopen(path, "rb");
        const bool read = file != nullptr && text.ReadFile(file) && !ferror(file);
        if (file != nullptr)
            fclose(file);
        if (!read) {
            vex_log_error("%hs. Error while reading file(%s)", "load_file", path);
            throw VEXErrorException(VEX_ERROR_READ);
        }
        if (entry.data.Append(text.Data(), text.Length()) != VEX_OK)
            throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// Checks the type list, the base info file and then the files named in the list against the
// checksum file, stopping at the first failure. It only reads, so Compile can run it before
// touching the output.
int DBCompiler::CheckChecksumFile() {
    vex_log_info("Checking md5 checksum");
    TEString<char> sums(allocator_);
    int rc = LoadUpdateFile(checksum_file_, &sums);
    if (rc != VEX_OK) {
        vex_log_error("Loading md5 checksum file failed. File: %s", checksum_file_);
        return rc;
    }
    TEString<char> list(allocator_);
    rc = LoadUpdateFile(type_list_file_, &list);
    if (rc != VEX_OK) {
        vex_log_error("Loading file failed. File: %s", type_list_file_);
        return rc;
    }
    const ChecksumLines lines = ParseChecksums(View(sums), allocator_);
    TEString<char> name(allocator_);
    TEString<char> path(allocator_);
    // 0 when the file's line is there and its digest matches.
    auto check = [&](std::string_view file) -> int {
        // A line with nothing left after trimming names no file and is accepted.
        if (file.empty())
            return VEX_OK;
        if (!IsPlainUpdateFileName(name)) {
            vex_log_error("Update is not consistent. Wrong file name %s in %s.", name.Data(),
                          type_list_file_);
            return VEX_ERROR_DB_COMPILER;
        }
        const ChecksumLine* line = nullptr;
        // There is no break, so if a name is listed twice the later line decides.
        for (const ChecksumLine& candidate : lines) {
            if (candidate.name == file)
                line = &candidate;
        }
        if (line == nullptr) {
            vex_log_error(
                "Update is not consistent. %s file contains entries with no specified checksum in %s.",
                type_list_file_, checksum_file_);
            return VEX_ERROR_DB_COMPILER;
        }
        Join(update_folder_, file.data(), static_cast<int64_t>(file.size()), &path);
        char digest[33];
        if (md5_file_hex(path.Data(), digest) != 0) {
            vex_log_error("Loading file failed. File: %s", path.Data());
            return VEX_ERROR_DB_COMPILER;
        }
        // Case is ignored, so upper-case digests match as well. The limit of 32 is needed because
        // line->digest has no terminating null and runs on into the rest of its line.
        if (strncasecmp(digest, line->digest.data(), 32) != 0) {
            vex_log_error("Update is not consistent. Wrong checksum of %s in %s.", name.Data(),
                          checksum_file_);
            return VEX_ERROR_DB_COMPILER;
        }
        return VEX_OK;
    };
    for (const char* fixed : {type_list_file_, base_info_file_}) {
        // The lambda reads name as well as its argument, so name must hold the same file before
        // each call. In the loop below ListedFileName fills it.
        name.AssignOrThrow(TEString<char>(allocator_, fixed, -1));
        rc = check(fixed);
        if (rc != VEX_OK)
            return rc;
    }
    std::string_view text = View(list);
    // Only text closed by a newline is taken. A remainder after the last newline isn't checked
    // here, but Compile then rejects the list.
    for (size_t end = text.find('\n'); end != std::string_view::npos; end = text.find('\n')) {
        rc = check(ListedFileName(text.substr(0, end), &name));
        if (rc != VEX_OK)
            return rc;
        text.remove_prefix(end + 1);
    }
    return VEX_OK;
}

// Lets no exception out and returns a code instead. Checksums, type list and output folder are
// dealt with before the base is opened, so an update that fails in one of those steps leaves an
// existing base as it was.
int DBCompiler::Compile(bool flag1, bool flag2, uint8_t flag3) {
    try {
        int rc = CheckChecksumFile();
        if (rc != VEX_OK) {
            vex_log_error("Checking md5 checksum file failed");
            return rc;
        }
        vex_log_info("Loading type list");
        TEString<char> list(allocator_);
        rc = LoadUpdateFile(type_list_file_, &list);
        if (rc != VEX_OK) {
            vex_log_error("Loading type list failed");
            return rc;
        }
        // FindTypeListEntry needs the newline to see an entry, so an unfinished last line would be
        // skipped without a message. An empty list passes this test, but ProceedIvh throws on it.
        if (list.Length() > 0 && list.Data()[list.Length() - 1] != '\n') {
            vex_log_error("Wrong format of type list detected");
            return VEX_ERROR_INVALID_DATA;
        }
        rc = create_directory_recursive(allocator_, output_folder_.Data());
        if (rc != VEX_OK) {
            vex_log_error("Makedir failed");
            return rc;
        }
        StorageOwner owner{fstorage_create(allocator_)};
        if (owner.storage == nullptr)
            return VEX_ERROR_NO_MEMORY;
        // O_TRUNC asks for an empty base, so a stage that fails after this point doesn't bring the
        // previous contents back.
        if (fstorage_connect(owner.storage, base_path_.Data(), O_RDWR | O_CREAT | O_TRUNC, 0644, 2,
                             nullptr) != 0) {
            vex_log_error("Can't connect to fstorage %s", base_path_.Data());
            return VEX_ERROR_BASE_READ;
        }
        RunStages(owner.storage, list, flag1, flag2, flag3);
        return VEX_OK;
    } catch (const VEXErrorException& e) {
        vex_log_error("VEX exception in %hs:%hs.Error code:%d", "update", e.what(), e.code);
        return e.code;
    } catch (const std::exception& e) {
        vex_log_error("STD exception in %hs:%hs.", "update", e.what());
        return VEX_ERROR_UNSPECIFIED;
    } catch (...) {
        vex_log_error("Unknown exception in %hs", "update");
        return VEX_ERROR_UNSPECIFIED;
    }
}

// Runs the stages one after another on the same storage. A stage with no files for its tag may
// return early, and the run goes on; a throw skips all later stages and reaches Compile.
void DBCompiler::RunStages(fstorage* storage, const TEString<char>& list, bool flag1, bool flag2,
                           uint8_t flag3) {
    // Called once a stage has filled its sections. A negative result becomes VEX_ERROR_WRITE.
    auto append = [storage] {
        if (fstorage_append(storage) < 0)
            throw VEXErrorException(VEX_ERROR_WRITE);
    };
    vex_log_info("Starting LUA configuration");
    ProcessLuaUpdates(storage, list);
    vex_log_info("Finish LUA configuration");
    append();

    vex_log_info("Starting LCF configuration");
    ProceedTrb(storage, list, flag1, flag2);
    vex_log_info("Finish LCF configuration");
    append();

    vex_log_info("Starting IVH configuration");
    ProceedIvh(storage, list, flag2);
    append();
    vex_log_info("Finish IVH configuration");

    vex_log_info("Starting DAROD_FEATURE configuration");
    ProceedDarodFeature(storage, list);
    vex_log_info("Finish DAROD_FEATURE configuration");
    append();

    vex_log_info("Starting reputation configuration");
    ProceedList(storage, kSectionWhiteAddresses, list, kTagWhiteAddresses, true);
    ProceedList(storage, kSectionBlackAddresses, list, kTagBlackAddresses, true);
    ProceedList(storage, kSectionWhiteNames, list, kTagWhiteNames, false);
    ProceedList(storage, kSectionBlackNames, list, kTagBlackNames, false);
    vex_log_info("Finish reputation configuration");
    append();

    vex_log_info("Starting lantrel configuration");
    // No append follows directly: this section goes out with the database and version information
    // in the last append.
    ConfigureLantrel(storage, list);
    vex_log_info("Finish lantrel configuration");
#ifdef VEX_OLDER_GENERATION
    ConfigureChecksums(list);
#endif

    vex_log_info("Writing database information");
    int rc = WriteDatabaseInformation(storage);
    if (rc != VEX_OK) {
        vex_log_error("Writing database information failed");
        throw VEXErrorException(rc);
    }
    vex_log_info("Writing version information");
    rc = WriteEngineVersion(storage);
    if (rc != VEX_OK) {
        vex_log_error("Writing version information failed");
        throw VEXErrorException(rc);
    }
    append();
}

#ifdef VEX_OLDER_GENERATION
// Passes the two configuration texts to ApplyChecksumConfiguration together with the context;
// nothing goes into the storage here. The text buffers are declared outside the lambda because
// texts keeps pointers into them until that call.
void DBCompiler::ConfigureChecksums(const TEString<char>& list) {
    TEString<char> name(allocator_);
    TEString<char> pqm(allocator_);
    TEString<char> pqm2(allocator_);
    // The first file of the tag, when the update names one; an empty file still is a text.
    auto load = [&](const char* tag, TEString<char>& text, const char** data, size_t* length) {
        if (NextTypeListEntry(list, tag, 0, &name) < 0)
            return;
        if (int rc = LoadUpdateFile(name.Data(), &text); rc != VEX_OK) {
            vex_log_error("Loading file failed. File: %s", name.Data());
            throw VEXErrorException(rc);
        }
        *data = text.Data() != nullptr ? text.Data() : "";
        *length = static_cast<size_t>(text.Length());
    };
    ChecksumConfigTexts texts;
    load(kPqmConfigTag, pqm, &texts.pqm, &texts.pqm_length);
    load(kPqm2ConfigTag, pqm2, &texts.pqm2, &texts.pqm2_length);
    // The compiler has no resolver: the client resolves the first generation's names again.
    const PqmResolverContext resolver{allocator_, nullptr};
    if (ApplyChecksumConfiguration(context_, &resolver, texts) < 0)
        throw VEXErrorException(VEX_ERROR_DB_COMPILER);
}
#endif

// Fills two sections: one with the first file unpacked from the base info file, the other with the
// current time in seconds as a raw 8-byte integer in the machine's byte order. An archive that
// unpacks to no files counts as a failure, since entries[0] is read below.
int DBCompiler::WriteDatabaseInformation(fstorage* storage) {
    if (storage == nullptr)
        return VEX_ERROR_INVALID_ARGUMENT;
    TEString<char> path(allocator_);
    Join(update_folder_, base_info_file_, -1, &path);
    SharedEStringArray entries(allocator_);
    vex_sqz::VEXSqueezeTracer tracer;
    if (vex_sqz::unsqueeze_file(allocator_, path.Data(), entries, &tracer) != 0 || entries.Count() == 0) {
        vex_log_error("Writing database information: unsqueeze failed");
        return VEX_ERROR_BASE_WRITE;
    }
    const int64_t now = static_cast<int64_t>(time(nullptr));
    struct Content {
        uint32_t id;
        const void* data;
        size_t size;
    };
    for (const Content& content :
         {Content{kSectionBaseInfo, entries[0].data.data(), static_cast<size_t>(entries[0].data.size())},
          Content{kSectionCompileTime, &now, sizeof(now)}}) {
        fstorage_section* section = fstorage_get_section(storage, content.id);
        if (section == nullptr) {
            vex_log_error("Writing database information: fstorage_get_section failed");
            return VEX_ERROR_NO_MEMORY;
        }
        if (fstorage_section_set_data(section, content.data, content.size) != 0) {
            vex_log_error("Writing database information: fstorage_section_set_data failed");
            return VEX_ERROR_BASE_WRITE;
        }
    }
    return VEX_OK;
}

int DBCompiler::WriteEngineVersion(fstorage* storage) {
    // The interface is looked up only to learn whether the engine is present; the pointer itself
    // isn't used.
    if (context_ == nullptr || context_find_interface(context_, kEngineInterfaceId) == nullptr) {
        vex_log_error("%hs: can't query engine plugin interface", "write_engine_version");
        return VEX_ERROR_ENGINE_INIT;
    }
    dwc::VersionInfoWithBuild version;
    if (GetVEXEngineVersion(context_, &version) != 0) {
        vex_log_error("%hs: can't get ke version", "write_engine_version");
        return VEX_ERROR_ENGINE_INIT;
    }
    return SetVEXEngineVersion(allocator_, storage, version);
}

// Merges the entries from all files of one tag into a single sorted list without duplicates and
// writes it as section id. Only one of the two builders is filled: ips when addresses is true,
// names otherwise.
void DBCompiler::ProceedList(fstorage* storage, uint32_t id, const TEString<char>& list, const char* tag,
                             bool addresses) {
    const char* name = addresses ? "proceed_xip" : "proceed_xdn";
    vex_log_flood("%hs started", name);
    fstorage_section* section = fstorage_get_section(storage, id);
    if (section == nullptr || tag == nullptr)
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    IPListBuilder ips;
    StringListBuilder names;
    TEString<char> value(allocator_);
    TEString<char> entry(allocator_);
    for (int64_t at = NextTypeListEntry(list, tag, 0, &value); at >= 0;
         at = NextTypeListEntry(list, tag, at + 1, &value)) {
        SharedEStringArray files(allocator_);
        UnsqueezeUpdateFile(value, files);
        for (int64_t i = 0; i < files.Count(); ++i) {
            const wobl::array<char>& data = files[i].data;
            ForEachListEntry(data.data(), data.size(), &entry, [&](const char* text) {
                if (!addresses) {
                    names.AddString(text);
                } else if (!ips.AddEntry(text)) {
                    // A malformed address is logged and skipped, so one bad line doesn't fail the
                    // update.
                    vex_log_warning("%hs: unexpected address %hs", name, text);
                }
            });
        }
    }
    // The result serves as the size of both the section and the Serialize call, so nothing may be
    // added to the builders in between.
    const size_t size = addresses ? ips.SortAndUnique() : names.SortAndUnique();
    if (fstorage_section_realloc(section, size) != 0)
        throw std::runtime_error(fstorage_strerror(storage));
    // With size 0 the section stays in the base but empty, and its data pointer isn't asked for.
    if (size > 0) {
        void* target = fstorage_section_get_data(section);
        if (target == nullptr)
            throw std::runtime_error(fstorage_strerror(storage));
        addresses ? ips.Serialize(target, size) : names.Serialize(target, size);
    }
    vex_log_flood("%hs finished", name);
}

// Stores the first 8 bytes of the file named under kTagRelease, using only the first entry of that
// tag. Having no entry is normal and leaves the section out, but a named file that can't be opened
// throws.
void DBCompiler::ConfigureLantrel(fstorage* storage, const TEString<char>& list) {
    if (storage == nullptr)
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    vex_log_info("Lantrel configuration");
    if (list.Length() == 0) {
        vex_log_error("Lantrel configuration: wrong buffer specified");
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    }
    TEString<char> value(allocator_);
    if (NextTypeListEntry(list, kTagRelease, 0, &value, "Lantrel configuration: error while parsing file list",
                          VEX_ERROR_DB_COMPILER) < 0) {
        vex_log_info("Lantrel configuration: No lantrel updates");
        return;
    }
    TEString<char> path(allocator_);
    Join(update_folder_, value.Data(), value.Length(), &path);
    FILE* file = fopen(path.Data(), "rb");
    if (file == nullptr) {
        vex_log_error("Lantrel configuration: can't open lantrel update file: %s", path.Data());
        throw VEXErrorException(VEX_ERROR_DB_COMPILER);
    }
    // Zeroed because the number of bytes read isn't checked: a 5-byte file gives its 5 bytes
    // followed by three zeros.
    uint8_t bytes[8] = {};
    (void)fread(bytes, 1, sizeof(bytes), file);
    fclose(file);
    fstorage_section* section = fstorage_section_create(storage, kSectionLantrelUpdate);
    if (section == nullptr) {
        vex_log_error("Lantrel configuration: fstorage_section_create failed. Error: %s",
                      fstorage_strerror(storage));
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
    if (fstorage_section_set_data(section, bytes, sizeof(bytes)) != 0) {
        vex_log_error("Lantrel configuration: fstorage_set_data failed. Error: %s",
                      fstorage_strerror(storage));
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// Opens each unpacked file of the image tag as a small storage in memory with its own base, then
// applies all of them to the output base in one UpdateByDiffs call, in list order. One file that
// can't be loaded throws before the output base is created.
void DBCompiler::ProceedIvh(fstorage* storage, const TEString<char>& list, bool flag2) {
    if (storage == nullptr)
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    if (list.Length() == 0)
        throw VEXErrorException(VEX_ERROR_INVALID_ARGUMENT);
    // The update storages read the unpacked bytes in place, so the files outlive them.
    SharedEStringArray files(allocator_);
    std::vector<IVHUpdate, VexStdAllocator<IVHUpdate>> updates{VexStdAllocator<IVHUpdate>(allocator_)};
    TEString<char> value(allocator_);
    TEString<char> path(allocator_);
    for (int64_t at = NextTypeListEntry(list, kTagImages, 0, &value); at >= 0;
         at = NextTypeListEntry(list, kTagImages, at + 1, &value)) {
        DropFullSuffix(&value);
        // NextTypeListEntry checked the name before the suffix was cut, and the cut can form a new
        // one: "., full." holds no ".." at first but becomes "..".
        CheckUpdateFileName(value);
        Join(update_folder_, value.Data(), value.Length(), &path);
        // The array still holds the files of earlier entries, so first marks where those of this
        // archive begin.
        const int64_t first = files.Count();
        vex_sqz::VEXSqueezeTracer tracer;
        if (vex_sqz::unsqueeze_file(allocator_, path.Data(), files, &tracer) != 0) {
            vex_log_error("load_ivh_updates: unsqueeze failed");
            throw VEXErrorException(VEX_ERROR_BASE_READ);
        }
        for (int64_t i = first; i < files.Count(); ++i) {
            // Put in the vector before it is filled, so that a throw halfway still closes whatever
            // it already holds. The reference is good only until the next emplace_back.
            IVHUpdate& update = updates.emplace_back();
            update.allocator = allocator_;
            update.ivh = ivh_;
            update.storage = fstorage_create(allocator_);
            if (update.storage == nullptr)
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            wobl::array<char>& data = files[i].data;
            if (fstorage_connect_memory(update.storage, data.data(), static_cast<size_t>(data.size()), 0,
                                        0644, 1, nullptr) != 0) {
                vex_log_error("%hs: couldn't create storage %s.", "unsqueeze_ivh_file", path.Data());
                throw VEXErrorException(VEX_ERROR_BASE_READ);
            }
            update.base = ivh_->CreateBase(update.storage, allocator_, 3);
            if (update.base == nullptr)
                throw VEXErrorException(VEX_ERROR_NO_MEMORY);
            if (update.base->Load(0, 0) != 0)
                throw VEXErrorException(VEX_ERROR_BASE_READ);
        }
    }
    if (updates.empty())
        return;
    vex_log_info("Trying open %s", base_path_.Data());
    IVHBaseOwner output{ivh_, ivh_->CreateBase(storage, allocator_, 3)};
    if (output.base == nullptr)
        throw VEXErrorException(VEX_ERROR_INVALID_DATA);
    if (output.base->Load(1, 0) != 0) {
        vex_log_error("%hs: load sections failed", "proceed_ivh");
        throw VEXErrorException(VEX_ERROR_IVH);
    }
    std::vector<IVHBase*, VexStdAllocator<IVHBase*>> bases{VexStdAllocator<IVHBase*>(allocator_)};
    // These pointers are borrowed. The updates vector still owns the bases and must live until
    // UpdateByDiffs returns.
    for (const IVHUpdate& update : updates)
        bases.push_back(update.base);
    if (output.base->UpdateByDiffs(bases.data(), static_cast<uint32_t>(bases.size()), flag2 ? 1 : 0) != 0) {
        vex_log_error("IVH configuration: UpdateByDiffs failed");
        throw VEXErrorException(VEX_ERROR_NO_MEMORY);
    }
}

// Entry point that reports failures as codes. The context must offer the codepage interface,
// tested before anything is built. Compile catches its own exceptions, so the handler here is for
// those thrown earlier, such as by the DBCompiler constructor.
int CompileDataBase(dynamic_context_t* context, const DataBaseCompileParameters* parameters,
                    const char* update_folder, const char* rules_folder, const char* output_folder,
                    const char* base_path, const int32_t* flags, uint8_t flag) {
    try {
        if (context == nullptr || context_find_interface(context, kCodepageInterfaceId) == nullptr)
            return VEX_ERROR_ENGINE_INIT;
        // Null parameters fall back to a default set, and a null allocator to vex_get_allocator().
        // The environment has no such fallback: the constructor throws when it is null.
        const DataBaseCompileParameters given =
            parameters != nullptr ? *parameters : DataBaseCompileParameters{};
        const VEXAllocator* allocator = given.allocator != nullptr ? given.allocator : vex_get_allocator();
        DBCompiler compiler(given.environment, context, allocator);
        const int rc = compiler.SetPaths({update_folder, output_folder, rules_folder, base_path});
        if (rc != VEX_OK)
            return rc;
        // When flags isn't null it must hold at least two values; null means that both are off.
        return compiler.Compile(flags != nullptr && flags[0] != 0, flags != nullptr && flags[1] != 0, flag);
    } catch (...) {
        return VEXExceptionCode("DataBaseCompile", VEX_ERROR_INTERNAL, "%hs: unknown exception ");
    }
}
