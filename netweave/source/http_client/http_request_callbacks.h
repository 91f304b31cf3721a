#pragma once

// The callbacks a request gives curl for its body, its response headers and curl's own trace.
// Each bounds itself by the sizes curl gives and answers what curl expects; none throws.

#include <curl/curl.h>

#include <cstddef>

namespace netweave {

// The request body from an oxa::IIO (`stream`, may be null).
size_t ReadRequestBody(char* buffer, size_t size, size_t count, void* stream);
// Seeks that oxa::IIO for curl's rewinds.
int SeekRequestBody(void* stream, curl_off_t offset, int origin);
// The response body into an oxa::IIO; without one the body is dropped.
size_t WriteResponseBody(char* data, size_t size, size_t count, void* stream);
// One response header line into an HttpResponseParams (`response`).
size_t CollectResponseHeader(char* line, size_t size, size_t count, void* response);
// curl's trace into an oxa::ITracer (`tracer`); the request is the handle's private pointer.
// Credentials in outgoing headers are written as "<hidden>".
int TraceCurlDebug(CURL* easy, curl_infotype kind, char* data, size_t size, void* tracer);

}  // namespace netweave
