#pragma once

// Tells its owner when one file changes. Linux inotify watches the file's directory and the events
// are filtered by the file's name, so a file replaced by rename, or deleted and written anew, keeps
// being followed. All work runs on a strand of the given executor, so the callback is never entered
// twice at once. Messages go to standard error, never to the mail server's stream.
//
// start and the destructor block until the strand has run their step: call them from outside the
// strand while the executor's threads run, never from the callback.

#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

class FileWatcher {
public:
    enum class Change { modified = 0, removed = 1 };
    using Callback = std::function<void(Change)>;

    FileWatcher(std::filesystem::path path, boost::asio::any_io_executor executor);
    virtual ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // False, after one line on standard error, when watching cannot begin or has begun already.
    bool start(Callback callback);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};
