// The portable half of kit/http.h: reading an answer's head, deciding what a
// body means for the caller's buffer or part file, and resuming. The
// requests themselves go through the backend (http_curl.cpp or
// http_wininet.cpp). Contracts in http.h and http_internal.h.
#include "kit/http_internal.h"

#include "kit/scope.h"
#include "kit/sys.h"

#include <atomic>
#include <cstring>
#include <string_view>

namespace {

// Set by the caller's thread, read by the worker that downloads.
std::atomic<int32_t> g_connect_ms{15000};
std::atomic<int32_t> g_receive_ms{30000};

constexpr int64_t NUMBER_MAX = int64_t{1} << 62;

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool starts_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_ci(s.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Digits only, at least one, at most 2^62.
bool parse_number(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Checked before the step, so the product never overflows.
    if (v > (NUMBER_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// A validator is later sent back in a header line: printable bytes only.
void keep_value(char* dst, std::string_view value) {
  dst[0] = '\0';
  if (value.empty() || value.size() >= static_cast<size_t>(HTTP_VALIDATOR_SIZE)) return;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return;
  }
  std::memcpy(dst, value.data(), value.size());
  dst[value.size()] = '\0';
}

bool printable_token(const char* s) {
  for (; *s; ++s) {
    const auto u = static_cast<unsigned char>(*s);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

void copy_validator(const HttpAnswer& a, char* dst, int32_t capacity) {
  const char* v = a.etag[0] ? a.etag : a.last_modified;
  const size_t n = std::strlen(v);
  // A validator that does not fit is not kept at all: a cut one would not match.
  if (n >= static_cast<size_t>(capacity)) {
    dst[0] = '\0';
  } else {
    std::memcpy(dst, v, n + 1);
  }
}

int32_t report(HttpSink* s) {
  if (!s->progress) return 0;
  if (s->progress(s->context, s->done, s->total) != 0) {
    s->failure = HTTP_CANCELLED;
    return -1;
  }
  return 0;
}

int32_t fail(HttpSink* s, int32_t code) {
  s->failure = code;
  return -1;
}

// The end of one request: what the sink holds against what the head promised.
int32_t sink_end(HttpSink* s, int32_t transport) {
  if (s->failure != 0) return s->failure;
  if (s->whole) return HTTP_OK;
  if (!s->head_seen || transport != 0) return HTTP_NETWORK;
  if (s->body_expected >= 0 && s->done - s->offset != s->body_expected) return HTTP_NETWORK;
  if (s->total >= 0 && s->done != s->total) return HTTP_NETWORK;
  return HTTP_OK;
}

void sink_init(HttpSink* s, HttpProgress progress, void* context) {
  std::memset(s, 0, sizeof *s);
  s->progress = progress;
  s->context = context;
  s->file = -1;
  s->total = -1;
  s->body_expected = -1;
}

HttpRequest request_for(const char* url) {
  HttpRequest r{};
  r.url = url;
  r.range_from = -1;
  r.if_range = "";
  r.connect_ms = g_connect_ms;
  r.receive_ms = g_receive_ms;
  return r;
}

}  // namespace

// ---- shared with the backends ------------------------------------------------

void http_answer_reset(HttpAnswer* a) {
  a->status = -1;
  a->content_length = -1;
  a->has_range = false;
  a->range_first = -1;
  a->range_last = -1;
  a->range_total = -1;
  a->etag[0] = '\0';
  a->last_modified[0] = '\0';
}

void http_answer_line(HttpAnswer* a, std::string_view line) {
  line = trim(line);
  if (starts_ci(line, "HTTP/")) {
    // "HTTP/1.1 206 Partial Content": a new head begins.
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return;
    std::string_view code = line.substr(sp + 1, 3);
    int64_t status = 0;
    if (code.size() != 3 || !parse_number(code, &status)) return;
    http_answer_reset(a);
    a->status = static_cast<int32_t>(status);
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = trim(line.substr(0, colon));
  const std::string_view value = trim(line.substr(colon + 1));
  if (same_ci(name, "Content-Length")) {
    int64_t n = 0;
    a->content_length = parse_number(value, &n) ? n : -1;
  } else if (same_ci(name, "Content-Range")) {
    a->has_range = http_parse_content_range(value, &a->range_first, &a->range_last, &a->range_total);
  } else if (same_ci(name, "ETag")) {
    // A weak ETag never matches in If-Range; it is as good as none.
    if (starts_ci(value, "W/")) {
      a->etag[0] = '\0';
    } else {
      keep_value(a->etag, value);
    }
  } else if (same_ci(name, "Last-Modified")) {
    keep_value(a->last_modified, value);
  }
}

bool http_parse_content_range(std::string_view value, int64_t* first, int64_t* last,
                              int64_t* total) {
  value = trim(value);
  if (!starts_ci(value, "bytes ")) return false;
  value.remove_prefix(6);
  value = trim(value);
  const size_t slash = value.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view span = value.substr(0, slash);
  const std::string_view whole = value.substr(slash + 1);
  int64_t f = -1, l = -1, t = -1;
  if (whole != "*" && !parse_number(whole, &t)) return false;
  if (span == "*") {
    if (t < 0) return false;  // "bytes */*" says nothing
  } else {
    const size_t dash = span.find('-');
    if (dash == std::string_view::npos) return false;
    if (!parse_number(span.substr(0, dash), &f) || !parse_number(span.substr(dash + 1), &l)) {
      return false;
    }
    if (l < f || (t >= 0 && l >= t)) return false;
  }
  *first = f;
  *last = l;
  *total = t;
  return true;
}

int32_t http_check_url(const char* url) {
  if (!url) return HTTP_BAD_URL;
  const size_t n = std::strlen(url);
  if (n >= static_cast<size_t>(HTTP_URL_SIZE)) return HTTP_BAD_URL;
  const std::string_view u(url, n);
  size_t rest = 0;
  if (starts_ci(u, "http://")) {
    rest = 7;
  } else if (starts_ci(u, "https://")) {
    rest = 8;
  } else {
    return HTTP_BAD_URL;
  }
  if (n == rest || u[rest] == '/') return HTTP_BAD_URL;  // no host
  for (char c : u) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return HTTP_BAD_URL;
  }
  return 0;
}

int32_t http_sink_head(HttpSink* s, const HttpAnswer* a) {
  s->head_seen = true;
  if (a->status == 404 || a->status == 410) return fail(s, HTTP_NOT_FOUND);
  if (s->dst) {
    if (a->status != 200) return fail(s, HTTP_NETWORK);
    s->body_expected = a->content_length;
    s->total = a->content_length;
    if (s->total > s->capacity) return fail(s, HTTP_TOO_LARGE);
    return report(s);
  }
  // The part file can be at most what the file primitives address.
  const int64_t limit = s->max_size < INT32_MAX ? s->max_size : INT32_MAX;
  if (a->status == 416 && s->have > 0) {
    if (!a->has_range || a->range_total == s->have) {
      // Already whole: the caller checks the bytes against what it expects.
      s->whole = true;
      s->done = s->total = s->have;
      return -1;
    }
    s->restart = true;
    return fail(s, HTTP_NETWORK);
  }
  if (a->status == 206 && s->have > 0) {
    if (!a->has_range || a->range_first != s->have) return fail(s, HTTP_NETWORK);
    s->body_expected = a->range_last - a->range_first + 1;
    if (a->content_length >= 0 && a->content_length != s->body_expected) return fail(s, HTTP_NETWORK);
    s->offset = s->done = s->have;
    s->total = a->range_total;
    if (s->total > limit || a->range_last >= limit) return fail(s, HTTP_TOO_LARGE);
    if (sys_seek(s->file, static_cast<int32_t>(s->have), 0) != s->have) return fail(s, HTTP_LOCAL);
    return report(s);
  }
  if (a->status != 200) return fail(s, HTTP_NETWORK);
  // The whole file again (it changed, or ranges are not served): from zero.
  s->offset = s->done = 0;
  s->body_expected = s->total = a->content_length;
  if (s->total > limit) return fail(s, HTTP_TOO_LARGE);
  if (sys_truncate(s->file, 0) != 0 || sys_seek(s->file, 0, 0) != 0) return fail(s, HTTP_LOCAL);
  return report(s);
}

int32_t http_sink_body(HttpSink* s, const uint8_t* data, int32_t len) {
  if (len <= 0) return 0;
  if (s->dst) {
    if (s->done + len > s->capacity) return fail(s, HTTP_TOO_LARGE);
    std::memcpy(s->dst + s->done, data, static_cast<size_t>(len));
  } else {
    const int64_t limit = s->max_size < INT32_MAX ? s->max_size : INT32_MAX;
    if (s->done + len > limit) return fail(s, HTTP_TOO_LARGE);
    const int32_t wrote = sys_write(s->file, data, len);
    if (wrote > 0) s->done += wrote;
    if (wrote != len) return fail(s, HTTP_LOCAL);
  }
  if (s->dst) s->done += len;
  return report(s);
}

int32_t http_sink_tick(HttpSink* s) { return report(s); }

// ---- settings ------------------------------------------------------------------

void http_set_timeouts(int32_t connect_ms, int32_t receive_ms) {
  g_connect_ms = connect_ms < 1 ? 1 : connect_ms;
  g_receive_ms = receive_ms < 1 ? 1 : receive_ms;
}

// ---- calls -----------------------------------------------------------------------

int32_t http_get(const char* url, uint8_t* dst, int32_t capacity, int32_t* size,
                 HttpProgress progress, void* context) {
  if (http_check_url(url) != 0) return HTTP_BAD_URL;
  HttpRequest req = request_for(url);
  req.no_cache = true;
  HttpSink sink;
  sink_init(&sink, progress, context);
  // A zero-sized buffer still needs a non-null address to mark the mode.
  static uint8_t no_room;
  sink.dst = (dst && capacity > 0) ? dst : &no_room;
  sink.capacity = (dst && capacity > 0) ? capacity : 0;
  HttpAnswer answer;
  http_answer_reset(&answer);
  const int32_t transport = http_backend_fetch(&req, &answer, &sink);
  const int32_t r = sink_end(&sink, transport);
  if (r == HTTP_OK && size) *size = static_cast<int32_t>(sink.done);
  return r;
}

int32_t http_download(const char* url, const char* part_path, char* validator,
                      int32_t validator_capacity, int64_t max_size, int64_t* size,
                      HttpProgress progress, void* context) {
  if (http_check_url(url) != 0) return HTTP_BAD_URL;
  if (!validator || validator_capacity < 1) return HTTP_BAD_URL;
  FileHandle file = sys_open(part_path, SYS_READWRITE);
  if (file < 0) file = sys_create(part_path, 0);
  if (file < 0) return HTTP_LOCAL;
  auto close_file = on_scope_exit([&] { (void)sys_close(file); });
  const int32_t held = sys_size(file);
  if (held < 0) return HTTP_LOCAL;

  // A validator we could not send back safely is no validator.
  if (!std::memchr(validator, '\0', static_cast<size_t>(validator_capacity)) ||
      !printable_token(validator)) {
    validator[0] = '\0';
  }
  int32_t r = HTTP_NETWORK;
  // A second round only after a 416 that says the part outgrew the file.
  for (int round = 0; round < 2; ++round) {
    HttpRequest req = request_for(url);
    HttpSink sink;
    sink_init(&sink, progress, context);
    sink.file = file;
    sink.max_size = max_size;
    const int32_t have = round == 0 ? held : 0;
    if (have > 0 && validator[0] != '\0') {
      req.range_from = have;
      req.if_range = validator;
      sink.have = have;
    }
    HttpAnswer answer;
    http_answer_reset(&answer);
    const int32_t transport = http_backend_fetch(&req, &answer, &sink);
    // Only an answer with the file's bytes says what the file is now; a 503,
    // a 404 or no answer at all leaves the old validator for the next run.
    if (answer.status == 200 || answer.status == 206) {
      copy_validator(answer, validator, validator_capacity);
    }
    r = sink_end(&sink, transport);
    if (r == HTTP_OK && size) *size = sink.done;
    if (!sink.restart) break;
    if (sys_truncate(file, 0) != 0) {
      r = HTTP_LOCAL;
      break;
    }
  }
  (void)sys_flush(file);
  if (r == HTTP_TOO_LARGE) {
    (void)sys_close(file);
    close_file.release();
    (void)sys_delete(part_path);
  }
  return r;
}

int32_t http_sibling_url(const char* base, const char* name, char* dst, int32_t capacity) {
  if (!base || !name || !dst || capacity < 1) return -1;
  const std::string_view n(name);
  if (n.empty() || n == "." || n.find("..") != std::string_view::npos) return -1;
  for (char c : n) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '?' || c == '#' || b <= 0x20 || b == 0x7F) return -1;
  }
  std::string_view b(base);
  // The path ends where a query or a fragment begins.
  const size_t end = b.find_first_of("?#");
  if (end != std::string_view::npos) b = b.substr(0, end);
  const size_t scheme = b.find("://");
  if (scheme == std::string_view::npos) return -1;
  const size_t path = b.find('/', scheme + 3);
  size_t keep = 0;
  if (path == std::string_view::npos) {
    keep = b.size();  // "http://host": the name goes at the root
  } else {
    keep = b.rfind('/') + 1;
  }
  const bool need_slash = path == std::string_view::npos;
  const size_t len = keep + (need_slash ? 1 : 0) + n.size();
  if (len >= static_cast<size_t>(capacity)) return -1;
  std::memcpy(dst, b.data(), keep);
  size_t at = keep;
  if (need_slash) dst[at++] = '/';
  std::memcpy(dst + at, n.data(), n.size());
  dst[len] = '\0';
  return 0;
}
