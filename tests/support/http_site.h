// Test support: the test HTTP server (nginx behind the fault proxy of
// http_server.py), started for the test run by the CTest fixture
// "http_server" in the build's folder "http" (STATE/urls, STATE/root; see
// http_server.py); the environment variable TORV_HTTP names another STATE
// folder (programs started by a test pass it on). An HttpSite is a fresh folder that the server serves,
// removed with everything in it when the object goes.
//
//   HttpSite site;                       // GTEST_SKIP() when !site.ok()
//   write_file(site.file("pkg.exe"), bytes);
//   site.url("pkg.exe")                  // through the proxy, no fault
//   site.url("pkg.exe", "cut=1000")      // through a fault (see http_server.py)
//   site.direct_url("pkg.exe")           // nginx itself
//   site.bytes_served()                  // body bytes the proxy sent for the site
//
// A test program whose tests use sites names the fixture when it registers
// them (see test_http in tests/CMakeLists.txt):
//   gtest_discover_tests(prog ... PROPERTIES FIXTURES_REQUIRED http_server)
// and CTest starts the server before the first of them and stops it after
// the last, however they end. A script-driven test (Python) can run its own
// server instead: http_server.py start --root DIR --state DIR ... stop.
//
// Creating the first site clears the proxy variables of this process
// (http_proxy, https_proxy, all_proxy, no_proxy in both cases): the platform's
// HTTP calls would otherwise take them, and Wine ignores no_proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class HttpSite {
 public:
  HttpSite();
  ~HttpSite();
  HttpSite(const HttpSite&) = delete;
  HttpSite& operator=(const HttpSite&) = delete;

  // false when no server runs for this test (TORV_HTTP unset or unreadable).
  bool ok() const { return !folder_.empty(); }
  // The site's folder, and a file in it, in the platform's own form.
  const std::string& folder() const { return folder_; }
  std::string file(std::string_view name) const;
  // URL of name in the site through the proxy; fault is one or more of the
  // proxy's fault segments ("cut=N", "503xK", "stall=N", "norange", "noetag", "hang", joined
  // with '/'), empty for none.
  std::string url(std::string_view name, std::string_view fault = "") const;
  std::string direct_url(std::string_view name) const;
  // A port on 127.0.0.1 where nothing listens (for refused connections).
  static std::string refused_url();
  // Requests and body bytes the proxy served for this site so far (-1 when
  // the proxy cannot be asked).
  int64_t bytes_served() const;
  int64_t requests_served() const;

 private:
  int64_t stat(const char* what) const;
  std::string name_;    // the folder's name under the served root
  std::string folder_;
  std::string direct_;  // base URLs, without a trailing '/'
  std::string proxy_;
};
