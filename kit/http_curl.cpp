// kit/http.h natively: one libcurl easy handle per request. libcurl takes the
// proxy from the environment and the CA bundle from the system. The
// receive time-out is kept here in milliseconds (libcurl's low-speed limit
// counts whole seconds), and the same callback lets a Cancel stop a stall.
#include "kit/http_internal.h"

#include "kit/scope.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace {

using Clock = std::chrono::steady_clock;

struct Transfer {
  HttpAnswer* answer;
  HttpSink* sink;
  bool head_given;
  bool stopped;        // the sink or the time-out ended it
  int32_t receive_ms;
  int64_t bytes_seen;  // every byte of every answer, heads included
  Clock::time_point last_byte;
};

void note_bytes(Transfer* t, size_t n) {
  t->bytes_seen += static_cast<int64_t>(n);
  t->last_byte = Clock::now();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  note_bytes(t, n);
  http_answer_line(t->answer, std::string_view(data, n));
  return n;
}

// The body of the last answer only: libcurl keeps redirect bodies to itself.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  note_bytes(t, n);
  if (!t->head_given) {
    t->head_given = true;
    if (http_sink_head(t->sink, t->answer) != 0) {
      t->stopped = true;
      return 0;
    }
  }
  // libcurl hands at most CURLOPT_BUFFERSIZE bytes at once, well below 2^31.
  if (http_sink_body(t->sink, reinterpret_cast<const uint8_t*>(data), static_cast<int32_t>(n)) != 0) {
    t->stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t->last_byte).count();
  if (idle >= t->receive_ms) {
    t->stopped = true;
    return 1;
  }
  if (idle > 0 && http_sink_tick(t->sink) != 0) {
    t->stopped = true;
    return 1;
  }
  return 0;
}

bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

}  // namespace

int32_t http_backend_fetch(const HttpRequest* req, HttpAnswer* answer, HttpSink* sink) {
  if (!curl_ready()) return -1;
  CURL* curl = curl_easy_init();
  if (!curl) return -1;
  auto free_curl = on_scope_exit([&] { curl_easy_cleanup(curl); });
  curl_slist* headers = nullptr;
  auto free_headers = on_scope_exit([&] { curl_slist_free_all(headers); });

  auto add_header = [&](const char* line) {
    curl_slist* next = curl_slist_append(headers, line);
    if (!next) return false;
    headers = next;
    return true;
  };
  if (req->no_cache && (!add_header("Cache-Control: no-cache") || !add_header("Pragma: no-cache"))) {
    return -1;
  }
  if (req->range_from >= 0) {
    char line[64 + HTTP_VALIDATOR_SIZE];
    std::snprintf(line, sizeof line, "Range: bytes=%lld-", static_cast<long long>(req->range_from));
    if (!add_header(line)) return -1;
    if (req->if_range && req->if_range[0]) {
      const int n = std::snprintf(line, sizeof line, "If-Range: %s", req->if_range);
      if (n < 0 || static_cast<size_t>(n) >= sizeof line || !add_header(line)) return -1;
    }
  }

  Transfer t{};
  t.answer = answer;
  t.sink = sink;
  t.receive_ms = req->receive_ms;
  t.last_byte = Clock::now();
  const long receive_s = (req->receive_ms + 999) / 1000;
  bool set_ok =
      curl_easy_setopt(curl, CURLOPT_URL, req->url) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req->connect_ms)) == CURLE_OK &&
      // A backstop only: the progress callback ends a stall on the millisecond.
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, receive_s + 1) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 8192L) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
      curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set_ok) return -1;

  const CURLcode rc = curl_easy_perform(curl);
  // A head without a body (a 416, an empty file, a cut before the body)
  // still reaches the sink: a 200 must empty the part before its validator
  // is kept.
  if (!t.head_given && answer->status > 0 && !t.stopped) {
    t.head_given = true;
    if (http_sink_head(sink, answer) != 0) return -1;
  }
  return rc == CURLE_OK ? 0 : -1;
}
