// The child-process calls that both backends share; contract in kit/proc.h.
#include "kit/proc.h"

int32_t proc_run(const char* const* argv, ProcSink sink, void* context, const char* err_path) {
  ProcOptions options = {};
  options.err_to = err_path ? PROC_TO_FILE : PROC_TO_SINK;
  options.err_path = err_path;
  options.sink = sink;
  options.context = context;
  return proc_run_with(argv, &options, nullptr);
}
