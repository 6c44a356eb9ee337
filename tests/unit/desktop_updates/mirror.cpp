/*
 * Runs HTTPS test mirrors over loopback. pki() makes a throwaway CA and server certificate once
 * per process with the openssl command, and each Mirror listens on an ephemeral port from its own
 * thread. A request under a mirror's prefix goes first to a handler registered with on(), then to
 * content stored with put(), and otherwise gets 404. The files, handlers, log and release flag are
 * shared between the test and the server threads under m_. Mirrors::env points an updater
 * environment at two mirrors.
 */
#include "mirror.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace test_net {

namespace fs = std::filesystem;

namespace {

// Output is discarded and a nonzero exit throws with the command text, so pki() fails rather than
// returning half-made files.
void sh(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("command failed: " + command);
  }
}

}  // namespace

const Pki& pki() {
  // A function-local static, so the certificates are made on the first call only.
  static const Pki made = [] {
    std::string templ = (fs::temp_directory_path() / "orvel-pki-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path dir = templ;
    // Registered only after mkdtemp succeeds; at program exit it removes the directory and ignores
    // any error.
    static const struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{dir};
    // d opens a single quote that the literal after each path closes, so every path reaches the
    // shell quoted.
    const std::string d = "'" + dir.string() + "/";
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj '/CN=Orvel Test CA'"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
       " -keyout " +
       d + "ca.key' -out " + d + "ca.pem'");
    sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
       "server.key' -out " + d + "server.csr'");
    // The subjectAltName covers both hosts because Mirrors::env addresses one mirror by IP and the
    // other by name.
    std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                      "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    sh("openssl x509 -req -days 2 -in " + d + "server.csr' -CA " + d + "ca.pem' -CAkey " + d +
       "ca.key' -CAcreateserial -extfile " + d + "ext.cnf' -out " + d + "server.pem'");
    return Pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  }();
  return made;
}

Mirror::Mirror(std::string prefix)
    : prefix_(std::move(prefix)), server_(pki().server_cert.c_str(), pki().server_key.c_str()) {
  server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    // The library would answer ranges on its own; every answer here is the test's.
    const_cast<httplib::Request&>(req).ranges.clear();
    const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "-";
    Handler handler;
    std::string content;
    bool have_file = false;
    {
      // The handler and content are copied under the lock and run after it is dropped. A handler
      // parked in wait_released() would otherwise keep the destructor from taking m_ to release
      // it.
      std::lock_guard lock(m_);
      log_.push_back("GET " + req.path + " " + range);
      // A starts-with test: with prefix "/site", "/site/x" becomes rel "/x", and an empty prefix
      // matches every path.
      if (req.path.rfind(prefix_, 0) == 0) {
        const std::string rel = req.path.substr(prefix_.size());
        if (auto h = handlers_.find(rel); h != handlers_.end()) handler = h->second;
        if (auto f = files_.find(rel); f != files_.end()) {
          content = f->second;
          have_file = true;
        }
      }
    }
    if (handler) return handler(req, res);
    if (have_file) return serve_file(req, res, content);
    res.status = 404;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a test mirror");
  thread_ = std::thread([this] {
    server_.listen_after_bind();
    // Lets the wait below end even if listening returns without the server ever running.
    listen_ended_ = true;
  });
  // The server's stop() does nothing until it listens: a mirror torn down before then would
  // leave its thread in accept() for good.
  while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
}

// Blocked handlers are released before stop() so their connections can finish and the join can
// return.
Mirror::~Mirror() {
  {
    std::lock_guard lock(m_);
    released_ = true;
  }
  released_cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string Mirror::base(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + prefix_;
}

void Mirror::put(const std::string& path, std::string content) {
  std::lock_guard lock(m_);
  files_[path] = std::move(content);
}

void Mirror::on(const std::string& path, Handler handler) {
  std::lock_guard lock(m_);
  handlers_[path] = std::move(handler);
}

std::vector<std::string> Mirror::log() const {
  std::lock_guard lock(m_);
  return log_;
}

void Mirror::clear_log() {
  std::lock_guard lock(m_);
  log_.clear();
}

void Mirror::wait_released() {
  std::unique_lock lock(m_);
  // Bounded to 20 seconds; it returns on release or on timeout.
  released_cv_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
}

void Mirror::serve_file(const httplib::Request& req, httplib::Response& res, const std::string& content) {
  std::size_t first = 0;
  std::size_t last = content.empty() ? 0 : content.size() - 1;
  if (req.has_header("Range")) {
    const std::string value = req.get_header_value("Range");
    const auto dash = value.find('-');
    // Skips "bytes=". For 10-byte content, "bytes=4-" gives 206 with "bytes 4-9/10" and 6 bytes.
    // "bytes=4-20" clamps last to 9, and "bytes=10-" gives 416.
    first = std::stoull(value.substr(6, dash - 6));
    if (dash + 1 < value.size()) last = std::min<std::size_t>(last, std::stoull(value.substr(dash + 1)));
    if (first >= content.size()) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(content.size()));
  } else {
    res.status = 200;
  }
  const std::size_t length = content.empty() ? 0 : last - first + 1;
  // The exchange consumes the cut, so only this answer is cut and later ones are whole.
  const std::int64_t cut = cut_after_.exchange(-1);
  const std::string range = req.has_header("Range") ? req.get_header_value("Range") : "-";
  res.set_content_provider(
      length, "application/octet-stream",
      [this, content, first, cut, range](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Offsets count within this answer's body. With a cut of 100 and chunk 64, the writes are
        // 64 then 36 bytes, and the next call drops the connection.
        if (cut >= 0 && offset >= static_cast<std::size_t>(cut)) return false;  // drop the connection
        std::size_t n = std::min(length, chunk_);
        if (cut >= 0) n = std::min(n, static_cast<std::size_t>(cut) - offset);
        if (before_chunk_) before_chunk_(range);
        return sink.write(content.data() + first + offset, n);
      });
}

desktop_updates::Environment Mirrors::env(const std::string& pubkey) {
  desktop_updates::Environment e;
  e.updater_pubkey = pubkey;
  // Both names match the server certificate, and the clock is shared without ownership.
  e.mirror_bases = {oss.base("127.0.0.1"), site.base("localhost")};
  e.platform_key = "linux-x86_64";
  e.ca_bundle_path = pki().ca_cert.string();
  e.clock = clock.shared();
  // Long enough that a healthy loopback exchange never meets them on a loaded machine
  // under a sanitizer; a test of a silent peer shortens the one it waits for.
  e.read_timeout = std::chrono::seconds(10);
  e.probe_timeout = std::chrono::seconds(15);
  e.check_timeout = std::chrono::seconds(15);
  return e;
}

}  // namespace test_net
