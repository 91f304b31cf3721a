/*
 * Finds the wrapper library that a base or an update names, opens it, creates an object from it
 * and later takes that object back. A base supplies a plug-in list from which a file name and
 * folder are built; an update supplies the list and a squeezed wrapper that is first unpacked into
 * the temporary folder. Both routes end in CreateDllInstance, which records the object together
 * with its library handle. Giving an object back looks up that record, releases the object and
 * closes the library only if the wrapper agrees. Records whose library had to stay are tried once
 * more when the loader ends.
 */
#include "VexLoaderBase.h"

#include <dlfcn.h>
#include <fcntl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "DIdavo/VEXError.h"
#include "DIdavo/squeeze.h"
#include "DIdavo/file_utils.h"
#include "DIdavo/vex_log.h"
#include "PathConversion.h"
#include "PluginsInformation.h"
#include "fstorage.h"
#include "oxa/rtl/conversion.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/string.h"
#include "oxa/rtl/trace.h"

namespace vex_engine::loader {
namespace {

using Items = dwc::SequenceOF<dwc::VexDllInfoItem>;

// Called from catch blocks at the interface boundary, where the caller receives just a result
// code; the exception's text survives in the log alone.
void LogException(const char* operation, const std::exception& e) {
    vex_log(VEX_LOG_ERROR, "Exception in (%hs), content (%hs)", operation, e.what());
}

// The "@16" name first; the plain one only when that one is missing.
void* Resolve(void* library, const char* decorated, const char* plain) {
    // The lookup is repeated under the plain name, so a wrapper exporting either form works; null
    // means that it has neither.
    if (void* found = dlsym(library, decorated)) return found;
    return dlsym(library, plain);
}

using SetParentFunction = uint32_t (*)(oxa::IObject* object, oxa::IObject* parent);

// Returns the whole item list of the first element that carries the wanted id, or null. The list
// still belongs to `info`, so the pointer must not be used after `info` is gone.
const Items* ItemsOfLibrary(const dwc::VexPluginsInformation& info, int32_t library_id) {
    for (const dwc::VexDllInfoFull& element : info) {
        const Items* items = element.Get_p_dllInfo();
        // An element can hold something other than a library, such as the working directory; those
        // have no item list.
        if (items == nullptr) continue;
        for (const dwc::VexDllInfoItem& item : *items) {
            if (const dwc::VexDllInfoId* id = item.Get_p_libraryId()) {
                if (id->Selector() == library_id) return items;
                // The first id in a list decides for the whole element; a further id in the same
                // list is not compared.
                break;
            }
        }
    }
    return nullptr;
}

// Lets unique_ptr end the storage on each way out of the reading code. unique_ptr does not call it
// for a null pointer, so a failed creation needs no extra check.
struct StorageCloser {
    void operator()(fstorage* storage) const { fstorage_destroy(storage); }
};

}  // namespace

// The owner is kept as a plain pointer without taking a reference, since it is the object this
// base is part of and a reference would keep it alive forever.
CVexLoaderBase::CVexLoaderBase(oxa::IServiceLocator* locator, oxa::IObject* owner)
    : ObjectRootEx(locator), owner_(owner) {
    // The context comes from the holder, filled with this loader's allocator and tracer. The
    // reading methods allocate through it, so it must be set before they run.
    context_ = context_holder_.Init(GetAllocator(), GetTracer());
}

// Handles both kinds of record: objects that were not given back, and records already emptied by
// DestroyDllInstance whose library could not go then. Exceptions are caught because one leaving a
// destructor would end the process.
CVexLoaderBase::~CVexLoaderBase() {
    try {
        for (Instance& instance : instances_) {
            // The object goes first, while its code is still mapped. It also has to be gone before
            // the unload question, because a living object may itself be the reason for a refusal.
            if (oxa::IObject* object = std::exchange(instance.object, nullptr)) object->Release();
            if (instance.library == nullptr) continue;
            // A database or session made from this library may still be alive in the host:
            // only a wrapper that says it may go is unmapped.
            auto can_unload = reinterpret_cast<oxa::CanUnloadModuleFunction>(
                Resolve(instance.library, "_oxaCanUnloadModule@16", "oxaCanUnloadModule"));
            // Zero means the library may go. Another answer, or no such export, leaves it mapped
            // for the rest of the process unless another handle is closed.
            if (can_unload != nullptr && can_unload() == 0) dlclose(instance.library);
        }
    } catch (const std::exception& e) {
        LogException("~CVexLoaderBase", e);
    }
}

void CVexLoaderBase::Trace(int32_t level, const char* text, const std::string& tail) const {
    oxa::TraceRecord record(GetTracer(), level);
    // Stops before any formatting when the tracer does not want this level.
    if (!record.active()) return;
    oxa::TextFormatStream stream(record);
    stream.WriteCString(text);
    // The tail is written by length, so a file name taken from a list needs no terminator and is
    // not cut at a zero byte.
    if (!tail.empty()) stream.WriteText(tail.data(), tail.size());
}

// Fills `info` from the plug-in section of a base file. A path that does not convert gives
// EmptyArgument; later failures give an engine code wrapped by code::Engine.
oxa::result_t CVexLoaderBase::ReadPluginsInfoFromBase(const char16_t* path, dwc::VexPluginsInformation* info) {
    std::string narrow;
    if (Utf16PathToUtf8(path, narrow) != 0) {
        Trace(oxa::trace_level::Error, "Error during basePath string conversion");
        return code::EmptyArgument;
    }
    // A read error is the starting assumption: a failed connect, a missing section and a section
    // with a size but no data all leave it unchanged. The tests see it as Engine(7).
    uint32_t outcome = VEX_ERROR_BASE_READ;
    std::unique_ptr<fstorage, StorageCloser> storage(fstorage_create(context_->allocator));
    if (!storage) {
        outcome = VEX_ERROR_NO_MEMORY;
    } else if (fstorage_connect(storage.get(), narrow.c_str(), O_RDONLY, 0777, FSTORAGE_MODE_READ, nullptr) == 0) {
        fstorage_section* section = fstorage_find_section(storage.get(), kPluginsInformationSection);
        const auto* bytes = section ? static_cast<const uint8_t*>(fstorage_section_get_data(section)) : nullptr;
        const auto size = section ? static_cast<int64_t>(fstorage_section_get_size(section)) : 0;
        // A section of size 0 may have a null data pointer and still counts as read; null data
        // with a size above 0 does not.
        if (section != nullptr && (bytes != nullptr || size == 0)) {
            // Gives Decode a real address for a section of zero length. The byte itself is outside
            // the given size.
            static const uint8_t kNothing = 0;
            outcome = info->Decode(bytes != nullptr ? bytes : &kNothing, size).status != 0 ? VEX_ERROR_INVALID_DATA : 0;
        }
    }
    if (outcome == 0) return code::Ok;
    Trace(oxa::trace_level::Error, "Error while extract plugin info from base");
    return code::Engine(outcome);
}

// Builds the path as folder plus recorded name and leaves the opening to CreateDllInstance. The
// result codes of the steps are passed on, so a caller can tell a bad base from a library that
// does not open.
oxa::result_t CVexLoaderBase::CreateFromBase(const BaseLocation& location, oxa::clsid_t clsid, oxa::IObject** out) {
    try {
        if (out == nullptr) return code::EmptyArgument;
        // Must live until the path is built: the item list and the recorded folder below are
        // pointers into it.
        dwc::VexPluginsInformation info(context_->allocator);
        const oxa::result_t read = ReadPluginsInfoFromBase(location.basePath, &info);
        if (read != code::Ok) return read;

        const Items* items = ItemsOfLibrary(info, static_cast<int32_t>(kWrapperLibraryId));
        if (items == nullptr) {
            Trace(oxa::trace_level::Error, "No information about VEX-Engine plugin");
            return code::NoPluginInfo;
        }
        std::string name;
        // The first unsqueezed name is taken and later ones are ignored.
        for (const dwc::VexDllInfoItem& item : *items) {
            if (const dwc::OctetString* text = item.Get_p_unsqueezeName()) {
                name.assign(text->Text(), static_cast<size_t>(text->Length()));
                break;
            }
        }
        // The name is looked up inside the working directory and may not leave it.
        if (!IsPlainLibraryName(name.data(), static_cast<int64_t>(name.size()))) {
            Trace(oxa::trace_level::Error, "VEX-Engine plugin file name leaves the working dir: ", name);
            return code::NoPluginInfo;
        }

        oxa::string_t directory;
        // A folder given by the caller wins; the one recorded in the list is not even looked up
        // then.
        if (location.workingDir != nullptr) {
            std::string converted;
            const oxa::result_t rc = Utf16PathToUtf8(location.workingDir, converted);
            if (rc != 0) {
                Trace(oxa::trace_level::Error, "Error during string converstion");
                // Passes the converter's own code on, unlike the base path, whose conversion
                // failure is reported as EmptyArgument.
                return rc;
            }
            directory.append(converted.data(), converted.size());
        } else {
            const dwc::OctetString* recorded = nullptr;
            for (const dwc::VexDllInfoFull& element : info) {
                if (element.Selector() == dwc::VexDllInfoFull::kWorkingDir) {
                    recorded = element.Get_p_workingDir();
                    break;
                }
            }
            if (recorded == nullptr) {
                Trace(oxa::trace_level::Error, "No information about VEX-Engine plugin working dir");
                return code::NoPluginInfo;
            }
            directory.append(recorded->Text(), static_cast<size_t>(recorded->Length()));
        }
        // For an empty folder size() - 1 wraps round to the largest value, at() throws, and the
        // caller gets StdException. Plain indexing would read outside the string instead.
        const char last = directory.at(directory.size() - 1);
        // Adds a separator only where none is present: "/opt/bases" and "/opt/bases/" both become
        // "/opt/bases/" before the name is appended. A trailing backslash counts as a separator
        // too.
        if (last != '/' && last != '\\') directory.append("/", 1);
        directory.append(name.data(), name.size());

        oxa::u16string_t path;
        // CreateDllInstance takes UTF-16 paths like the public interface, so the joined UTF-8 path
        // is converted here and turned back there.
        const oxa::result_t rc =
            oxa::Utf8ToUtf16Converter::AppendTo(directory.data(), directory.data() + directory.size(), path);
        if (rc != 0) {
            Trace(oxa::trace_level::Error, "Error during string converstion");
            return rc;
        }
        return CreateDllInstance(path.c_str(), clsid, out);
    } catch (const std::exception& e) {
        LogException("CreateFromBase", e);
        return code::StdException;
    }
}

// Opens the library, finds its two entries, creates the object through the factory, gives it its
// parent and then records it. On success the caller holds one reference, to be returned through
// DestroyObject.
oxa::result_t CVexLoaderBase::CreateDllInstance(const char16_t* path, oxa::clsid_t clsid, oxa::IObject** out) {
    try {
        if (path == nullptr || *path == 0 || out == nullptr) return code::EmptyArgument;
        std::string narrow;
        oxa::result_t opened = Utf16PathToUtf8(path, narrow);
        void* library = nullptr;
        if (opened == 0) {
            // RTLD_NOW binds all symbols at once, so a library with an unresolved one fails here
            // and not in a later call. Each successful open counts separately and needs its own
            // dlclose, even for the same file.
            library = dlopen(narrow.c_str(), RTLD_NOW);
            if (library == nullptr) opened = oxa::result::UnspecifiedPlatformError;
        }
        // Written after the attempt but before the failure returns, so the log also shows the path
        // that could not be opened.
        Trace(oxa::trace_level::Debug, "Loading library: ", narrow);
        if (opened != 0) return opened;

        auto factory_entry = reinterpret_cast<oxa::GetObjectFactoryFunction>(
            Resolve(library, "_oxaGetObjectFactory@16", "oxaGetObjectFactory"));
        auto parent_entry = reinterpret_cast<SetParentFunction>(
            factory_entry ? Resolve(library, "_setParentObject@16", "setParentObject") : nullptr);
        // Nothing has been created from the library yet, so it can be closed at once.
        if (factory_entry == nullptr || parent_entry == nullptr) {
            dlclose(library);
            return code::EntryMissing;
        }

        // A failure from here on leaves the library open: an object made before it runs from it.
        oxa::RefPtr<oxa::IObjectFactory> factory;
        oxa::result_t rc = static_cast<oxa::result_t>(factory_entry(GetServiceLocator(), clsid, factory.Out()));
        if (oxa::Failed(rc)) return rc;
        // Interface id 0 asks for the object's identity, the same pointer that FindInstance later
        // obtains for comparison.
        rc = factory->CreateInstance(GetServiceLocator(), 0, reinterpret_cast<void**>(out));
        if (oxa::Failed(rc)) return rc;
        rc = static_cast<oxa::result_t>(parent_entry(*out, owner_));
        if (oxa::Failed(rc)) return rc;

        // Recorded only after the parent was accepted. From here DestroyObject and the destructor
        // know the pair.
        instances_.push_back({*out, library});
        void* initializer = nullptr;
        // This interface is optional: a wrapper without it is still a success, only without the
        // loader's context.
        if ((*out)->QueryInterface(vex_engine554::kGlobalsInitializerIid, &initializer) == 0 && initializer) {
            auto* sub_object = static_cast<oxa::IObject*>(initializer);
            // The first data field follows the interface's table pointer.
            *reinterpret_cast<GContext**>(reinterpret_cast<char*>(sub_object) + sizeof(void*)) = context_;
            // Gives back the reference that QueryInterface took.
            sub_object->Release();
        }
        return code::Ok;
    } catch (const std::exception& e) {
        LogException("CreateDllInstance", e);
        return code::StdException;
    }
}

oxa::result_t CVexLoaderBase::DestroyObject(oxa::IObject* object) {
    if (object == nullptr) return code::EmptyArgument;
    try {
        return DestroyDllInstance(object);
    } catch (const std::exception& e) {
        LogException("DestroyObject", e);
        return code::StdException;
    }
}

// A holder gives back the interface it held, which may be another part of the object than the
// one recorded: the object's identity decides.
std::vector<CVexLoaderBase::Instance>::iterator CVexLoaderBase::FindInstance(oxa::IObject* object) {
    auto found = std::find_if(instances_.begin(), instances_.end(),
                              [&](const Instance& instance) { return instance.object == object; });
    // The direct comparison is enough when the caller returns the recorded pointer; the object is
    // queried only when that fails.
    if (found != instances_.end()) return found;
    void* identity = nullptr;
    if (object->QueryInterface(0, &identity) != 0 || identity == nullptr) return found;
    // Only the address is needed for the comparison. The caller's own reference keeps the object
    // alive meanwhile.
    static_cast<oxa::IObject*>(identity)->Release();
    return std::find_if(instances_.begin(), instances_.end(),
                        [&](const Instance& instance) { return instance.object == identity; });
}

// Ok means the object was given back, not that its library went: that depends on the wrapper's
// answer.
oxa::result_t CVexLoaderBase::DestroyDllInstance(oxa::IObject* object) {
    try {
        // The lookup must come before Release, because it may query the object, which Release can
        // end.
        auto found = FindInstance(object);
        object->Release();
        if (found == instances_.end()) return code::NotCreatedHere;
        // Emptied before the unload question, so if the library stays, the destructor finds a
        // record without an object and does not release it twice.
        found->object = nullptr;
        auto can_unload = reinterpret_cast<oxa::CanUnloadModuleFunction>(
            Resolve(found->library, "_oxaCanUnloadModule@16", "oxaCanUnloadModule"));
        // The record stays in the list, which keeps the handle for another try in the destructor.
        // instance_count() still counts it.
        if (can_unload == nullptr || can_unload() != 0) return code::Ok;
        if (found->library != nullptr) dlclose(found->library);
        instances_.erase(found);
        return code::Ok;
    } catch (const std::exception& e) {
        LogException("DestroyDllInstance", e);
        return code::StdException;
    }
}

// Update counterpart of ReadPluginsInfoFromBase. An engine exception is turned back into its code
// here; other exceptions pass on to CreateFromUpdate.
oxa::result_t CVexLoaderBase::ReadPluginsInfoFromUpdate(const char16_t* directory, dwc::VexPluginsInformation* info) {
    std::string narrow;
    if (Utf16PathToUtf8(directory, narrow) != 0) {
        Trace(oxa::trace_level::Error, "Error during tPath string conversion");
        return code::EmptyArgument;
    }
    int outcome = VEX_ERROR_NO_MEMORY;
    try {
        outcome = ReadPluginsInformationFromUpdate(context_->allocator, narrow.c_str(), info);
    } catch (const VEXErrorException& e) {
        outcome = e.code;
    }
    if (outcome == 0) return code::Ok;
    Trace(oxa::trace_level::Error, "Error while extract plugin info from update");
    return code::Engine(static_cast<uint32_t>(outcome));
}

// Reads the list, then unpacks and loads. Each failing step is traced a second time here, so the
// log shows the detailed cause followed by the stage it belongs to.
oxa::result_t CVexLoaderBase::CreateFromUpdate(const UpdateLocation& location, oxa::IObject** out) {
    try {
        if (out == nullptr) return code::EmptyArgument;
        dwc::VexPluginsInformation info(context_->allocator);
        const oxa::result_t read = ReadPluginsInfoFromUpdate(location.updDir, &info);
        if (read != code::Ok) {
            Trace(oxa::trace_level::Error, "Error while extracting information from update");
            return read;
        }
        const oxa::result_t created = CreateFromUpdateImpl(location, info, out);
        if (created != code::Ok) {
            Trace(oxa::trace_level::Error, "Error while extracting loader library from update");
            return created;
        }
        return code::Ok;
    } catch (const std::exception& e) {
        LogException("CreateFromUpdate", e);
        return code::StdException;
    }
}

// Needs both names of the wrapper: the squeezed one is read from the update folder, the unsqueezed
// one is the file written to the temporary folder and then loaded.
oxa::result_t CVexLoaderBase::CreateFromUpdateImpl(const UpdateLocation& location,
                                                   const dwc::VexPluginsInformation& info, oxa::IObject** out) {
    const Items* items = ItemsOfLibrary(info, static_cast<int32_t>(kWrapperLibraryId));
    if (items == nullptr) {
        Trace(oxa::trace_level::Error, "No information about VEX-Engine plugin");
        return code::NoPluginInfo;
    }
    // Optional values tell a missing name from one that is present but empty; the two are refused
    // with different texts.
    std::optional<std::string> squeezed;
    std::optional<std::string> unsqueezed;
    // The loop stops once both names are known. Until then a repeated kind replaces the earlier
    // one: squeezed "a", squeezed "b", unsqueezed "c" gives "b" and "c".
    for (const dwc::VexDllInfoItem& item : *items) {
        if (const dwc::OctetString* text = item.Get_p_squeezeName()) {
            squeezed.emplace(text->Text(), static_cast<size_t>(text->Length()));
        } else if (const dwc::OctetString* text = item.Get_p_unsqueezeName()) {
            unsqueezed.emplace(text->Text(), static_cast<size_t>(text->Length()));
        }
        if (squeezed && unsqueezed) break;
    }
    if (!squeezed || !unsqueezed) {
        Trace(oxa::trace_level::Error, "Incorrect data in archive with plugins information");
        return code::NoPluginInfo;
    }
    // Both names are looked up inside their folders: one that leaves them would have another
    // file removed, overwritten and loaded.
    for (const std::string* name : {&*squeezed, &*unsqueezed}) {
        if (name->empty() || !IsPlainLibraryName(name->data(), static_cast<int64_t>(name->size()))) {
            Trace(oxa::trace_level::Error, "VEX-Engine plugin file name leaves the update folders: ", *name);
            return code::NoPluginInfo;
        }
    }

    oxa::u16string_t path;
    // Caught here and not in CreateFromUpdate, so that the engine's code reaches the caller
    // instead of a general StdException.
    try {
        std::string update_dir;
        if (Utf16PathToUtf8(location.updDir, update_dir) != 0) {
            Trace(oxa::trace_level::Error, "Error during updDir string conversion");
            return code::EmptyArgument;
        }
        TEString<char> squeezed_path(context_->allocator);
        path_join(update_dir.c_str(), squeezed->c_str(), squeezed_path);
        std::string temp_dir;
        if (Utf16PathToUtf8(location.tempDir, temp_dir) != 0) {
            Trace(oxa::trace_level::Error, "Error during tempDir string conversion");
            return code::EmptyArgument;
        }
        vex_sqz::VEXSqueezeTracer tracer;
        // Puts the unpacked library into the temporary folder under its unsqueezed name, in place
        // of an older file of that name. It must finish before the path is opened below.
        vex_sqz::unsqueeze_via_remove_rename(context_->allocator, squeezed_path.Data(), temp_dir.c_str(),
                                             unsqueezed->c_str(), &tracer);
        TEString<char> library(context_->allocator);
        path_join(temp_dir.c_str(), unsqueezed->c_str(), library);
        if (oxa::Utf8ToUtf16Converter::AppendTo(library.Data(), library.Data() + library.Length(), path) != 0) {
            Trace(oxa::trace_level::Error, "Error during tempLoaderDir string conversion");
            return code::EmptyArgument;
        }
    } catch (const VEXErrorException& e) {
        Trace(oxa::trace_level::Error, "Something happened while unsqueezing data from update", e.what());
        return code::Engine(static_cast<uint32_t>(e.code));
    } catch (const std::exception& e) {
        Trace(oxa::trace_level::Error, "Something happened while unsqueezing data from update", e.what());
        // Used for exceptions that carry no engine code of their own.
        return code::Engine(0xFF);
    }
    // Outside the try block above, so a library that unpacks but does not open keeps the code of
    // the loading step.
    const oxa::result_t rc = CreateDllInstance(path.c_str(), kEngineCompilerClass, out);
    if (rc != code::Ok) Trace(oxa::trace_level::Error, "Vex engine loader interface creation failed");
    return rc;
}

}  // namespace vex_engine::loader
