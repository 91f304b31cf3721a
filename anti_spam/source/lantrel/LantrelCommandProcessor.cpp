/*
 * Receives command records on a loopback UDP port and passes them to a receiver. Init must succeed
 * before the thread starts, because Run uses the socket without checking it. Run gives each
 * datagram to ProcessDatagram, which appends it to pending_, and DecodeItems then takes whole
 * records off the front, so a record may span datagrams. Stop clears running_, which Run tests on
 * every turn, and closes the socket. SetConfig stands apart from this path and touches none of
 * that state.
 */
#include "lantrel/LantrelCommandProcessor.h"

#include <arpa/inet.h>

#include <exception>
#include <utility>

#include "DIdavo/VexMemory.h"
#include "DIdavo/vex_log.h"
#include "cloud_records/ClientConfig.h"
#include "lantrel/HeartBeat.h"
#include "sys_api/sys_factory.h"

namespace lantrel {

LantrelCommandProcessor::LantrelCommandProcessor(const VEXAllocator* allocator, ICommandReceiver* receiver)
    : RunnableThread(allocator), pending_(MakeText(allocator)), receiver_(receiver) {}

LantrelCommandProcessor::~LantrelCommandProcessor() {
    // The socket goes back to the factory that made it, so this comes before the factory is
    // deleted. The thread must have ended by now, since Run uses socket_ without a lock.
    if (socket_ != nullptr) {
        socket_->Close();
        factory_->DestroyUdpSocket(socket_);
    }
    vex::Delete(allocator_, std::exchange(factory_, nullptr));
}

int LantrelCommandProcessor::Init(dynamic_context_t*, IChannel* transport, IServerBasesHandler* compiler,
                                  IHeartBeat* heartbeat) {
    transport_ = transport;
    compiler_ = compiler;
    heartbeat_ = heartbeat;
    try {
        factory_ = sys_api::CreateSysFactory(allocator_);
    } catch (const VEXErrorException&) {
        factory_ = nullptr;
    }
    if (factory_ == nullptr) {
        vex_log_error("Error during sys factory creation");
        return 1;
    }
    try {
        factory_->CreateUdpSocket(socket_);
    } catch (const VEXErrorException&) {
        socket_ = nullptr;
    }
    if (socket_ == nullptr) {
        vex_log_error("Error during udp socket creation");
        return 1;
    }
    if (const int bound = socket_->Bind(port_, htonl(INADDR_LOOPBACK)); bound != 0) {
        vex_log_error("Error during binding udp socket to port %d", static_cast<int>(port_));
        return bound;
    }
    running_ = true;
    return 0;
}

int LantrelCommandProcessor::SetConfig(const uint8_t* bytes, int64_t length) {
    dwc::ClientConfigList items(allocator_);
    // A list that decodes but holds no items is rejected like one that does not decode.
    if (dwc::LantrelDataManager::SetConfig(allocator_, bytes, length, items) != 0 || items.size() == 0) {
        vex_log_warning("Incorrect input data for LantrelCommandProcessor::SetConfig");
        return 1;
    }
    return 0;
}

int LantrelCommandProcessor::Stop() {
    running_ = false;
    if (socket_ != nullptr) {
        socket_->Close();
    }
    return 0;
}

void LantrelCommandProcessor::Run() {
    uint8_t* buffer = vex::NewArray<uint8_t>(allocator_, kReceiveBufferSize);
    SignalStarted();
    if (buffer == nullptr) {
        vex_log_error("Lantrel CommandProcessor: no memory for the receive buffer");
        return;
    }
    while (running_) {
        // Rebuilt on every turn because the received length is read back from it; a size left by a
        // short datagram would otherwise limit the next one.
        sys_api::ByteBuffer received{buffer, kReceiveBufferSize};
        uint16_t sender_port = 0;
        // The second look at running_ drops a datagram that arrives while the thread is being
        // stopped.
        if (socket_->RecvFrom(receive_wait_ms_, received, nullptr, &sender_port) == 0 && running_) {
            try {
                if (ProcessDatagram(received.data, received.size) != 0) {
                    vex_log_error("Error during parsing packet");
                }
            } catch (const VEXErrorException& e) {
                // An exception skips the clearing in ProcessDatagram, so the bytes that caused it
                // are dropped here.
                pending_.clear();
                vex_log_error("Error during parsing packet");
            }
        }
        if (heartbeat_ != nullptr) {
            heartbeat_->BeatByType(kProviderBeat);
        }
    }
    VEXFree(allocator_, buffer);
}

int LantrelCommandProcessor::ProcessDatagram(const uint8_t* bytes, uint64_t length) {
    // If a 300-byte record comes as 200 and 100 bytes, the first call leaves 200 bytes waiting and
    // the second completes the record.
    pending_.append(reinterpret_cast<const char*>(bytes), length);
    const int result = DecodeItems();
    // Bytes that failed once fail for ever: keeping them would deafen the port until a restart.
    if (result != 0) {
        pending_.clear();
        return result;
    }
    // An item that never completes must not grow the buffer without end.
    if (pending_.size() > kReceiveBufferSize) {
        vex_log_error("Error during parsing UDP packet");
        pending_.clear();
        return 1;
    }
    return 0;
}

int LantrelCommandProcessor::DecodeItems() {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(pending_.data());
    const int64_t size = static_cast<int64_t>(pending_.size());
    int64_t position = 0;
    while (position < size) {
        dwc::ClientInternalItem item(allocator_);
        const dwc::CodecResult decoded = item.Decode(data + position, size - position);
        if (decoded.status == dwc::kCodecFailed) {
            vex_log_error("Error during parsing UDP packet");
            return 1;
        }
        // Neither failed nor done means that the record is cut short: its bytes stay in pending_
        // until the next datagram.
        if (decoded.status != dwc::kCodecDone) {
            break;
        }
        if (item.Selector() == dwc::ClientInternalItem::kOfflineBasesTimestamp) {
            vex_log_info("Lantrel CommandProcessor input item: OfflineBasesTimestamp");
            receiver_->RegisterOfflineTimestamp(*item.Get_OfflineBasesTimestamp());
        } else if (item.Selector() == dwc::ClientInternalItem::kConfig) {
            vex_log_info("Lantrel CommandProcessor input item: Config");
            // The receiver gets the record's raw bytes, not the decoded item. A rejection ends the
            // whole batch, but records before this one have already been delivered.
            if (receiver_->SetConfig(data + position, decoded.count) == 1) {
                return 1;
            }
        }
        // Records of other kinds are stepped over without a message.
        position += decoded.count;
    }
    if (position > 0) {
        // Erased once after the loop, because data points into pending_ and erasing earlier would
        // invalidate it. With records of 20 and 25 bytes in a 50-byte buffer, 45 bytes go and 5
        // wait.
        pending_.erase(0, static_cast<size_t>(position));
    }
    return 0;
}

}  // namespace lantrel
