/*
 * Reports the scan service's state as one line of JSON, through a heartbeat file rewritten on a
 * timer and through a local socket that answers the request "Status". Starting, stopping, timer,
 * accept and client handlers run on strand_, so the monitoring members need no lock; only the
 * table of working threads, which scan threads also write, has workMutex_. Each stop raises
 * monitoringGeneration_, and a handler carrying an older number does nothing. After stopServices
 * no start has any effect.
 */
#include <array>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "SyncedFile.h"
#include "VexAPI.h"

namespace asio = boost::asio;
using UnixSocket = asio::local::stream_protocol::socket;

// One connection being served: its socket, the read deadline and the request buffer, alive
// until both the read and the deadline have ended.
struct VexAPI::MonitoringClient {
    MonitoringClient(std::shared_ptr<UnixSocket> s, asio::strand<asio::any_io_executor>& strand)
        : socket(std::move(s)), deadline(strand) {}
    std::shared_ptr<UnixSocket> socket;
    asio::steady_timer deadline;
    std::array<char, 256> buffer{};
    // Set by whichever of read and deadline ends first; the other handler sees it and leaves the
    // closed client alone.
    bool finished = false;
};

// Enters the calling thread in the table under an id of its own, with the start time on the steady
// clock, so a changed wall clock cannot distort the working time. The thread is the key, so each
// call must be paired with endThreadWork on the same thread.
void VexAPI::beginThreadWork() {
    const auto now = seams_.steadyNow();
    std::lock_guard lock(workMutex_);
    // Zero is what the counter becomes after its largest value, so numbering goes on from 1 and
    // the search below steps over ids still in use.
    uint64_t id = nextWorkId_ == 0 ? 1 : nextWorkId_;
    const auto taken = [&](uint64_t candidate) {
        for (const auto& [thread, entry] : workingThreads_) {
            if (entry.first == candidate) {
                return true;
            }
        }
        return false;
    };
    while (taken(id)) {
        ++id;
    }
    nextWorkId_ = id + 1;
    workingThreads_[std::this_thread::get_id()] = WorkEntry{id, now};
}

void VexAPI::endThreadWork() {
    std::lock_guard lock(workMutex_);
    workingThreads_.erase(std::this_thread::get_id());
}

// Builds the report from a copy of the table, so the lock scan threads need is not held while the
// text is put together. The active figure counts accepted tasks, including those still queued,
// whereas the list holds only threads between beginThreadWork and endThreadWork.
std::string VexAPI::buildStatusJson(int64_t timestamp) {
    const int32_t threads = std::max(settingsSnapshot().threadsCount, 0);
    const auto active = static_cast<int32_t>(activeTasks_.load());
    const auto now = seams_.steadyNow();
    std::vector<std::pair<uint64_t, int64_t>> entries;
    {
        std::lock_guard lock(workMutex_);
        for (const auto& [thread, entry] : workingThreads_) {
            entries.emplace_back(entry.first,
                                 std::chrono::duration_cast<std::chrono::seconds>(now - entry.second).count());
        }
    }
    // Initialising hides updating when both flags are set.
    const char* status = initializing_ ? "initializing" : updating_ ? "updating" : "ready";
    // Tasks may outnumber threads, so idle stops at zero: 8 threads with 3 tasks give 5 idle, with
    // 10 tasks 0.
    std::string json = "{\"timestamp\":" + std::to_string(timestamp) + ",\"status\":\"" + status +
                       "\",\"scan_threads\":{\"active\":" + std::to_string(active) +
                       ",\"idle\":" + std::to_string(std::max(threads - active, 0)) + ",\"threads\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        json += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(entries[i].first) +
                ",\"working_time_seconds\":" + std::to_string(entries[i].second) + "}";
    }
    return json + "]}}";
}

// The needed settings are copied into the handler, which may run after the caller's record is
// gone. Calling it again replaces the running monitoring, because the old one is stopped first.
void VexAPI::startMonitoring(const VexSettings& settings) {
    asio::dispatch(strand_, [this, work = holdWork(), type = settings.monitoringType,
                             heartbeat = settings.heartbeatPath, socket = settings.socketPath] {
        if (monitoringStopped_) {
            return;
        }
        stopMonitoring();
        if (type == MonitoringType::heartbeat || type == MonitoringType::both) {
            startHeartbeat(heartbeat);
        }
        if (type == MonitoringType::socket || type == MonitoringType::both) {
            openMonitoringSocket(socket);
        }
    });
}

