/*
 * Serves typed settings from an INI file and reloads them when the watcher reports a change. One
 * mutex guards the parsed tree and another the subscriber list; getters convert the stored text on
 * each call and fall back to the caller's default.
 */
#include "FileConfig.h"

#include "ConfigValue.h"

FileConfig::FileConfig(std::filesystem::path path, boost::asio::any_io_executor executor)
    : path_(std::move(path)), watcher_(std::make_unique<FileWatcher>(path_, std::move(executor))) {
    // The first load comes before watching starts, and watching starts in the body, when the
    // members that the callback uses already exist.
    reload();
    watcher_->start([this](FileWatcher::Change change) { onFileChanged(change); });
}

FileConfig::~FileConfig() { stopWatching(); }

// Destroying the watcher blocks until its strand has run the stop step, so a subscriber, which
// runs on that strand, must not call this. A second call does nothing.
void FileConfig::stopWatching() { watcher_.reset(); }

void FileConfig::reload() {
    std::lock_guard lock(configurationMutex_);
    // The result is dropped because a failed load leaves the tree as it was. Getters wait while
    // the file is parsed.
    reader_.load(path_);
}

void FileConfig::onFileChanged(FileWatcher::Change change) {
    // A removed file is not read, so the old settings stay, but subscribers are still told.
    if (change == FileWatcher::Change::modified) {
        reload();
    }
    // reload has released configurationMutex_ by now, so subscribers can call the getters without
    // deadlock.
    std::lock_guard lock(subscriberMutex_);
    for (const auto& subscriber : subscribers_) {
        subscriber(*this);
    }
}

void FileConfig::subscribe(std::function<void(const Config&)> callback) {
    std::lock_guard lock(subscriberMutex_);
    subscribers_.push_back(std::move(callback));
}

std::string FileConfig::getString(const std::string& key, const std::string& defaultValue) const {
    std::lock_guard lock(configurationMutex_);
    const std::string* value = reader_.value(key);
    // The text is copied while the lock is held, because the pointer leads into the tree that a
    // reload replaces.
    return value ? *value : defaultValue;
}

int32_t FileConfig::getInt(const std::string& key, int32_t defaultValue) const {
    std::lock_guard lock(configurationMutex_);
    const std::string* value = reader_.value(key);
    return value ? ConfigIntValue(*value).value_or(defaultValue) : defaultValue;
}

bool FileConfig::getBool(const std::string& key, bool defaultValue) const {
    std::lock_guard lock(configurationMutex_);
    const std::string* value = reader_.value(key);
    return value ? ConfigBoolValue(*value).value_or(defaultValue) : defaultValue;
}

std::chrono::milliseconds FileConfig::getDuration(const std::string& key,
                                                  std::chrono::milliseconds defaultValue) const {
    std::lock_guard lock(configurationMutex_);
    const std::string* value = reader_.value(key);
    if (!value) {
        return defaultValue;
    }
    const auto milliseconds = ConfigDurationValue(*value);
    return milliseconds ? std::chrono::milliseconds(*milliseconds) : defaultValue;
}

bool FileConfig::has(const std::string& key) const {
    std::lock_guard lock(configurationMutex_);
    return reader_.find(key);
}
