#pragma once
// In-process HTTPS mirrors for the update engine's tests: a certificate authority
// and a server certificate for 127.0.0.1 and localhost made at run time, and servers
// with files, ranges honoured or not, and injectable faults.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "desktop_updates/environment.hpp"

namespace test_net {

// Made once per process with the openssl tool.
struct Pki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
const Pki& pki();

// A monotonic clock that moves only when a test moves it.
class FakeClock final : public desktop_updates::Clock {
 public:
  // Each reading moves the clock on by the step (0 unless set).
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.fetch_add(step_.load())));
  }
  void set_step(std::chrono::nanoseconds d) { step_ = d.count(); }
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }
  // This clock as an environment holds it, without owning it: whoever owns the clock
  // outlives the environments it is handed to.
  std::shared_ptr<const desktop_updates::Clock> shared() const {
    return std::shared_ptr<const desktop_updates::Clock>(std::shared_ptr<const void>(), this);
  }

 private:
  mutable std::atomic<std::int64_t> ns_{1'000'000'000'000};
  std::atomic<std::int64_t> step_{0};
};

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Mirror {
 public:
  // `prefix`: the path the mirror base carries ("" or "/site").
  explicit Mirror(std::string prefix = "");
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  int port() const { return port_; }
  std::string base(const std::string& host) const;

  // Serves `content` at `path` (below the prefix), honouring "bytes=N-" ranges.
  void put(const std::string& path, std::string content);
  // Takes over `path` entirely.
  void on(const std::string& path, Handler handler);
  // Serving knobs for put() files: bytes per write, a hook run before each write
  // (after the head), and a cut after this many body bytes of the next answers.
  void set_chunk(std::size_t bytes) { chunk_ = bytes; }
  // The hook sees the request's "Range" value ("-" without one).
  void before_chunk(std::function<void(const std::string& range)> hook) { before_chunk_ = std::move(hook); }
  void cut_next_after(std::uint64_t bytes) { cut_after_ = bytes; }

  // "GET <path> <range or ->" per request, in arrival order.
  std::vector<std::string> log() const;
  void clear_log();

  // The file answer of put(), for handlers that take over only some requests.
  void serve_file(const httplib::Request& req, httplib::Response& res, const std::string& content);

  // Blocks a handler until the mirror goes away (a silent peer).
  void wait_released();

 private:
  std::string prefix_;
  httplib::SSLServer server_;
  std::thread thread_;
  std::atomic<bool> listen_ended_{false};
  int port_ = 0;
  mutable std::mutex m_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Handler> handlers_;
  std::vector<std::string> log_;
  std::size_t chunk_ = 64 * 1024;
  std::function<void(const std::string&)> before_chunk_;
  std::atomic<std::int64_t> cut_after_{-1};
  std::condition_variable released_cv_;
  bool released_ = false;
};

// Two mirrors in the engine's order: object storage at https://127.0.0.1:<port>,
// the site at https://localhost:<port>/site, and an environment pointing at them.
struct Mirrors {
  Mirror oss{""};
  Mirror site{"/site"};
  FakeClock clock;
  desktop_updates::Environment env(const std::string& pubkey = {});
};

}  // namespace test_net
