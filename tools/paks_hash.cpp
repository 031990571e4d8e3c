// paks hash: the hash by which an update package's deltas name their base,
// for a maker to tell which pack a player has. Real files only; builds on
// the delta calls through the helpers mkupdate uses (paks_package.h).
#include "pak/delta.h"
#include "tools/paks.h"
#include "tools/paks_package.h"

#include <string>
#include <vector>

int paks_hash(const PaksArgs& a) {
  std::vector<std::string> files;
  int result = paks_expand_files(a.positional, ".", &files);
  for (const std::string& file : files) {
    int32_t size = 0;
    DeltaHash hash{};
    if (std::string why = paks_source_size(file, "a delta's base is", &size); !why.empty()) {
      result = paks_error(file, why);
      continue;
    }
    if (std::string why = paks_hash_file(file, size, &hash); !why.empty()) {
      if (paks_interrupted()) return paks_stopped(file, "interrupted");
      result = paks_error(file, why);
      continue;
    }
    // As list shows a delta's base: "base N bytes (HASH)".
    char hex[2 * DELTA_HASH_SIZE + 1];
    delta_hash_hex(&hash, hex);
    (void)paks_print(file + ": " + std::to_string(size) + " bytes (" + hex + ")\n");
  }
  return result;
}