// Must run on strand_. Every step copes with something that was never started, so it also serves
// as the first step of a start.
void VexAPI::stopMonitoring() {
    // Cancelling cannot recall a handler that is already queued with success; the new number is
    // what makes it return.
    ++monitoringGeneration_;
    heartbeatTimer_.cancel();
    if (monitorAcceptor_) {
        boost::system::error_code ignored;
        monitorAcceptor_->cancel(ignored);
        monitorAcceptor_->close(ignored);
        monitorAcceptor_.reset();
    }
    if (monitorClient_) {
        boost::system::error_code ignored;
        monitorClient_->socket->close(ignored);
        monitorClient_->deadline.cancel();
        monitorClient_.reset();
    }
    // The path is set only once the socket is listening, so a socket file is removed here only if
    // this object put it into service.
    if (!monitorSocketPath_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(monitorSocketPath_, ignored);
        monitorSocketPath_.clear();
    }
    std::lock_guard lock(workMutex_);
    // Scans still running drop out of the report, and their later endThreadWork finds nothing to
    // erase. Ids can restart at 1 because the table is emptied under the same lock.
    workingThreads_.clear();
    nextWorkId_ = 1;
}

// The stop cancels every pending wait, so the wait that follows ends once the cancelled handlers
// (and a timer or read that completed just before) have run and found nothing to do.
void VexAPI::stopServices() {
    // Setting the flag on the strand orders it against startMonitoring: a start queued later sees
    // it and returns. This must not be called from the strand itself, since it would wait for a
    // handler that cannot begin.
    asio::post(strand_, [this, work = holdWork()] {
        monitoringStopped_ = true;
        stopMonitoring();
    });
    waitForOwnWork();
}

// Writes beside the target, as in heartbeat.json.tmp, and renames, so a reader finds either the
// old report or the new one and not a half-written file. Errors are logged and go no further,
// which keeps the timer going after a failed write.
void VexAPI::writeHeartbeatFile(const std::filesystem::path& path) {
    try {
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path());
        }
        std::filesystem::path temporary = path;
        temporary += ".tmp";
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(seams_.wallNow().time_since_epoch());
        const SyncedWrite outcome = WriteFileSynced(temporary, buildStatusJson(now.count()));
        if (outcome == SyncedWrite::cannotOpen) {
            throw std::runtime_error("Failed to open heartbeat file");
        }
        std::error_code error;
        std::filesystem::rename(temporary, path, error);
        // If the rename is refused, the old target is removed and the rename tried once more; for
        // that moment a reader may find no file.
        if (error) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            std::filesystem::rename(temporary, path, error);
            if (error) {
                throw std::runtime_error(error.message());
            }
        }
    } catch (const std::exception& failure) {
        log(error, "Heartbeat update failed for {}: {}", path.string(), failure.what());
    }
}

// Writes at once and then arms the timer for one wait; onHeartbeatTimer calls back here, which
// makes the cycle. The period therefore counts from the end of a write.
void VexAPI::startHeartbeat(const std::filesystem::path& path) {
    writeHeartbeatFile(path);
    heartbeatTimer_.expires_after(seams_.heartbeatPeriod);
    heartbeatTimer_.async_wait(asio::bind_executor(
        strand_, [this, work = holdWork(), path, generation = monitoringGeneration_](
                     const boost::system::error_code& error) {
            onHeartbeatTimer(error, path, generation);
        }));
}

void VexAPI::onHeartbeatTimer(const boost::system::error_code& error, const std::filesystem::path& path,
                              uint64_t generation) {
    if (error == asio::error::operation_aborted || generation != monitoringGeneration_) {
        return;
    }
    // An error other than cancellation ends the cycle until monitoring is started again.
    if (error) {
        log(Logger::error, "Heartbeat timer failed: {}", error.message());
        return;
    }
    startHeartbeat(path);
}

