// Arbitrary bytes as an update feed, read as the updater reads a verified
// one. What a sound feed gives must agree between the calls, and a release
// appended to it with the writer must read back as the new newest.
#include "app/upd_feed.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const int32_t len = static_cast<int32_t>(size);
  UpdFeedRelease newest{};
  const int32_t has = upd_feed_newest(text, len, &newest);
  const int32_t count = upd_feed_releases(text, len, nullptr, 0);
  DeltaHash base{};
  if (size >= sizeof base.bytes) std::memcpy(base.bytes, data, sizeof base.bytes);
  UpdFeedFile delta{};
  const int32_t found = upd_feed_delta_for(text, len, &base, &delta);
  if (has == -1) {
    if (count != -1 || found != -1) std::abort();
    return 0;
  }
  if ((has == 1) != (count > 0) || found == -1 || (has == 0 && found != 0)) std::abort();
  if (found == 1 && (!upd_feed_name_ok(delta.name) || delta.size < 1)) std::abort();
  if (has == 0) return 0;
  std::vector<UpdFeedRelease> all(static_cast<size_t>(count));
  if (upd_feed_releases(text, len, all.data(), count) != count ||
      std::memcmp(&all.back(), &newest, sizeof newest) != 0)
    std::abort();
  std::vector<char> out(size + 4096);
  const int32_t n = upd_feed_append(text, len, &newest, nullptr, 0, out.data(),
                                    static_cast<int32_t>(out.size()));
  if (n <= len) std::abort();
  UpdFeedRelease again{};
  if (upd_feed_newest(out.data(), n, &again) != 1 ||
      std::memcmp(&again, &newest, sizeof again) != 0 ||
      upd_feed_releases(out.data(), n, nullptr, 0) != count + 1)
    std::abort();
  return 0;
}
