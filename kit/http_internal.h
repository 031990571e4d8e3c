// Shared by kit/http.cpp and the HTTP backends (http_curl.cpp,
// http_wininet.cpp); not for other modules. The portable side reads the
// answer's head and decides what its body means (kept, appended, refused);
// a backend only moves bytes through the platform's HTTP calls.
#pragma once

#include "kit/http.h"
#include "kit/sys.h"

#include <cstdint>
#include <string_view>

// What one answer's head said. Lines are fed in order; a status line starts
// a new answer, so after redirects the last head is what remains.
struct HttpAnswer {
  int32_t status;          // -1 until a status line came
  int64_t content_length;  // -1 when not given or not a number
  bool has_range;          // a Content-Range that parsed
  int64_t range_first;     // -1 for "bytes */TOTAL"
  int64_t range_last;
  int64_t range_total;     // -1 for "bytes FIRST-LAST/*"
  char etag[HTTP_VALIDATOR_SIZE];           // a strong ETag, empty otherwise
  char last_modified[HTTP_VALIDATOR_SIZE];  // empty when none or too long
};

void http_answer_reset(HttpAnswer* a);
// One line of a head, with or without its CR LF. Lines that are not a status
// line or a header this module reads change nothing; an over-long value is
// dropped, never cut.
void http_answer_line(HttpAnswer* a, std::string_view line);
// "bytes FIRST-LAST/TOTAL", "bytes FIRST-LAST/*" or "bytes */TOTAL" (RFC 9110
// section 14.4). false for anything else, or numbers beyond 2^62.
bool http_parse_content_range(std::string_view value, int64_t* first, int64_t* last,
                              int64_t* total);

// One request as the backend makes it.
struct HttpRequest {
  const char* url;         // checked by http_check_url
  bool no_cache;           // ask every cache on the way to go to the origin
  int64_t range_from;      // -1: the whole file; else "Range: bytes=N-"
  const char* if_range;    // with range_from: the validator it is conditioned on
  int32_t connect_ms;
  int32_t receive_ms;
};

// Where an answer's body goes and what it must come to. Filled by
// http_get/http_download; the backend hands it the final head, the body in
// pieces and idle ticks, then http.cpp ends it.
struct HttpSink {
  HttpProgress progress;
  void* context;
  uint8_t* dst;       // http_get: the caller's buffer
  int32_t capacity;
  FileHandle file;    // http_download: the part file, open for writing
  int64_t have;       // bytes the part held when the request was made
  int64_t max_size;
  bool head_seen;
  bool whole;         // a 416 for a part that already holds the file
  bool restart;       // a 416 that says the part is longer than the file
  int32_t failure;    // the HTTP_ result that stopped the body, or 0
  int64_t offset;     // where this body starts in the whole file
  int64_t done;       // bytes of the whole file held
  int64_t total;      // the whole file's size, -1 while unknown
  int64_t body_expected;  // -1 while unknown
};

// The backend's calls into the sink: 0 goes on; anything else stops the
// transfer (sink->failure or sink->whole says why).
int32_t http_sink_head(HttpSink* s, const HttpAnswer* a);
int32_t http_sink_body(HttpSink* s, const uint8_t* data, int32_t len);
// No byte moved for a while: lets the progress callback cancel a stall.
int32_t http_sink_tick(HttpSink* s);

// 0, or HTTP_BAD_URL for a URL that is not http:// or https://, is longer
// than HTTP_URL_SIZE with its NUL, or holds a space or a control byte.
int32_t http_check_url(const char* url);

// The backend: makes one request, feeding answer lines to *answer, the final
// head to http_sink_head (exactly once when a head arrived, before any body)
// and the body to http_sink_body. 0 when the transfer ended as the
// connection said it should; -1 on any network failure or when the sink
// stopped it.
int32_t http_backend_fetch(const HttpRequest* req, HttpAnswer* answer, HttpSink* sink);
