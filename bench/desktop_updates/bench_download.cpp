// bench_download [rounds]: download_artifact of a 314,572,800-byte file (mirror
// probes, ranged request, progress records, the partial file written piece by piece and
// flushed to stable storage) against `curl -s -o FILE` of the same file from the same
// loopback HTTPS server followed by `sync -f FILE`, so both sides pay the flush. The two
// alternate in every round, the order rotating; prints the median and p90 wall time of
// each, their ratios and the load average.
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/download.hpp"
#include "desktop_updates/limits.hpp"
#include "desktop_updates/progress.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the command through the shell. Any nonzero status ends the benchmark with exit code 1.
void sh(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

void serve(const httplib::Request& req, httplib::Response& res, const std::string& content) {
  // Clearing the parsed ranges leaves the range answer to the code below.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::size_t first = 0;
  if (req.has_header("Range")) {
    const std::string v = req.get_header_value("Range");
    // Handles "bytes=first-" and "bytes=first-last"; substr(6) skips "bytes=". For example,
    // "bytes=100-" on 1000 bytes gives first 100 and last 999, then a 206 with "bytes
    // 100-999/1000" and 900 bytes.
    first = std::stoull(v.substr(6, v.find('-') - 6));
    std::size_t last = content.size() - 1;
    // An explicit last is clamped to the final byte of the content.
    if (v.find('-') + 1 < v.size()) last = std::min<std::size_t>(last, std::stoull(v.substr(v.find('-') + 1)));
    if (first >= content.size()) {
      res.status = 416;
      return;
    }
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                        std::to_string(content.size()));
    res.set_content_provider(last - first + 1, "application/octet-stream",
                             [&content, first](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                               // Each call writes at most 1 MiB, starting at first + off.
                               return sink.write(content.data() + first + off, std::min<std::size_t>(len, 1 << 20));
                             });
    return;
  }
  res.status = 200;
  res.set_content_provider(content.size(), "application/octet-stream",
                           [&content](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                             return sink.write(content.data() + off, std::min<std::size_t>(len, 1 << 20));
                           });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count, the two middle values are averaged.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Nearest rank.
double p90(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For 10 values, ceil(9) - 1 = 8, which is the ninth smallest.
  return v[static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(v.size()))) - 1];
}

// Runs a program directly (no shell between), waiting for it; exits on failure.
void spawn(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  // The child replaces itself with the program; if exec fails it exits with 127, and the parent
  // treats that as a failure.
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", args[0].c_str());
    std::exit(1);
  }
}

