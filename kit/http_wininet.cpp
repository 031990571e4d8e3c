// kit/http.h on Windows: WinINet with the system's proxy settings and
// certificate store. Every failure of the platform counts as a network
// failure: under Wine a time-out surfaces as a socket error, not as
// ERROR_INTERNET_TIMEOUT. A stalled read blocks until the receive time-out
// whatever another thread does, so the progress callback is called between
// pieces only; callers that must cancel a stall at once abandon the thread.
#include "kit/http_internal.h"

#include "kit/scope.h"

#include <windows.h>
#include <wininet.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr DWORD PIECE = 8192;
// The largest head taken; a longer one is a failure, not a cut.
constexpr DWORD HEAD_MAX = 16 * 1024;

void set_timeout(HINTERNET h, DWORD option, int32_t ms) {
  DWORD value = static_cast<DWORD>(ms);
  (void)InternetSetOptionA(h, option, &value, sizeof value);  // a default is no failure
}

// The final answer's head, line by line, into answer.
bool read_head(HINTERNET request, HttpAnswer* answer) {
  char text[HEAD_MAX];
  DWORD len = sizeof text;
  if (!HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS_CRLF, text, &len, nullptr)) return false;
  std::string_view rest(text, len < sizeof text ? len : sizeof text);
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    http_answer_line(answer, rest.substr(0, eol));
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 1);
  }
  return answer->status > 0;
}

void set_timeouts(HINTERNET h, const HttpRequest* req) {
  set_timeout(h, INTERNET_OPTION_CONNECT_TIMEOUT, req->connect_ms);
  set_timeout(h, INTERNET_OPTION_RECEIVE_TIMEOUT, req->receive_ms);
  set_timeout(h, INTERNET_OPTION_SEND_TIMEOUT, req->receive_ms);
}

}  // namespace

int32_t http_backend_fetch(const HttpRequest* req, HttpAnswer* answer, HttpSink* sink) {
  char host[256];
  char path[HTTP_URL_SIZE];
  URL_COMPONENTSA parts;
  std::memset(&parts, 0, sizeof parts);
  parts.dwStructSize = sizeof parts;
  parts.lpszHostName = host;
  parts.dwHostNameLength = sizeof host;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = sizeof path;
  if (!InternetCrackUrlA(req->url, 0, 0, &parts) || parts.dwHostNameLength == 0) return -1;
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  if (!secure && parts.nScheme != INTERNET_SCHEME_HTTP) return -1;
  // The path with its query: what the request line names.
  std::string_view url(req->url);
  const size_t at = url.find('/', url.find("://") + 3);
  const char* object = at == std::string_view::npos ? "/" : req->url + at;

  HINTERNET session = InternetOpenA("TorvUpd", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session) return -1;
  auto close_session = on_scope_exit([&] { (void)InternetCloseHandle(session); });
  set_timeouts(session, req);
  HINTERNET connection = InternetConnectA(session, host, parts.nPort, nullptr, nullptr,
                                          INTERNET_SERVICE_HTTP, 0, 0);
  if (!connection) return -1;
  auto close_connection = on_scope_exit([&] { (void)InternetCloseHandle(connection); });
  set_timeouts(connection, req);

  char headers[160 + HTTP_VALIDATOR_SIZE];
  int n = 0;
  if (req->range_from >= 0) {
    n = std::snprintf(headers, sizeof headers, "Range: bytes=%lld-\r\n%s%s%s",
                      static_cast<long long>(req->range_from),
                      req->if_range && req->if_range[0] ? "If-Range: " : "",
                      req->if_range ? req->if_range : "",
                      req->if_range && req->if_range[0] ? "\r\n" : "");
  } else if (req->no_cache) {
    n = std::snprintf(headers, sizeof headers, "Cache-Control: no-cache\r\nPragma: no-cache\r\n");
  } else {
    headers[0] = '\0';
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof headers) return -1;

  // Straight from the origin and into no cache of the system's.
  const DWORD flags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE |
                      INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_NO_COOKIES |
                      INTERNET_FLAG_NO_UI | INTERNET_FLAG_NO_AUTH;
  static const char* const ACCEPT[] = {"*/*", nullptr};
  HINTERNET request = HttpOpenRequestA(connection, "GET", object, nullptr, nullptr,
                                       const_cast<const char**>(ACCEPT),
                                       flags | (secure ? INTERNET_FLAG_SECURE : 0), 0);
  if (!request) return -1;
  auto close_request = on_scope_exit([&] { (void)InternetCloseHandle(request); });
  // Time-outs set on the request itself: Wine does not pass the session's on.
  set_timeouts(request, req);
  if (!HttpSendRequestA(request, n > 0 ? headers : nullptr, n > 0 ? static_cast<DWORD>(n) : 0,
                        nullptr, 0)) {
    return -1;
  }
  if (!read_head(request, answer)) return -1;
  if (http_sink_head(sink, answer) != 0) return -1;

  uint8_t piece[PIECE];
  for (;;) {
    // A read waits to fill its buffer and loses what came when a stall ends
    // it; asking first what is there keeps every byte that arrived.
    DWORD ready = 0;
    if (!InternetQueryDataAvailable(request, &ready, 0, 0)) return -1;
    if (ready == 0) return 0;
    DWORD got = 0;
    if (!InternetReadFile(request, piece, ready < PIECE ? ready : PIECE, &got)) return -1;
    // A connection closed early also ends here: http.cpp checks the length.
    if (got == 0) return 0;
    if (http_sink_body(sink, piece, static_cast<int32_t>(got)) != 0) return -1;
  }
}
