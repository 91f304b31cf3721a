#pragma once

// The settings of the INI file, reloaded when the file changes. A file that cannot be read at
// start leaves every getter at its default; one that cannot be read later keeps the last good
// settings. Subscribers run after every change on the watcher's strand, one change at a time, and
// must not call subscribe themselves.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "Config.h"
#include "ConfigReader.h"
#include "FileWatcher.h"

class FileConfig : public Config {
public:
    FileConfig(std::filesystem::path path, boost::asio::any_io_executor executor);
    // Stops the watcher first, so no change arrives while the rest is taken apart.
    ~FileConfig() override;

    std::string getString(const std::string& key, const std::string& defaultValue) const override;
    int32_t getInt(const std::string& key, int32_t defaultValue) const override;
    bool getBool(const std::string& key, bool defaultValue) const override;
    std::chrono::milliseconds getDuration(const std::string& key,
                                          std::chrono::milliseconds defaultValue) const override;
    bool has(const std::string& key) const override;
    void subscribe(std::function<void(const Config&)> callback) override;

    // A failed load keeps the previous settings.
    void reload();
    // No change reaches a subscriber once this has returned; the settings stay readable.
    void stopWatching();

private:
    void onFileChanged(FileWatcher::Change change);

    std::filesystem::path path_;
    ConfigReader reader_;
    mutable std::mutex configurationMutex_;
    std::unique_ptr<FileWatcher> watcher_;
    std::mutex subscriberMutex_;
    std::vector<std::function<void(const Config&)>> subscribers_;
};
