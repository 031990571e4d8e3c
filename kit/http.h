// HTTP(S) fetches through the platform: WinINet on Windows (the system's
// proxy settings and certificate store), libcurl natively (the environment's
// proxy variables, the system's CA bundle). No protocol code of our own.
// Owns no process-wide state but the time-outs; each call opens and closes
// its own connection. Builds on the file primitives (kit/sys.h).
#pragma once

#include <cstdint>

// ---- results -----------------------------------------------------------------

constexpr int32_t HTTP_OK = 0;
constexpr int32_t HTTP_NETWORK = -1;    // no connection, a time-out, a cut body,
                                        // a 5xx or any answer that is not the file
constexpr int32_t HTTP_NOT_FOUND = -2;  // the server answered 404 or 410
constexpr int32_t HTTP_CANCELLED = -3;  // the progress callback asked to stop
constexpr int32_t HTTP_TOO_LARGE = -4;  // more bytes than the caller allowed
constexpr int32_t HTTP_LOCAL = -5;      // the local file could not be written
constexpr int32_t HTTP_BAD_URL = -6;    // not an http:// or https:// URL that fits

// The longest URL a call takes, with the NUL.
constexpr int32_t HTTP_URL_SIZE = 1024;
// Room for a server's validator (an ETag or a Last-Modified date), NUL included.
constexpr int32_t HTTP_VALIDATOR_SIZE = 256;

// Called between pieces of a body (at most a few KiB apart, and at least once
// a second while a connection stalls where the platform allows): the bytes of
// the whole file held so far and its whole size (-1 while unknown). 0 goes
// on; anything else ends the call with HTTP_CANCELLED.
using HttpProgress = int32_t (*)(void* context, int64_t done, int64_t total);

// ---- settings ------------------------------------------------------------------

// The connect and receive time-outs of later calls, in milliseconds (each at
// least 1). A stalled body ends as HTTP_NETWORK once no byte came for the
// receive time-out. Defaults: 15 000 and 30 000.
void http_set_timeouts(int32_t connect_ms, int32_t receive_ms);

// ---- calls -----------------------------------------------------------------------

// Fetches url whole into dst, bypassing caches on the way (Cache-Control:
// no-cache, Pragma: no-cache). Follows redirects. HTTP_OK with *size set
// only when the body arrived whole (its Content-Length, when given, met);
// HTTP_TOO_LARGE when it holds more than capacity bytes. dst's contents are
// unspecified after a failure.
[[nodiscard]] int32_t http_get(const char* url, uint8_t* dst, int32_t capacity, int32_t* size,
                               HttpProgress progress, void* context);

// Downloads url into the real file part_path, resuming what an earlier call
// left there. validator holds the validator that the earlier call received
// (empty for none); when part_path holds bytes and validator is not empty,
// asks for the rest with a Range request conditioned on it (If-Range): a 206
// answer appends, a 200 (the file changed, or the server ignores ranges)
// starts again from zero, and a 416 for a part that already holds the whole
// file is taken as complete. On return validator holds the validator of the
// file's bytes that this call received (a 200 or 206 answer; empty when it
// sent none), whatever the result, so a later call can resume; an answer
// without the file's bytes (a 416, 404 or 503) or no answer at all leaves it
// as it was. HTTP_OK with *size (may be null) set only when part_path holds
// exactly the whole body, checked against Content-Length or Content-Range;
// a body cut short is HTTP_NETWORK with the bytes that came kept in
// part_path, flushed. max_size bounds the whole file: a larger one is
// HTTP_TOO_LARGE and part_path is deleted. Never renames part_path.
[[nodiscard]] int32_t http_download(const char* url, const char* part_path, char* validator,
                                    int32_t validator_capacity, int64_t max_size, int64_t* size,
                                    HttpProgress progress, void* context);

// A URL that names something beside base (a feed's URL): base up to and
// including its last '/' in the path, then name (a plain file name, no '/',
// '\', '?', '#' or "..", checked here). 0; -1 (dst untouched) for a name that
// is not plain or a result that does not fit capacity.
int32_t http_sibling_url(const char* base, const char* name, char* dst, int32_t capacity);
