/*
 * Gives curl the callbacks for one transfer: body bytes from and to the streams, response headers
 * into the response record and debug output into the trace. curl passes each one the pointer
 * registered with it, and they keep no state of their own between calls. The return value steers
 * the transfer: an abort code from the read or a short count from the write ends it. A null stream
 * or tracer is allowed and means an empty body, a discarded one or no trace.
 */
#include "http_request_callbacks.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http_trace.h"
#include "netweave/http_client_records.h"
#include "oxa/system/file_io.h"

namespace netweave {

namespace {

// The streams' Read and Write take a 32-bit count, so a larger buffer goes in pieces and the casts
// to uint32_t lose nothing.
constexpr size_t kMaxPiece = UINT32_MAX;
constexpr size_t kStatusLineMinimum = 9;

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        // The casts matter: tolower is undefined for a negative char, which bytes above 127 can
        // be.
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    }
    return true;
}

// Outgoing header lines that carry credentials (Basic's base64 of user and password, NTLM tokens).
bool CarriesCredentials(std::string_view line) {
    return StartsWithNoCase(line, "Authorization:") || StartsWithNoCase(line, "Proxy-Authorization:");
}

// Walks the block line by line, as curl delivers many outgoing headers at once. "Authorization:
// Basic abc" becomes "Authorization: <hidden>", with the line's own ending kept; other lines pass
// unchanged.
std::string MaskCredentials(std::string_view block) {
    std::string masked;
    masked.reserve(block.size());
    while (!block.empty()) {
        const size_t end = block.find('\n');
        const std::string_view line = block.substr(0, end == std::string_view::npos ? block.size() : end + 1);
        if (CarriesCredentials(line)) {
            masked.append(line.substr(0, line.find(':')));
            masked.append(": <hidden>");
            if (line.back() == '\n') masked.append(line.size() >= 2 && line[line.size() - 2] == '\r' ? "\r\n" : "\n");
        } else {
            masked.append(line);
        }
        block.remove_prefix(line.size());
    }
    return masked;
}

}  // namespace

// Fills the buffer as far as the stream allows, since a short read need not be the end. Returning
// 0 tells curl the body is over; a failing read aborts the transfer even if some bytes had
// arrived.
size_t ReadRequestBody(char* buffer, size_t size, size_t count, void* stream) {
    if (!stream) return 0;
    auto* io = static_cast<oxa::IIO*>(stream);
    const size_t total = size * count;
    size_t done = 0;
    while (done < total) {
        int32_t read = 0;
        const uint32_t piece = static_cast<uint32_t>(std::min(total - done, kMaxPiece));
        if (io->Read(buffer + done, piece, &read) < 0) return CURL_READFUNC_ABORT;
        if (read <= 0) break;
        done += static_cast<size_t>(read);
    }
    return done;
}

// CANTSEEK lets curl look for another way to rewind, while FAIL ends the transfer.
int SeekRequestBody(void* stream, curl_off_t offset, int origin) {
    if (!stream) return CURL_SEEKFUNC_CANTSEEK;
    auto* io = static_cast<oxa::IIO*>(stream);
    return io->Seek(origin, static_cast<uint64_t>(offset), nullptr) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

size_t WriteResponseBody(char* data, size_t size, size_t count, void* stream) {
    const size_t total = size * count;
    // Claims every byte, so that curl goes on and the body is dropped.
    if (!stream) return total;
    auto* io = static_cast<oxa::IIO*>(stream);
    size_t done = 0;
    while (done < total) {
        int32_t written = 0;
        const uint32_t piece = static_cast<uint32_t>(std::min(total - done, kMaxPiece));
        // A write that takes nothing would be asked again for ever.
        if (io->Write(data + done, piece, &written) < 0 || written <= 0) break;
        done += static_cast<size_t>(written);
    }
    // A count below `total` makes curl fail the transfer with a write error.
    return done;
}

// Called once for each header line: "Content-Type: text/html" is stored as name "Content-Type" and
// value "text/html", without leading spaces or the line ending. Repeated names stay as separate
// items. The blank line closing the headers matches neither branch.
size_t CollectResponseHeader(char* line, size_t size, size_t count, void* response) {
    const size_t total = size * count;
    auto* params = static_cast<HttpResponseParams*>(response);
    const std::string_view text(line, total);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = text.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        HttpHeaderItem item;
        item.Name = oxa::string_t(text.data(), colon);
        item.Value = oxa::string_t(value.data(), value.size());
        params->HeaderFields.push_back(std::move(item));
    } else if (total >= kStatusLineMinimum && text.starts_with("HTTP/1.")) {
        // Only the last response's headers stay: those of redirects and proxy answers go.
        params->HeaderFields.clear();
    }
    return total;
}

int TraceCurlDebug(CURL* easy, curl_infotype kind, char* data, size_t size, void* tracer) {
    if (!tracer) return 0;
    auto* sink = static_cast<oxa::ITracer*>(tracer);
    void* request = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &request);
    const http_trace::Id id{request};
    if (kind == CURLINFO_TEXT || kind == CURLINFO_HEADER_IN || kind == CURLINFO_HEADER_OUT) {
        std::string_view text(data, size);
        if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
        if (kind == CURLINFO_HEADER_OUT) {
            const std::string masked = MaskCredentials(text);
            http_trace::Line(sink, 800, "httpcli\tReq ", id, " CURL: ", http_trace::Text{masked.data(), masked.size()});
        } else {
            http_trace::Line(sink, 800, "httpcli\tReq ", id, " CURL: ", http_trace::Text{text.data(), text.size()});
        }
        return 0;
    }
    // Other kinds, body and TLS data, are binary, so each byte becomes two hex digits: 0x2f gives
    // "2f".
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        hex.push_back(kDigits[static_cast<unsigned char>(data[i]) >> 4]);
        hex.push_back(kDigits[static_cast<unsigned char>(data[i]) & 15]);
    }
    http_trace::Line(sink, 900, "httpcli\tReq ", id, " CURL: ", http_trace::Text{hex.data(), hex.size()});
    return 0;
}

}  // namespace netweave
