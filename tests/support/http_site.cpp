/*
 * Gives each test its own folder under the running test server's served root and builds URLs into
 * it. The constructor finds the server's state folder, reads the direct and proxy base URLs from
 * its urls file, clears the proxy variables and creates a uniquely named folder. The destructor
 * removes that folder. url, direct_url and file compose name_, folder_ and the base URLs, and stat
 * reads one counter from the proxy's stats page for this site.
 */
#include "tests/support/http_site.h"

#include "kit/http.h"
#include "kit/proc.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char SEPARATOR = '\\';
#else
constexpr char SEPARATOR = '/';
#endif

void clear_proxies() {
  static const char* const PROXY_VARIABLES[] = {"http_proxy", "https_proxy", "all_proxy", "no_proxy",
                                       "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"};
  for (const char* name : PROXY_VARIABLES) (void)proc_set_env(name, "");
}

}  // namespace

HttpSite::HttpSite() {
  const char* env = std::getenv("TORV_HTTP");
#ifdef TORV_HTTP_STATE
  const std::string state = env && *env ? std::string(env) : built_program(TORV_HTTP_STATE);
#else
  if (!env || !*env) return;
  const std::string state = env;
#endif
  std::ifstream in(state + SEPARATOR + "urls");
  std::string line;
  while (std::getline(in, line)) {
    // substr skips the prefix, which is 7 characters for "direct=" and 6 for "proxy="; a later
    // line with the same prefix replaces an earlier one.
    if (line.rfind("direct=", 0) == 0) direct_ = line.substr(7);
    if (line.rfind("proxy=", 0) == 0) proxy_ = line.substr(6);
  }
  if (direct_.empty() || proxy_.empty()) return;
  clear_proxies();
  static std::atomic<int> serial{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  const fs::path root = fs::path(state + SEPARATOR + "root");
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The steady-clock stamp separates processes and the process-wide serial separates the sites
    // of one process, giving names like s12345_0_0; attempt changes the name on a retry.
    std::string name = "s" + std::to_string(stamp % 1000000007) + "_" + std::to_string(serial++) +
                       "_" + std::to_string(attempt);
    std::error_code ec;
    // create_directories returns false when the folder already exists, so a taken name moves on to
    // the next attempt; after 100 failures folder_ stays empty and ok() is false.
    if (fs::create_directories(root / name, ec) && !ec) {
      name_ = name;
      folder_ = (root / name).string();
      return;
    }
  }
}

HttpSite::~HttpSite() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::string HttpSite::file(std::string_view name) const {
  return folder_ + SEPARATOR + std::string(name);
}

std::string HttpSite::url(std::string_view name, std::string_view fault) const {
  std::string u = proxy_ + "/";
  if (!fault.empty()) u += std::string(fault) + "/";
  return u + name_ + "/" + std::string(name);
}

std::string HttpSite::direct_url(std::string_view name) const {
  return direct_ + "/" + name_ + "/" + std::string(name);
}

std::string HttpSite::refused_url() {
  // Port 9 (discard) is not served on the test machines' loopback.
  return "http://127.0.0.1:9/nothing";
}

int64_t HttpSite::stat(const char* what) const {
  char text[256];
  int32_t size = 0;
  if (http_get((proxy_ + "/_stats/" + name_ + "/").c_str(), reinterpret_cast<uint8_t*>(text),
               static_cast<int32_t>(sizeof text - 1), &size, nullptr, nullptr) != HTTP_OK) {
    return -1;
  }
  text[size] = '\0';
  const char* at = std::strstr(text, what);
  if (!at) return -1;
  // Parses the digits right after the label, whose trailing space is part of it: with what "bytes
  // ", the text "bytes 4096" gives 4096.
  return std::strtoll(at + std::strlen(what), nullptr, 10);
}

int64_t HttpSite::bytes_served() const { return stat("bytes "); }
int64_t HttpSite::requests_served() const { return stat("requests "); }
