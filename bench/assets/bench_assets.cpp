// Serving from the embedded table against the brotli command-line tool decoding the same
// stored streams. Run on demand; prints times and ratios, never fails on a number.
//
//   bench_assets [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "embed.hpp"
#include "framework/assets.hpp"
#include "framework/generated.hpp"

// Passed to posix_spawnp so brotli runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Median time of one call, in microseconds, over `rounds` rounds of `reps` calls.
double median_us(int rounds, int reps, const std::function<void()>& fn) {
  // One entry per round: the round's total time divided by reps, which gives the per-call time.
  std::vector<double> per_call;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < reps; ++i) fn();
    std::chrono::duration<double, std::micro> d = Clock::now() - start;
    per_call.push_back(d.count() / reps);
  }
  std::sort(per_call.begin(), per_call.end());
  // The middle element after sorting; with an even count it is the upper of the two middle ones.
  // For example, 9 rounds give index 4.
  return per_call[per_call.size() / 2];
}

// Write errors are not checked.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One run of "brotli -d -c <file>" with its output thrown away.
void brotli_cli_decode(const std::string& file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The decoded bytes go to /dev/null, so the CLI pays no cost for storing or printing its output.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"brotli", "-d", "-c", file.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program name.
  if (posix_spawnp(&pid, "brotli", &actions, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::cerr << "cannot run brotli\n";
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  // Termination by signal or a nonzero exit ends the whole benchmark, so no failed run is ever
  // timed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << "brotli failed on " << file << "\n";
    std::exit(1);
  }
}

// A script bundle of about the size of the real application's main bundle.
std::vector<std::uint8_t> synthetic_bundle(std::size_t size) {
  std::string text;
  // A fixed seed yields the same text on every run.
  std::uint32_t x = 12345;
  for (int i = 0; text.size() < size; ++i) {
    x = x * 1103515245U + 12345U;
    text += "export function f" + std::to_string(i) + "(a, b) { return a * " + std::to_string(x % 9973) + " + b.value" +
            std::to_string(x % 97) + " ?? \"" + std::to_string(x) + "\"; }\n";
  }
  // Lines are appended until the text reaches at least size, then cut back to exactly size bytes.
  text.resize(size);
  return {text.begin(), text.end()};
}

// Both times are median microseconds per call.
struct Row {
  std::string name;
  double ours;
  double baseline;
};

}  // namespace

int main(int argc, char** argv) {
  // At least 3 rounds, 9 by default. A non-numeric argument reads as 0 and becomes 3.
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  const auto& table = generated::assets();
  const std::string csp("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'wasm-unsafe-eval'");

  // The process id in the name keeps concurrent runs from sharing a folder.
  auto dir = std::filesystem::temp_directory_path() / ("orvel-bench-assets-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);

  const framework::AssetEntry* index = nullptr;
  const framework::AssetEntry* largest = nullptr;
  for (const auto& e : table.entries()) {
    if (e.key == "/index.html") index = &e;
    // A single pass finds /index.html and the entry with the most stored bytes. On a tie the
    // earlier entry is kept.
    if (largest == nullptr || e.data.size() > largest->data.size()) largest = &e;
  }
  if (index == nullptr || largest == nullptr) {
    std::cerr << "the embedded page has no /index.html\n";
    return 1;
  }
  // The stored streams are written out unchanged, so the CLI decodes the same bytes the in-process
  // decoder sees.
  write_file(dir / "index.br", index->data);
  write_file(dir / "largest.br", largest->data);
  // The bundle is made into a stored stream here, so it is timed the same way as the table's own
  // entries.
  const auto bundle = embed::stored_stream(synthetic_bundle(2303794));
  write_file(dir / "bundle.br", bundle);

  std::vector<Row> rows;
  // 200 in-process calls per round against 5 CLI runs, since each CLI run starts a process.
  rows.push_back({"serve /index.html with policy",
                  median_us(rounds, 200,
                            [&] {
                              auto r = framework::serve_asset(table, csp, "/index.html");
                              // Aborting on a failed answer keeps a failing path from being timed
                              // as a fast one.
                              if (!r) std::abort();
                            }),
                  median_us(rounds, 5, [&] { brotli_cli_decode((dir / "index.br").string()); })});
  rows.push_back({"decode largest asset " + std::string(largest->key),
                  median_us(rounds, 200,
                            [&] {
                              if (!framework::brotli_decode(largest->data)) std::abort();
                            }),
                  median_us(rounds, 5, [&] { brotli_cli_decode((dir / "largest.br").string()); })});
  rows.push_back({"decode 2,303,794-byte bundle",
                  median_us(rounds, 5,
                            [&] {
                              if (!framework::brotli_decode(bundle)) std::abort();
                            }),
                  median_us(rounds, 5, [&] { brotli_cli_decode((dir / "bundle.br").string()); })});

  // Removed before printing, once every decode has run.
  std::filesystem::remove_all(dir);

  std::printf("%-52s %14s %14s %8s\n", "case", "ours (us)", "brotli CLI (us)", "ratio");
  for (const auto& r : rows) {
    // A ratio below 1 means the in-process path was faster.
    std::printf("%-52s %14.1f %14.1f %8.3f\n", r.name.c_str(), r.ours, r.baseline, r.ours / r.baseline);
  }
  std::printf("ratio = ours / brotli CLI (lower is faster); the CLI's time includes starting the process.\n");
  std::printf("stored streams: index %zu bytes, largest %zu bytes, bundle %zu bytes\n", index->data.size(),
              largest->data.size(), bundle.size());
  return 0;
}