// Each failure is logged and leaves monitorAcceptor_ empty, so the heartbeat can run without the
// socket.
void VexAPI::openMonitoringSocket(const std::filesystem::path& path) {
    std::error_code ignored;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    // A socket file left by an earlier run would make bind fail with "address in use".
    std::filesystem::remove(path, ignored);
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(strand_);
    boost::system::error_code error;
    acceptor->open(asio::local::stream_protocol(), error);
    if (error) {
        log(Logger::error, "Failed to create monitoring socket: {}", error.message());
        return;
    }
    // The address holds 107 bytes of path; a longer one must fail here rather than be cut.
    if (path.string().size() > 107) {
        error = asio::error::name_too_long;
    } else {
        acceptor->bind(asio::local::stream_protocol::endpoint(path.string()), error);
    }
    if (error) {
        log(Logger::error, "Failed to bind monitoring socket '{}': {}", path.string(), error.message());
        return;
    }
    acceptor->listen(8, error);
    if (error) {
        log(Logger::error, "Failed to listen on monitoring socket '{}': {}", path.string(), error.message());
        return;
    }
    // The members are set only when listening has succeeded; until then the local acceptor closes
    // itself on return.
    monitorSocketPath_ = path;
    monitorAcceptor_ = std::move(acceptor);
    armMonitoringAccept();
}

// Waits for one connection. After a stop there is no acceptor, and the chain of accepts ends here.
void VexAPI::armMonitoringAccept() {
    if (!monitorAcceptor_) {
        return;
    }
    auto socket = std::make_shared<UnixSocket>(strand_);
    monitorAcceptor_->async_accept(
        *socket,
        asio::bind_executor(strand_, [this, work = holdWork(), socket, generation = monitoringGeneration_](
                                         const boost::system::error_code& error) {
            acceptMonitoringClient(error, socket, generation);
        }));
}

void VexAPI::acceptMonitoringClient(const boost::system::error_code& error, std::shared_ptr<UnixSocket> socket,
                                    uint64_t generation) {
    // A connection accepted just before a restart belongs to the old acceptor and is dropped;
    // serving it would later arm a second accept on the new one.
    if (error == asio::error::operation_aborted || generation != monitoringGeneration_) {
        return;
    }
    if (error) {
        log(Logger::error, "Monitoring socket accept failed: {}", error.message());
        return;
    }
    serveMonitoringClient(std::move(socket), generation);
}

// The read is asynchronous with a deadline, so a silent client holds neither the heartbeat nor
// the shutdown; the next accept waits until this client is done, one client at a time.
void VexAPI::serveMonitoringClient(std::shared_ptr<UnixSocket> socket, uint64_t generation) {
    auto client = std::make_shared<MonitoringClient>(std::move(socket), strand_);
    monitorClient_ = client;
    client->deadline.expires_after(seams_.monitoringReadDeadline);
    client->deadline.async_wait(
        asio::bind_executor(strand_, [this, work = holdWork(), client,
                                      generation](const boost::system::error_code& error) {
            if (error || client->finished || generation != monitoringGeneration_) {
                return;
            }
            finishMonitoringClient(client);
        }));
    // The request must arrive in a single read of at most 256 bytes. The handler holds the client,
    // which keeps the buffer alive while the read is pending.
    client->socket->async_read_some(
        asio::buffer(client->buffer),
        asio::bind_executor(strand_, [this, work = holdWork(), client, generation](
                                         const boost::system::error_code& error, std::size_t size) {
            if (client->finished || generation != monitoringGeneration_) {
                return;
            }
            if (!error) {
                std::string_view request(client->buffer.data(), size);
                const auto first = request.find_first_not_of(" \t\r\n");
                // Blanks and line ends are trimmed: in "Status\r\n" the first kept position is 0
                // and the last 5, giving 6 characters. The comparison is case-sensitive, and other
                // requests are closed without an answer.
                request = first == std::string_view::npos
                              ? std::string_view()
                              : request.substr(first, request.find_last_not_of(" \t\r\n") - first + 1);
                if (request == "Status") {
                    const auto now =
                        std::chrono::duration_cast<std::chrono::seconds>(seams_.wallNow().time_since_epoch());
                    const std::string answer = buildStatusJson(now.count()) + "\n";
                    boost::system::error_code ignored;
                    asio::write(*client->socket, asio::buffer(answer), ignored);
                }
            }
            finishMonitoringClient(client);
        }));
}

// Closing the socket ends a pending read and the cancel ends a pending deadline, so the losing
// handler still runs but finds finished set.
void VexAPI::finishMonitoringClient(const std::shared_ptr<MonitoringClient>& client) {
    client->finished = true;
    client->deadline.cancel();
    boost::system::error_code ignored;
    client->socket->close(ignored);
    if (monitorClient_ == client) {
        monitorClient_.reset();
    }
    armMonitoringAccept();
}
