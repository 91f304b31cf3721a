/*
 * Passes each updater notification on to the current subscribers. The mutex guards only the list
 * pointer and changes to the list; a notification takes a counted snapshot under it and walks that
 * without the lock. Advise and Unadvise edit the list in place when no walk holds it, and
 * otherwise install an edited copy, leaving the old list to the walks that use it. Each list owns
 * one reference on every entry, so a subscriber outlives any walk that may still call it.
 */
#include "updater/event_broadcaster.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "oxa/rtl/exceptions.h"
#include "oxa/rtl/factory.h"
#include "oxa/rtl/object_impl.h"

namespace vexsdk::updater_impl {
namespace {

using ::updater::IUpdaterEvents;
using ::updater::IUpdaterEventSource;

struct SubscriberList {
    std::atomic<int32_t> references{1};
    std::vector<IUpdaterEvents*> subscribers;

    SubscriberList() = default;
    SubscriberList(const SubscriberList&) = delete;
    // Gives back the reference each entry holds. For a replaced list this happens when the last
    // walk over it ends.
    ~SubscriberList() {
        for (IUpdaterEvents* s : subscribers) s->Release();
    }
    void AddRef() { references.fetch_add(1); }
    void Release() {
        if (references.fetch_sub(1) == 1) delete this;
    }
    // Meaningful only under the broadcaster's mutex, because Snapshot adds references there: a
    // count of 1 cannot rise while the lock is held. It may fall from 2 to 1 just after the test,
    // which costs only a needless copy.
    bool shared() const { return references.load() != 1; }
};

// Holds one reference on a list; releases it also when a subscriber throws.
class ListRef {
public:
    // Takes over a reference already counted by Snapshot and adds none.
    explicit ListRef(SubscriberList* list) : list_(list) {}
    ListRef(const ListRef&) = delete;
    ~ListRef() {
        if (list_) list_->Release();
    }
    SubscriberList* operator->() const { return list_; }

private:
    SubscriberList* list_;
};

class Broadcaster : public oxa::ObjectRootEx<oxa::NoServiceStrategy>,
                    public IUpdaterEvents,
                    public IUpdaterEventSource {
public:
    // The events face first: a query for 0 answers it.
    using Interfaces = oxa::Interfaces<IUpdaterEvents, IUpdaterEventSource>;

    explicit Broadcaster(oxa::IServiceLocator*) : list_(new SubscriberList) {}
    // Drops only the broadcaster's own reference; a walk still holding the list keeps it alive.
    virtual ~Broadcaster() { list_->Release(); }

    oxa::result_t Advise(IUpdaterEvents* subscriber) override {
        try {
            // A temporary reference for the length of the call, given back on both the normal and
            // the failing path. The list takes its own in Append. Duplicates are not checked: a
            // subscriber advised twice is notified twice.
            subscriber->AddRef();
            SubscriberList* old = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (!list_->shared()) {
                    Append(list_, subscriber);
                } else {
                    auto* copy = new SubscriberList;
                    try {
                        // Room for the old entries and the new one is reserved first, so no
                        // push_back below has to allocate after its subscriber was counted.
                        copy->subscribers.reserve(list_->subscribers.size() + 1);
                        for (IUpdaterEvents* s : list_->subscribers) {
                            s->AddRef();
                            copy->subscribers.push_back(s);
                        }
                        Append(copy, subscriber);
                    } catch (...) {
                        // The copy's count is still 1, so this deletes it and its destructor
                        // returns the references taken so far. list_ has not been touched.
                        copy->Release();
                        throw;
                    }
                    old = list_;
                    list_ = copy;
                }
            }
            subscriber->Release();
            // Released outside the lock, since dropping the last reference on a list also releases
            // its subscribers, which runs their code.
            if (old) old->Release();
            return oxa::result::NoError;
        } catch (...) {
            subscriber->Release();
            return oxa::CurrentExceptionToResultCode();
        }
    }

    oxa::result_t Unadvise(IUpdaterEvents* subscriber) override {
        try {
            SubscriberList* old = nullptr;
            IUpdaterEvents* removed = nullptr;
            {
                std::lock_guard lock(mutex_);
                auto& entries = list_->subscribers;
                // Stops at the first match, so a subscriber advised twice needs two calls to be
                // gone.
                auto found = entries.begin();
                while (found != entries.end() && *found != subscriber) ++found;
                if (found == entries.end()) return oxa::result::NotFound;
                if (!list_->shared()) {
                    removed = *found;
                    entries.erase(found);
                } else {
                    // A walk is using the list, so the entry is left out of a copy instead. That
                    // walk may still call the subscriber after Unadvise has returned.
                    auto* copy = new SubscriberList;
                    copy->subscribers.reserve(entries.size() - 1);
                    for (auto it = entries.begin(); it != entries.end(); ++it) {
                        if (it == found) continue;
                        (*it)->AddRef();
                        copy->subscribers.push_back(*it);
                    }
                    old = list_;
                    list_ = copy;
                }
            }
            // Only the in-place branch sets this: the erased entry's reference is now owed. In the
            // copy branch the old list still holds it.
            if (removed) removed->Release();
            if (old) old->Release();
            return oxa::result::NoError;
        } catch (...) {
            return oxa::CurrentExceptionToResultCode();
        }
    }

    oxa::result_t OnEvent(const void* argument) override {
        ListRef list(Snapshot());
        // Answers are ignored, so one failing subscriber does not keep the event from the rest.
        for (IUpdaterEvents* s : list->subscribers) s->OnEvent(argument);
        return oxa::result::NoError;
    }

    oxa::result_t OnFilesChanged(const void* argument) override {
        ListRef list(Snapshot());
        for (IUpdaterEvents* s : list->subscribers) {
            const oxa::result_t rc = s->OnFilesChanged(argument);
            // Unlike the other two events, this one stops at the first failure: if the second of
            // three subscribers fails, the third is not called and the sender gets the second's
            // code.
            if (oxa::Failed(rc)) return rc;
        }
        return oxa::result::NoError;
    }

    oxa::result_t OnComponentUpdated(const void* argument) override {
        ListRef list(Snapshot());
        for (IUpdaterEvents* s : list->subscribers) s->OnComponentUpdated(argument);
        return oxa::result::NoError;
    }

private:
    static void Append(SubscriberList* list, IUpdaterEvents* subscriber) {
        // Appended before it is counted: if push_back throws, no reference has been taken that
        // would need returning.
        list->subscribers.push_back(subscriber);
        subscriber->AddRef();
    }

    SubscriberList* Snapshot() {
        std::lock_guard lock(mutex_);
        // Counting under the lock keeps Advise and Unadvise from editing or freeing the list
        // between reading the pointer and adding the reference.
        list_->AddRef();
        return list_;
    }

    // Recursive: a subscriber may advise or unadvise from inside a notification.
    std::recursive_mutex mutex_;
    SubscriberList* list_;
};

}  // namespace

oxa::result_t CreateUpdaterEventBroadcaster(oxa::IServiceLocator* locator, oxa::IObject** out) {
    oxa::Object<Broadcaster>* object = nullptr;
    try {
        object = new oxa::Object<Broadcaster>(locator);
    } catch (...) {
        // Nothing has been written to *out when construction fails.
        return oxa::TraceCurrentExceptionVia(locator, oxa::kConstructionFailedPrefix);
    }
    *out = static_cast<IUpdaterEvents*>(object);
    return oxa::result::NoError;
}

}  // namespace vexsdk::updater_impl
