// paks: what mkupdate (paks_update.cpp) takes from package inspection
// (paks_package.cpp): the checks of a package's inputs that verify makes
// too, and the progress line of the delta calls. Not for the rest of the tool.
#pragma once

#include "app/upd.h"
#include "pak/delta.h"
#include "tools/paks.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// Every offset and size of the package format is a signed 32-bit number.
constexpr int64_t PAKS_SIZE_LIMIT = INT32_MAX;

// The size of the real file path that goes into a package whole, into
// *size. Empty; or why not, to follow the path: missing, a folder, empty,
// unreadable or larger than PAKS_SIZE_LIMIT (too_large then words the
// limit: "a packed blob holds").
std::string paks_source_size(const std::string& path, const char* too_large, int32_t* size);

// The context of paks_delta_progress: the progress line, the bytes it has
// been advanced by so far (0 at the start) and the phase for
// paks_phase_seam.
struct PaksDeltaLine {
  PaksProgress* line;
  int64_t done;
  const char* phase;
};
// A DeltaProgress that advances the line of its PaksDeltaLine context; asks
// the delta call to stop once a signal has arrived (paks_interrupted).
int32_t paks_delta_progress(void* context, int64_t done, int64_t total);

// Test seam, in builds with the fault seam only: the first time the phase
// named by the environment variable PAKS_SIGNAL_IN ("hashing", "delta",
// "checking-delta", "deflating", "checking", "signing") reports progress,
// raises SIGINT in this process, so a test stops a long phase while it
// surely runs. Does nothing in other builds.
void paks_phase_seam(const char* phase);

// The hash of the whole real file path (size bytes, for the progress line)
// into *out. Empty; or why not, to follow the path ("interrupted" when a
// signal stopped it).
std::string paks_hash_file(const std::string& path, int32_t size, DeltaHash* out);

// Results of paks_updater_kind.
constexpr int PAKS_NOT_A_PROGRAM = 0;
constexpr int PAKS_ELF_PROGRAM = 1;
constexpr int PAKS_PE_PROGRAM = 2;
// What the real file path is as an updater: PAKS_ELF_PROGRAM for one that
// begins as an ELF program, PAKS_PE_PROGRAM for a Windows program (PE),
// else PAKS_NOT_A_PROGRAM (also when it cannot be read). *state, when not
// null, gets the PE's signature state (paks_signature_state).
int paks_updater_kind(const std::string& path, int* state);

// Prints a package's marker and title, in the local charset, as the two
// lines "PATH: marker M" and "PATH: title T".
void paks_print_settings(const std::string& path, const UpdPackageSettings& s);

// Visits the delta blobs of the mounted package in their order
// ("#:\TorvUpd.d01", "#:\TorvUpd.d02", ...) up to the first one missing:
// visit(name, header, delta_read_header's result) for each, until visit
// returns false.
void paks_for_each_delta(
    const std::function<bool(const char* name, const DeltaHeader& d, int32_t read)>& visit);
