// Not for other modules: the configuration state that cfg_parse.cpp (passes,
// table growth) and cfg_store.cpp (loading, queries) share. The one instance
// lives in cfg_store.cpp.
#pragma once

#include <cstdint>

#include "cfg/cfg.h"

// A growable text with its used length in bytes.
struct CfgText {
  char* data;
  int32_t used;
};

// A growable record table; capacity, used size and last link in bytes.
struct CfgTable {
  uint8_t* data;
  int32_t capacity;
  int32_t used;
  int32_t last;  // last section (entries) or last define; read only when used != 0
};

struct CfgState {
  CfgText text;      // every loaded file, each followed by CR LF
  CfgText include;   // every included file, each followed by CR LF
  CfgTable entries;  // CfgEntry records over text
  CfgTable defines;  // CfgDefine records over include
  bool no_includes;  // set while text from memory is scanned: its directives read no file
};

CfgState& cfg_state();

// Releases a table's storage; capacity and used size become 0.
void cfg_release_table(CfgTable& table);
