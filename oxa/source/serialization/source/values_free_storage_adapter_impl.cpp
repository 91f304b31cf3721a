/*
 * Wraps an IStorage so that the values callers see are stored as child nodes of the inner storage,
 * one leaf node per value, with the value itself under the empty name. The value "unique_id" is
 * the exception and stays a real value of the inner node. Scan sorts the inner children into
 * values and sub-nodes and numbers the unnamed ones separately per kind. Nodes with many children
 * answer from caches that FillCachesIfLarge builds and that adding or deleting a child drops
 * again. Opened sub-nodes are wrapped in adapters of their own.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"
#include "oxa/rtl/service_strategy.h"
#include "oxa/serialization/values_free_storage_adapter.h"

namespace oxa {
namespace {

// Named in the exceptions that carry an inner storage's failure.
constexpr char kSource[] = "oxa/source/serialization/source/values_free_storage_adapter_impl";

// Inner nodes with more children than this get their children cached.
constexpr uint32_t kCacheThreshold = 31;

// Written into a new sub-node so that it is not bare: a child with no values and no nodes counts
// as a value in Scan. RemoveMarker takes it off again when the node gets content of its own.
constexpr char kEmptyMarker[] = "empty";
constexpr char kUniqueId[] = "unique_id";
// Inner name shared by the children whose presented name does not begin with a letter. Their order
// among children of the same kind is what tells them apart.
constexpr char kItem[] = "item";

// Turns a failed inner call into an exception, so that helpers such as Scan and NameOf can stop
// midway without handing codes up. The catch blocks of the interface methods turn it back into a
// result code.
void Check(result_t rc) {
    if (Failed(rc)) throw CheckResultFailedException(kSource, __LINE__, rc);
}

// The range test keeps bytes from 0x80 up away from isalpha, whose answer for them depends on the
// locale. An empty name gives its terminating zero, which is no letter, so it is handled like a
// numbered item.
bool BeginsWithLetter(const char* name) {
    const auto c = static_cast<unsigned char>(*name);
    return c < 0x80 && std::isalpha(c);
}

// "color" keeps its name, while "0002" and "" are both stored as "item". The number itself is not
// stored; it is worked out again from the child's position.
const char* InnerName(const char* name) { return BeginsWithLetter(name) ? name : kItem; }

// "0012" gives 12, because %d reads decimal in spite of the leading zeros. A name without a
// leading number gives 0.
uint32_t IndexOf(const char* name) {
    int index = 0;
    if (std::sscanf(name, "%d", &index) != 1) return 0;
    return static_cast<uint32_t>(index);
}

// Asks for the length first, which includes the terminating zero, then fetches the text. For
// "item" the length is 5, and the resize cuts the string back to 4 characters so that it compares
// equal to plain names.
std::string NameOf(IStorage* node) {
    uint32_t length = 0;
    Check(node->GetName(nullptr, &length));
    std::string name(length, '\0');
    Check(node->GetName(name.data(), &length));
    name.resize(std::strlen(name.c_str()));
    return name;
}

// Without a buffer it reports the size needed with the terminating zero; with one it cuts the name
// to fit and reports the length without the zero. For "settings" the query gives 9, and a buffer
// of 5 receives "sett" and a length of 4.
result_t CopyTruncated(const std::string& name, char* buffer, uint32_t* length) {
    if (!length) return result::InvalidArgument;
    if (!buffer) {
        *length = static_cast<uint32_t>(name.size() + 1);
        return result::NoError;
    }
    // There is no room even for the terminating zero, and *length - 1 would wrap around.
    if (*length == 0) return result::NoError;
    const size_t n = std::min<size_t>(name.size(), *length - 1);
    std::memcpy(buffer, name.data(), n);
    buffer[n] = 0;
    *length = static_cast<uint32_t>(n);
    return result::NoError;
}

// Holds the inner node and not an adapter, so each open builds a fresh adapter around it.
struct CacheEntry {
    std::string name;  // as presented
    RefPtr<IStorage> node;
};

// One child of the inner node as the adapter sees it.
struct Child {
    RefPtr<IStorage> node;
    // Needed to address the child in the inner storage. ChildAt leaves it empty when it answers
    // from the caches.
    std::string inner_name;
    std::string presented;
    // True when the inner node holds neither values nor nodes of its own.
    bool is_value;
};

class ValuesFreeStorageAdapter
    : public SimpleObjectBase<ObjectRootEx<FullServiceStrategy>, IStorage, IStoragePosition, IValuesFreeAdapterOptions> {
public:
    // An empty own_name means that the inner node's name is also the presented one, and GetName
    // then asks the inner storage.
    ValuesFreeStorageAdapter(IServiceLocator* locator, IStorage* inner, std::string own_name, int32_t options)
        : SimpleObjectBase(locator), inner_(inner), own_name_(std::move(own_name)), options_(options) {}

    // ---- IStorage ----
    result_t CreateNode(const char* name, IStorage** out) override {
        try {
            if (!name || !out) return result::InvalidArgument;
            // This node is about to get a child, which by itself keeps it from looking like a
            // value to its parent.
            RemoveMarker();
            RefPtr<IStorage> child;
            Check(inner_->CreateNode(InnerName(name), child.Out()));
            // Without the marker the fresh node would be bare and would be listed among the
            // values. A caller that sets NoEmptyMarker accepts that, and OpenNode then searches
            // the cached values as well.
            if (!(options_ & values_free_options::NoEmptyMarker)) {
                Value one;
                AssignInt32(one, 1);
                child->WriteValue(kEmptyMarker, &one, nullptr);
            }
            // The new child changes the counts and possibly the numbering, so the next read has to
            // rebuild the caches.
            ClearCaches();
            *out = NewChild(child.get(), name);
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t DeleteNode(const char* name) override {
        try {
            if (!name) return result::InvalidArgument;
            // The caches hold references to inner nodes, one of which is about to go, and the
            // numbers of later items shift once it has gone.
            ClearCaches();
            if (BeginsWithLetter(name)) return inner_->DeleteNode(name);
            Child child;
            if (!FindItem(IndexOf(name), false, &child)) return result::PathNotFound;
            // Lets go of the storage opened on the child before the inner storage removes the node
            // behind it. The name stays usable because it was copied into the Child.
            child.node.Reset();
            return inner_->DeleteNode(child.inner_name.c_str());
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t OpenNode(const char* name, IStorage** out) override {
        try {
            if (!name || !out) return result::InvalidArgument;
            *out = nullptr;
            // For a large node all names, lettered or numbered, are looked up by their presented
            // text. A small one goes straight to the inner storage for lettered names and scans
            // for numbered ones.
            FillCachesIfLarge();
            if (complete_) {
                const CacheEntry* entry = Lookup(node_index_, name);
                // With NoEmptyMarker a sub-node without content cannot be told from a value, so it
                // sits in the value cache and has to be found there.
                if (!entry && (options_ & values_free_options::NoEmptyMarker)) entry = Lookup(value_index_, name);
                if (!entry) return result::PathNotFound;
                *out = NewChild(entry->node.get(), entry->name);
                return result::NoError;
            }
            if (!BeginsWithLetter(name)) {
                Child child;
                if (!FindItem(IndexOf(name), false, &child)) return result::PathNotFound;
                *out = NewChild(child.node.get(), child.presented);
                return result::NoError;
            }
            // A lettered name is the same inside and outside, so the child gets no name of its
            // own.
            RefPtr<IStorage> child;
            const result_t rc = inner_->OpenNode(name, child.Out());
            if (Failed(rc)) return rc;
            *out = NewChild(child.get(), std::string());
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t GetName(char* buffer, uint32_t* length) override {
        try {
            return CopyTruncated(own_name_.empty() ? NameOf(inner_.get()) : own_name_, buffer, length);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t GetNodeCount(uint32_t* count) override { return CountOf(false, count); }
    result_t GetValueCount(uint32_t* count) override {
        try {
            if (!count) return result::InvalidArgument;
            // Counts the value children and adds one for unique_id, which is not a child. The
            // marker is not counted.
            uint32_t n = 0;
            Check(CountOf(true, &n));
            *count = n + (HasUniqueId() ? 1 : 0);
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t GetNodeName(uint32_t index, char* buffer, uint32_t* length) override {
        try {
            Child child;
            const result_t rc = ChildAt(index, false, &child);
            if (Failed(rc)) return rc;
            return CopyTruncated(child.presented, buffer, length);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t OpenNodeByIndex(uint32_t index, IStorage** out) override {
        try {
            if (!out) return result::InvalidArgument;
            Child child;
            const result_t rc = ChildAt(index, false, &child);
            if (Failed(rc)) return rc;
            *out = NewChild(child.node.get(), child.presented);
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t GetValueName(uint32_t index, char* buffer, uint32_t* length) override {
        try {
            if (HasUniqueId()) {
                if (index == 0) return inner_->GetValueName(0, buffer, length);
                --index;
            }
            Child child;
            const result_t rc = ChildAt(index, true, &child);
            if (Failed(rc)) return rc;
            return CopyTruncated(child.presented, buffer, length);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t WriteValue(const char* name, const Value* value, IValueTextConverter* converter) override {
        try {
            if (!name || !value) return result::InvalidArgument;
            // Also needed before writing unique_id: that is a value of the inner node, and a node
            // with a value is no longer taken for a value itself.
            RemoveMarker();
            if (std::strcmp(name, kUniqueId) == 0) return inner_->WriteValue(name, value, converter);
            ClearCaches();
            RefPtr<IStorage> child;
            // A write adds a child and does not look for an earlier one of that name. Numbered
            // values depend on this, since they all share the inner name "item".
            Check(inner_->CreateNode(InnerName(name), child.Out()));
            return child->WriteValue("", value, converter);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t ReadValue(const char* name, Value* value, IValueTextConverter* converter) override {
        try {
            if (!name || !value) return result::InvalidArgument;
            // The empty name means the content of the inner node itself, and unique_id is stored
            // there directly, so neither is searched for among the children.
            if (!*name || std::strcmp(name, kUniqueId) == 0) return inner_->ReadValue(name, value, converter);
            RefPtr<IStorage> node;
            const result_t rc = FindValueNode(name, node);
            if (Failed(rc)) return rc;
            return node->ReadValue("", value, converter);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    result_t ReadValueByIndex(uint32_t index, Value* value, IValueTextConverter* converter) override {
        try {
            if (!value) return result::InvalidArgument;
            // When there is a unique_id it takes index 0 and pushes the children up by one: index
            // 3 here is value child 2.
            if (HasUniqueId()) {
                if (index == 0) return inner_->ReadValue(kUniqueId, value, converter);
                --index;
            }
            Child child;
            const result_t rc = ChildAt(index, true, &child);
            if (Failed(rc)) return rc;
            return child.node->ReadValue("", value, converter);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    // Writes reach the inner storage at once, so the adapter has nothing of its own to save.
    result_t Flush() override { return inner_->Flush(); }

    // ---- IStoragePosition ----
    result_t GetNodePosition(uint32_t* line, uint32_t* column) override {
        RefPtr<IStoragePosition> position;
        if (Failed(Query(inner_.get(), position))) return result::NotImplemented;
        return position->GetNodePosition(line, column);
    }
    result_t GetValuePosition(const char* name, uint32_t* line, uint32_t* column) override {
        try {
            if (!name) return result::InvalidArgument;
            RefPtr<IStoragePosition> position;
            if (std::strcmp(name, kUniqueId) == 0) {
                if (Failed(Query(inner_.get(), position))) return result::NotImplemented;
                return position->GetValuePosition(name, line, column);
            }
            // A value lives in a child node, so its position is the node position of that child.
            RefPtr<IStorage> node;
            const result_t rc = FindValueNode(name, node);
            if (Failed(rc)) return rc;
            if (Failed(Query(node.get(), position))) return result::NotImplemented;
            return position->GetNodePosition(line, column);
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    // ---- options ----
    result_t GetOptions(int32_t* options) override {
        *options = options_;
        return result::NoError;
    }
    // Adapters already opened below this one keep the options they were created with. The caches
    // can stay, because sorting children into kinds does not look at the options.
    result_t SetOptions(int32_t options) override {
        options_ = options;
        return result::NoError;
    }

protected:
    result_t InternalQueryInterface(iid_t id, void** out) override {
        // Position support is offered just when the inner storage has it, so that callers can test
        // for it by asking for the interface.
        if (id == IStoragePosition::iid) {
            RefPtr<IStoragePosition> position;
            if (Failed(Query(inner_.get(), position))) return result::InterfaceNotSupported;
        }
        return SimpleObjectBase::InternalQueryInterface(id, out);
    }

private:
    // The child starts with a copy of the current options. `name` is the presented name, or empty
    // when the inner name serves.
    IStorage* NewChild(IStorage* inner, std::string name) {
        auto* child = new ValuesFreeStorageAdapter(GetServiceLocator(), inner, std::move(name), options_);
        return static_cast<IStorage*>(child);
    }

    // Writes a default Value under the marker's name, which makes an XML storage drop that
    // attribute. The result is ignored, since a node without the marker is the normal case.
    void RemoveMarker() {
        Value empty;
        inner_->WriteValue(kEmptyMarker, &empty, nullptr);
    }

    void ClearCaches() {
        complete_ = false;
        node_cache_.clear();
        node_index_.clear();
        value_cache_.clear();
        value_index_.clear();
    }

    // A value count above zero is not proof enough, because the marker is an inner value too, so
    // unique_id has to be read to find out.
    bool HasUniqueId() {
        uint32_t values = 0;
        if (Failed(inner_->GetValueCount(&values)) || values == 0) return false;
        Value id;
        return Succeeded(inner_->ReadValue(kUniqueId, &id, nullptr));
    }

    // Walks the inner children in order, classifying and naming each; `visit` returns true to stop.
    template <typename Visit>
    void Scan(Visit visit) {
        // Opens every child up to the one where `visit` stops, which is costly for long lists and
        // the reason for the caches.
        uint32_t count = 0;
        Check(inner_->GetNodeCount(&count));
        uint32_t items[2] = {0, 0};  // sub-nodes, values
        for (uint32_t i = 0; i < count; ++i) {
            Child child;
            Check(inner_->OpenNodeByIndex(i, child.node.Out()));
            child.inner_name = NameOf(child.node.get());
            uint32_t values = 0, nodes = 0;
            Check(child.node->GetValueCount(&values));
            Check(child.node->GetNodeCount(&nodes));
            // This one test separates the kinds: a bare node is a value, and anything with values
            // or nodes in it is a sub-node.
            child.is_value = values == 0 && nodes == 0;
            // Matches the prefix, so "item_7" is numbered as well. Each kind has its own counter:
            // for the children item (bare), item (with nodes), item (bare) the names are value
            // "0000", sub-node "0000" and value "0001".
            if (child.inner_name.compare(0, 4, kItem) == 0) {
                // Ten digits and the terminating zero are the longest a 32-bit number can need.
                char presented[16];
                std::snprintf(presented, sizeof presented, "%04u", items[child.is_value]++);
                child.presented = presented;
            } else {
                child.presented = child.inner_name;
            }
            if (visit(child)) return;
        }
    }

    // With 31 children or fewer nothing is cached and callers scan; from 32 on one scan serves
    // later reads until ClearCaches.
    void FillCachesIfLarge() {
        if (complete_) return;
        uint32_t count = 0;
        Check(inner_->GetNodeCount(&count));
        if (count <= kCacheThreshold) return;
        // Removes entries that a scan stopped by an exception may have left behind.
        ClearCaches();
        Scan([this](Child& child) {
            (child.is_value ? value_cache_ : node_cache_).push_back({child.presented, child.node});
            return false;
        });
        auto by_name = [](const CacheEntry& a, const CacheEntry& b) { return a.name < b.name; };
        // The caches keep the inner order for access by index, and the sorted copies serve access
        // by name. The stable sort leaves equal names in inner order, so Lookup finds the first of
        // them.
        node_index_ = node_cache_;
        std::stable_sort(node_index_.begin(), node_index_.end(), by_name);
        value_index_ = value_cache_;
        std::stable_sort(value_index_.begin(), value_index_.end(), by_name);
        // Set last, so that an exception on the way leaves the caches marked as unusable.
        complete_ = true;
    }

    // Needs an index sorted by name. The pointer it returns is valid until the caches are cleared
    // or refilled.
    static const CacheEntry* Lookup(const std::vector<CacheEntry>& index, const char* name) {
        auto it = std::lower_bound(index.begin(), index.end(), name,
                                   [](const CacheEntry& e, const char* n) { return e.name < n; });
        return it != index.end() && it->name == name ? &*it : nullptr;
    }

    result_t CountOf(bool values, uint32_t* count) {
        try {
            if (!count) return result::InvalidArgument;
            FillCachesIfLarge();
            if (complete_) {
                *count = static_cast<uint32_t>((values ? value_cache_ : node_cache_).size());
                return result::NoError;
            }
            uint32_t n = 0;
            Scan([&](Child& child) {
                if (child.is_value == values) ++n;
                return false;
            });
            *count = n;
            return result::NoError;
        } catch (...) {
            return ExceptionToResultCode();
        }
    }

    // The index counts children of the asked kind alone, without unique_id, which the callers
    // subtract beforehand.
    result_t ChildAt(uint32_t index, bool values, Child* out) {
        FillCachesIfLarge();
        if (complete_) {
            const auto& cache = values ? value_cache_ : node_cache_;
            if (index >= cache.size()) return values ? result::FileNotFound : result::PathNotFound;
            out->node = cache[index].node;
            out->presented = cache[index].name;
            out->is_value = values;
            return result::NoError;
        }
        bool found = false;
        Scan([&](Child& child) {
            // The order of the tests matters: the index is counted down only for children of the
            // right kind, and it is 0 at the wanted one.
            if (child.is_value != values || index-- != 0) return false;
            *out = child;
            found = true;
            return true;
        });
        return found ? result::NoError : result::FileNotFound;
    }

    // The index-th child of one kind whose name begins with "item".
    bool FindItem(uint32_t index, bool values, Child* out) {
        // Lettered children are passed over without being counted. With index 2 and kind value,
        // this finds the child presented as value "0002".
        bool found = false;
        Scan([&](Child& child) {
            if (child.is_value != values || child.inner_name.compare(0, 4, kItem) != 0 || index-- != 0) return false;
            *out = child;
            found = true;
            return true;
        });
        return found;
    }

    // Takes the same three ways as OpenNode: the sorted index for a large node, the inner storage
    // for a lettered name, a scan for a numbered one.
    result_t FindValueNode(const char* name, RefPtr<IStorage>& node) {
        FillCachesIfLarge();
        if (complete_) {
            const CacheEntry* entry = Lookup(value_index_, name);
            if (!entry) return result::FileNotFound;
            node = entry->node;
            return result::NoError;
        }
        if (BeginsWithLetter(name)) {
            const result_t rc = inner_->OpenNode(name, node.Out());
            // Callers asked for a value, so a missing inner node is reported as a missing value.
            return Failed(rc) ? result::FileNotFound : rc;
        }
        Child child;
        if (!FindItem(IndexOf(name), true, &child)) return result::FileNotFound;
        node = child.node;
        return result::NoError;
    }

    RefPtr<IStorage> inner_;
    std::string own_name_;
    // Valid only while complete_ is true. Each index holds the same entries as its cache, sorted
    // by name.
    std::vector<CacheEntry> node_cache_, node_index_, value_cache_, value_index_;
    bool complete_ = false;
    int32_t options_;
};

class ValuesFreeStorageAdapterFactory : public ObjectRootEx<FullServiceStrategy>,
                                        public IValuesFreeStorageAdapterFactory {
public:
    using Interfaces = oxa::Interfaces<IValuesFreeStorageAdapterFactory>;
    explicit ValuesFreeStorageAdapterFactory(IServiceLocator* locator) : ObjectRootEx(locator) {}

    // The top adapter takes its name from the inner node and starts with options 0, so markers are
    // written unless SetOptions changes that.
    result_t CreateAdapter(IStorage* inner, IStorage** out) override {
        if (!inner || !out) return result::InvalidArgument;
        try {
            *out = new ValuesFreeStorageAdapter(GetServiceLocator(), inner, std::string(), 0);
            return result::NoError;
        } catch (...) {
            return TraceCurrentExceptionOnObject(*this);
        }
    }
};

}  // namespace

result_t CreateValuesFreeStorageAdapterFactory(IServiceLocator* locator, iid_t id, void** out) {
    return CreateLocatorObject<ValuesFreeStorageAdapterFactory>(locator, id, out);
}

}  // namespace oxa
