// The POSIX host of the whole-program tests; contract in
// tests/support/host.h.
#include "tests/support/host.h"

#include <cerrno>
#include <csignal>

#include <sys/xattr.h>

namespace {

// Where kit/sys_posix.cpp keeps the attribute bits, and the read-only bit.
constexpr const char* KIT_ATTRIBUTE = "user.torv.attr";
constexpr unsigned char READ_ONLY_BIT = 1;

}  // namespace

bool host_is_posix() { return true; }

std::vector<int> host_stop_signals() { return {SIGTERM, SIGHUP, SIGINT}; }

bool host_can_signal() { return true; }

unsigned host_ansi_code_page() { return 0; }

bool host_set_read_only(const std::string& path, bool read_only) {
  if (read_only) return setxattr(path.c_str(), KIT_ATTRIBUTE, &READ_ONLY_BIT, 1, 0) == 0;
  return removexattr(path.c_str(), KIT_ATTRIBUTE) == 0 || errno == ENODATA;
}
