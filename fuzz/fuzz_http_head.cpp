// Feeds arbitrary bytes to the kit's reading of an HTTP answer's head: the
// input's lines (up to a blank one) are the head, the rest its body, taken
// into a small buffer as http_get takes it. Checks what the parsed head
// promises: a range that parsed is ordered and inside its total.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kit/http_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HttpAnswer a;
  http_answer_reset(&a);
  size_t body_at = in.size();
  while (!in.empty()) {
    const size_t eol = in.find('\n');
    const std::string_view line = in.substr(0, eol);
    if (line.empty() || line == "\r") {
      body_at = eol == std::string_view::npos ? size : size - in.size() + eol + 1;
      break;
    }
    http_answer_line(&a, line);
    int64_t first = 0, last = 0, total = 0;
    if (http_parse_content_range(line, &first, &last, &total)) {
      if (first >= 0 && (last < first || (total >= 0 && last >= total))) std::abort();
      if (first < 0 && total < 0) std::abort();
    }
    if (eol == std::string_view::npos) break;
    in.remove_prefix(eol + 1);
  }
  if (a.has_range && a.range_first >= 0 && a.range_last < a.range_first) std::abort();
  if (std::strlen(a.etag) >= static_cast<size_t>(HTTP_VALIDATOR_SIZE)) std::abort();

  uint8_t buf[64];
  HttpSink s;
  std::memset(&s, 0, sizeof s);
  s.dst = buf;
  s.capacity = sizeof buf;
  s.file = -1;
  s.total = -1;
  s.body_expected = -1;
  if (http_sink_head(&s, &a) == 0 && body_at < size) {
    const size_t n = size - body_at;
    (void)http_sink_body(&s, data + body_at, static_cast<int32_t>(n > 4096 ? 4096 : n));
  }
  if (s.done > s.capacity) std::abort();
  return 0;
}
