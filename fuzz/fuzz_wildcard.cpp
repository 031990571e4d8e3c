// Fuzzes pak_wildcard_match. Input: one byte for the bound, then the
// pattern, a 0 byte, and the name. Every string sits in a heap block of its
// exact size, so a read past a NUL or past the bound is caught. Checks what
// must hold whatever the bytes: results are 0 or -1, a name without
// wildcards matches itself in any letter case, and '?' never matches the end
// of a name.
#include "pak/pak.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::vector<char> c_string(const uint8_t* p, size_t n) {
  std::vector<char> s(p, p + n);
  s.push_back(0);
  return s;
}

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

void check(int32_t r) {
  if (r != 0 && r != -1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t raw_bound = static_cast<int8_t>(data[0]);  // -128..127: the unbounded forms too
  const uint8_t* rest = data + 1;
  const size_t rest_len = size - 1;
  const auto* sep = static_cast<const uint8_t*>(std::memchr(rest, 0, rest_len));
  const size_t pattern_len = sep ? static_cast<size_t>(sep - rest) : rest_len;
  const uint8_t* name_bytes = sep ? sep + 1 : rest + rest_len;
  const size_t name_len = sep ? rest_len - pattern_len - 1 : 0;

  const std::vector<char> pattern = c_string(rest, pattern_len);
  const std::vector<char> name = c_string(name_bytes, name_len);
  check(pak_wildcard_match(pattern.data(), name.data(), raw_bound));

  // The name as a record field: no NUL behind it, so the bound alone must
  // stop the matcher at the field's end.
  if (name_len > 0) {
    const std::vector<char> field(name_bytes, name_bytes + name_len);
    const int32_t bound = 1 + static_cast<int32_t>(static_cast<uint8_t>(data[0]) % name_len);
    check(pak_wildcard_match(pattern.data(), field.data(), bound));
  }

  // Properties over a name without wildcards (up to its first NUL).
  const size_t len = std::strlen(name.data());
  if (std::memchr(name.data(), '*', len) || std::memchr(name.data(), '?', len)) return 0;
  std::vector<char> same(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(len));
  for (char& c : same) c = upper(c);
  same.push_back(0);
  if (pak_wildcard_match(same.data(), name.data(), raw_bound) != 0) std::abort();

  std::vector<char> longer(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(len));
  longer.push_back('?');
  longer.push_back(0);
  const int32_t r = pak_wildcard_match(longer.data(), name.data(), raw_bound);
  // Within the bound the name ends before the '?': never a match.
  const bool past_end = raw_bound <= 0 || static_cast<size_t>(raw_bound) > len;
  if (past_end && r != -1) std::abort();
  return 0;
}