double load_average() {
  double load[1] = {0};
  // Returns -1 when the load average cannot be read.
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  // 10 rounds unless an argument is given.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string templ = (fs::temp_directory_path() / "orvel-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX and creates the folder.
  if (::mkdtemp(templ.data()) == nullptr) return 1;
  const fs::path dir = templ;
  // Opens a single-quoted path for the shell; each use closes the quote after the file name.
  const std::string d = "'" + dir.string() + "/";
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=bench-ca"
     " -addext basicConstraints=critical,CA:TRUE -keyout " +
     d + "ca.key' -out " + d + "ca.pem' >/dev/null 2>&1");
  sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + d +
     "s.key' -out " + d + "s.csr' >/dev/null 2>&1");
  std::ofstream(dir / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  sh("openssl x509 -req -days 1 -in " + d + "s.csr' -CA " + d + "ca.pem' -CAkey " + d + "ca.key' -CAcreateserial" +
     " -extfile " + d + "ext.cnf' -out " + d + "s.pem' >/dev/null 2>&1");

  // kUpdateSizeCap bytes, filled four at a time from a fixed-seed generator, so every run serves
  // the same content.
  std::string content(desktop_updates::kUpdateSizeCap, '\0');
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < content.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    std::memcpy(content.data() + i, &seed, 4);
  }

  httplib::SSLServer oss((dir / "s.pem").c_str(), (dir / "s.key").c_str());
  httplib::SSLServer site((dir / "s.pem").c_str(), (dir / "s.key").c_str());
  // Both servers serve the same content and honour Range headers through serve.
  for (auto* s : {&oss, &site}) {
    s->Get(".*", [&content](const httplib::Request& req, httplib::Response& res) { serve(req, res, content); });
  }
  // Ports chosen by the system on loopback; each server then listens on its own thread.
  const int oss_port = oss.bind_to_any_port("127.0.0.1");
  const int site_port = site.bind_to_any_port("127.0.0.1");
  std::thread t1([&] { oss.listen_after_bind(); });
  std::thread t2([&] { site.listen_after_bind(); });

  desktop_updates::Environment env;
  env.mirror_bases = {"https://127.0.0.1:" + std::to_string(oss_port),
                      "https://localhost:" + std::to_string(site_port) + "/site"};
  env.ca_bundle_path = (dir / "ca.pem").string();
  // The timed file is requested from the first mirror.
  const std::string file_url = env.mirror_bases[0] + "/releases/big.bin";

  std::atomic<bool> cancel{false};
  // Each record made into the page's text, as the shell does before it sends one.
  std::size_t made = 0;
  // Each record is turned into its JSON text, so that cost is counted in the download time. Only
  // non-empty texts are counted.
  const desktop_updates::ProgressSink sink = [&made](const desktop_updates::Progress& p) {
    if (!desktop_updates::to_json(p).empty()) ++made;
  };
  std::vector<double> ours, theirs;
  std::size_t records = 0;
  const double load_before = load_average();
  // Prepared once; every round writes big.part inside it.
  const auto cache = desktop_updates::ensure_cache_dir(dir);
  if (!cache) {
    std::fprintf(stderr, "cache folder: %s\n", cache.error().c_str());
    return 1;
  }
  const fs::path part = dir / "big.part";
  const fs::path curl_file = dir / "curl.bin";
  const auto run_ours = [&] {
    // The partial file is removed before and after each round, so no round finds a previous
    // round's file.
    fs::remove(part);
    made = 0;
    const auto start = Clock::now();
    const auto r =
        desktop_updates::download_artifact(env, *url::parse(file_url), *cache, "big.part", cancel, false, sink);
    ours.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    // A failed or short download ends the benchmark, so no broken run is averaged in.
    if (!r || r->size != content.size()) {
      std::fprintf(stderr, "download failed: %s\n", r ? "short" : r.error().c_str());
      std::exit(1);
    }
    records = made;
    fs::remove(part);
  };
  const auto run_curl = [&] {
    fs::remove(curl_file);
    const auto start = Clock::now();
    // curl trusts only the bench authority. The sync -f that follows is inside the timed span, as
    // the flush is for download_artifact.
    spawn({"curl", "-s", "-o", curl_file.string(), "--cacert", (dir / "ca.pem").string(), file_url});
    spawn({"sync", "-f", curl_file.string()});
    theirs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    fs::remove(curl_file);
  };
  for (int i = 0; i < rounds; ++i) {
    // Even rounds run download_artifact first and odd rounds run curl first, so neither side is
    // always first.
    if (i % 2 == 0) {
      run_ours();
      run_curl();
    } else {
      run_curl();
      run_ours();
    }
    std::printf("round %d: download_artifact %.3f s, curl -o + sync -f %.3f s\n", i + 1, ours.back(), theirs.back());
    std::fflush(stdout);
  }
  const double load_after = load_average();
  std::printf("\n300 MiB over loopback HTTPS, %d rounds, load average (1 min) %.1f at the start, %.1f at the end\n",
              rounds, load_before, load_after);
  std::printf("| measure | download_artifact (s) | curl -o + sync -f (s) | ratio |\n|---|---:|---:|---:|\n");
  // A ratio above 1 means download_artifact was slower.
  std::printf("| median | %.3f | %.3f | %.2f |\n", median(ours), median(theirs), median(ours) / median(theirs));
  std::printf("| p90 | %.3f | %.3f | %.2f |\n", p90(ours), p90(theirs), p90(ours) / p90(theirs));
  std::printf("(%zu progress records a download)\n", records);

  // The servers are stopped before the joins, since each listening thread returns only after its
  // server stops.
  oss.stop();
  site.stop();
  t1.join();
  t2.join();
  fs::remove_all(dir);
  return 0;
}
