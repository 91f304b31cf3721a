#include "FileWatcher.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

namespace {

constexpr size_t kEventHeaderSize = 16;
static_assert(sizeof(inotify_event) == kEventHeaderSize);
// Room for at least one event with the longest name the kernel delivers.
constexpr size_t kReadBufferSize = 4113;
constexpr uint32_t kWatchMask = IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE;
constexpr uint32_t kModifiedMask = IN_MODIFY | IN_MOVED_TO | IN_CREATE;
constexpr uint32_t kRemovedMask = IN_DELETE | IN_MOVED_FROM;

// Straight to the descriptor, one line a write: std::cerr is tied to std::cout, the mail server's
// stream, and a flush of std::cout from the strand would race the threads that write replies.
void Report(std::string text) {
    text += '\n';
    const char* next = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, next, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        next += written;
        left -= static_cast<size_t>(written);
    }
}

std::string SystemText(int error) { return std::generic_category().message(error); }

}  // namespace

struct FileWatcher::Impl : std::enable_shared_from_this<Impl> {
    Impl(std::filesystem::path path, const boost::asio::any_io_executor& executor)
        : path(std::move(path)), strand(boost::asio::make_strand(executor)), descriptor(strand) {}

    bool startOnStrand(Callback callback);
    void stopOnStrand();
    void readNext();
    void handleEvents(size_t size);

    std::filesystem::path path;
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::posix::stream_descriptor descriptor;
    int inotifyDescriptor = -1;
    int watchDescriptor = -1;
    bool started = false;
    Callback changeCallback;
    std::string fileName;
    std::array<char, kReadBufferSize> buffer{};
};

bool FileWatcher::Impl::startOnStrand(Callback callback) {
    if (started) {
        Report("File watching has already been started");
        return false;
    }
    std::error_code statusError;
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, statusError))) {
        std::ostringstream text;
        text << "Cannot watch non-regular file: '" << path << "'";
        Report(text.str());
        return false;
    }
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        Report("Failed to initialize inotify: " + SystemText(errno));
        return false;
    }
    const int watch = inotify_add_watch(fd, path.parent_path().c_str(), kWatchMask);
    if (watch < 0) {
        Report("Failed to add watch: " + SystemText(errno));
        ::close(fd);
        return false;
    }
    boost::system::error_code assignError;
    descriptor.assign(fd, assignError);
    if (assignError) {
        Report("Failed to stream assign: " + assignError.message());
        inotify_rm_watch(fd, watch);
        ::close(fd);
        return false;
    }
    inotifyDescriptor = fd;
    watchDescriptor = watch;
    started = true;
    changeCallback = std::move(callback);
    fileName = path.filename().string();
    readNext();
    return true;
}

// One read at a time, each completion on the strand arming the next: the callback is never entered
// twice at once, and the pending read holds the state alive until stop aborts it.
void FileWatcher::Impl::readNext() {
    descriptor.async_read_some(
        boost::asio::buffer(buffer),
        [self = shared_from_this()](const boost::system::error_code& error, size_t size) {
            if (error) {
                if (error != boost::asio::error::operation_aborted && error != boost::asio::error::bad_descriptor) {
                    Report("Inotify read error: " + error.message());
                }
                return;
            }
            try {
                self->handleEvents(size);
            } catch (...) {
                return;  // an exception from the callback ends the loop, and is dropped with it
            }
            self->readNext();
        });
}

void FileWatcher::Impl::handleEvents(size_t size) {
    const char* bytes = buffer.data();
    size_t offset = 0;
    while (size - offset >= kEventHeaderSize) {
        inotify_event event;
        std::memcpy(&event, bytes + offset, kEventHeaderSize);
        const size_t end = offset + kEventHeaderSize + event.len;
        if (end > size) {
            return;  // a record cut short is dropped
        }
        if (event.mask & IN_Q_OVERFLOW) {
            Report("Inotify queue overflow");
        }
        if (event.wd == watchDescriptor && event.len != 0) {
            std::string_view eventName(bytes + offset + kEventHeaderSize, event.len);
            eventName = eventName.substr(0, eventName.find('\0'));
            if (eventName == fileName) {
                if (event.mask & kModifiedMask) {
                    changeCallback(Change::modified);
                }
                if (event.mask & kRemovedMask) {
                    changeCallback(Change::removed);
                }
            }
        }
        offset = end;
    }
}

void FileWatcher::Impl::stopOnStrand() {
    started = false;
    if (inotifyDescriptor >= 0 && watchDescriptor >= 0) {
        inotify_rm_watch(inotifyDescriptor, watchDescriptor);
    }
    if (inotifyDescriptor >= 0) {
        // Closing through the asynchronous descriptor ends the pending read with operation-aborted.
        boost::system::error_code ignored;
        descriptor.close(ignored);
    }
    inotifyDescriptor = -1;
    watchDescriptor = -1;
}

FileWatcher::FileWatcher(std::filesystem::path path, boost::asio::any_io_executor executor)
    : impl_(std::make_shared<Impl>(std::move(path), executor)) {}

// The promise is shared with the step, so it outlives set_value however soon the waiter returns.
FileWatcher::~FileWatcher() {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(impl_->strand, [impl = impl_, done] {
        impl->stopOnStrand();
        done->set_value();
    });
    finished.wait();
}

bool FileWatcher::start(Callback callback) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    boost::asio::post(impl_->strand, [impl = impl_, done, callback = std::move(callback)]() mutable {
        done->set_value(impl->startOnStrand(std::move(callback)));
    });
    return result.get();
}
