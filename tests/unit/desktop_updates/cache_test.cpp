#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/digest.hpp"
#include "support.hpp"

namespace du = desktop_updates;
namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

// A fixed "now" whose whole seconds make mtimes exact.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'800'000'000));

void set_mtime(const fs::path& p, system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = ns % 1'000'000'000;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void make(const fs::path& p, std::string_view content, system_clock::time_point mtime) {
  write_file(p, content);
  set_mtime(p, mtime);
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RetainCache, KeepsTheArtifactAndTheNewestOtherBuild) {
  for (const bool keep_is_oldest : {false, true}) {
    TempDir dir;
    const auto k_time = keep_is_oldest ? kNow - 100h : kNow - 1h;
    make(dir / "k.bin", "K", k_time);
    make(dir / "a.bin", "A", kNow - 2h);
    make(dir / "b.bin", "B", kNow - 3h);
    make(dir / "c.bin", "C", kNow - 4h);
    make(dir / "installer-seed.bin", "S", kNow - 5h);
    du::retain_cache(dir.path(), dir / "k.bin", kNow);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"k.bin", "a.bin"})) << keep_is_oldest;
  }
}

TEST(RetainCache, EqualTimesKeepTheFirstListedCandidate) {
  TempDir dir;
  for (const char* n : {"p.bin", "q.bin", "r.bin", "s.bin"}) make(dir / n, n, kNow - 1h);
  const auto order = listing_order(dir.path());
  du::retain_cache(dir.path(), dir / "absent.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{order.front()}));
}

TEST(RetainCache, UnreadableTimeSortsLast) {
  TempDir dir;
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.bin").c_str()), 0);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dangling.bin"}));  // the only candidate stays
  make(dir / "old.bin", "O", kNow - 1000h);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"old.bin"}));
}

TEST(RetainCache, TouchesOnlyExactBinAndPartNames) {
  TempDir dir;
  const auto old = kNow - 1000h;
  const char* untouched[] = {"x.BIN", "x.Bin", "x.PART", "x.Part", "k.verified", "x.bin.tmp", "x.binx", "bin", "part"};
  for (const char* n : untouched) make(dir / n, n, old);
  make(dir / "new.bin", "N", kNow - 1h);
  make(dir / "older.bin", "O", old);
  make(dir / "stale.part", "P", old);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  std::set<std::string> expected(std::begin(untouched), std::end(untouched));
  expected.insert("new.bin");
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(RetainCache, DirectoryNamedLikeAnArtifactIsACandidateThatCannotBeDeleted) {
  TempDir dir;
  fs::create_directory(dir / "d.bin");
  set_mtime(dir / "d.bin", kNow - 1000h);
  make(dir / "a.bin", "A", kNow - 1h);
  make(dir / "b.bin", "B", kNow - 2h);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.bin", "d.bin"}));
  EXPECT_TRUE(fs::is_directory(dir / "d.bin"));
  // As the newest candidate it is the one kept, and the files go.
  set_mtime(dir / "d.bin", kNow);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"d.bin"}));
}

TEST(RetainCache, PartFilesOlderThanSevenDaysGo) {
  TempDir dir;
  const std::pair<const char*, system_clock::time_point> cases[] = {
      {"exact.part", kNow - du::kPartMaxAge},                // exactly 7 days: stays
      {"fraction.part", kNow - du::kPartMaxAge - 500ms},     // 7 days and half a second: goes
      {"nano.part", kNow - du::kPartMaxAge - 1ns},           // 7 days and a nanosecond: goes
      {"young.part", kNow - du::kPartMaxAge + 1s},           // stays
      {"future.part", kNow + 1000h},                         // never
      {"ancient.part", kNow - 10000h},                       // goes
  };
  for (const auto& [name, t] : cases) make(dir / name, name, t);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"exact.part", "young.part", "future.part"}));
}

TEST(RetainCache, MissingDirectoryIsLeftAlone) {
  TempDir dir;
  du::retain_cache(dir / "updates", dir / "updates" / "k.bin", kNow);
  du::retain_cache(dir / "updates", dir / "updates" / "k.bin");
  EXPECT_FALSE(fs::exists(dir / "updates"));
}

TEST(InstallerSeed, MovesToItsDigestName) {
  for (const std::string_view content : {std::string_view("seed build"), std::string_view()}) {
    TempDir dir;
    write_file(dir / "installer-seed.bin", content);
    du::import_installer_seed(dir.path());
    const auto target = dir / du::bin_name(du::digest(content));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{target.filename().string()}));
    EXPECT_EQ(read_file(target), content);
  }
}

TEST(InstallerSeed, ExistingTargetWinsAndTheSeedIsDropped) {
  TempDir dir;
  const auto target = dir / du::bin_name(du::digest(std::string_view("seed")));
  write_file(target, "what was there");
  write_file(dir / "installer-seed.bin", "seed");
  du::import_installer_seed(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{target.filename().string()}));
  EXPECT_EQ(read_file(target), "what was there");
}

TEST(InstallerSeed, SweepsAfterwards) {
  TempDir dir;
  const auto now = system_clock::now();
  make(dir / "a.bin", "A", now - 1h);
  make(dir / "b.bin", "B", now - 2h);
  make(dir / "installer-seed.bin", "S", now - 3h);
  du::import_installer_seed(dir.path());
  // The imported build is kept whatever its age; of the others only the newest.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{du::bin_name(du::digest(std::string_view("S"))), "a.bin"}));
}

TEST(InstallerSeed, NothingWithoutDirectoryOrSeed) {
  TempDir dir;
  du::import_installer_seed(dir / "updates");
  EXPECT_FALSE(fs::exists(dir / "updates"));
  make(dir / "a.bin", "A", kNow);
  make(dir / "b.bin", "B", kNow - 1h);
  du::import_installer_seed(dir.path());  // no seed: no sweep either
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.bin", "b.bin"}));
}

TEST(InstallerSeed, UnreadableSeedStays) {
  TempDir dir;
  fs::create_directory(dir / "installer-seed.bin");
  du::import_installer_seed(dir.path());
  EXPECT_TRUE(fs::is_directory(dir / "installer-seed.bin"));
}

TEST(InstallerSeed, SizeBound) {
  // Sparse files: the bound itself is read (zeros), one byte more is never opened.
  const auto zero_digest = [](std::uint64_t n) {
    du::Sha256Stream s;
    const du::Bytes chunk(1 << 20, 0);
    for (; n >= chunk.size(); n -= chunk.size()) s.update(chunk);
    s.update(du::ByteView(chunk.data(), n));
    return s.finish();
  };
  {
    TempDir dir;
    write_file(dir / "installer-seed.bin", "");
    ASSERT_EQ(::truncate((dir / "installer-seed.bin").c_str(), 314'572'801), 0);
    du::import_installer_seed(dir.path());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"installer-seed.bin"}));
    EXPECT_EQ(fs::file_size(dir / "installer-seed.bin"), 314'572'801u);
  }
  {
    TempDir dir;
    write_file(dir / "installer-seed.bin", "");
    ASSERT_EQ(::truncate((dir / "installer-seed.bin").c_str(), 314'572'800), 0);
    du::import_installer_seed(dir.path());
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{du::bin_name(zero_digest(314'572'800))}));
  }
}

TEST(CacheKey, RecordDigestOrSignatureDigest) {
  du::ReleasePayload record;
  record.sha256 = std::string(64, 'e');
  EXPECT_EQ(du::cache_key(record, "c2ln"), record.sha256);
  EXPECT_EQ(du::cache_key(std::nullopt, "c2ln"), du::digest(std::string_view("c2ln")));
}

TEST(StorePatchedArtifact, ReplacesAndCleansUp) {
  TempDir dir;
  const std::string key(64, 'a');
  const std::string patch_sha(64, 'f');
  make(dir / du::bin_name(key), "stale", kNow - 1h);
  make(dir / du::part_name(patch_sha), "patch", kNow - 1h);
  make(dir / du::verified_name(key), "new build", kNow - 1h);
  make(dir / "old1.bin", "1", kNow - 2h);
  make(dir / "old2.bin", "2", kNow - 3h);
  const auto r = du::store_patched_artifact(dir.path(), key, patch_sha);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, dir / du::bin_name(key));
  EXPECT_EQ(read_file(*r), "new build");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{du::bin_name(key), "old1.bin"}));
}

TEST(StorePatchedArtifact, UnwritableCacheFails) {
  TempDir dir;
  const auto r = du::store_patched_artifact(dir / "missing", std::string(64, 'a'), "p");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "desktop_update_cache_unavailable");
  // The rename fails when the final name is taken by a directory; what was written stays.
  const std::string key(64, 'b');
  fs::create_directories(dir / du::bin_name(key) / "inside");
  write_file(dir / du::verified_name(key), "x");
  const auto r2 = du::store_patched_artifact(dir.path(), key, "p");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "desktop_update_cache_unavailable");
  EXPECT_EQ(read_file(dir / du::verified_name(key)), "x");
}

TEST(StoreFullDownload, StoredUnderTheContentDigest) {
  TempDir dir;
  const std::string bytes = "full build";
  // With a record the key is the content digest; without one it is the signature's.
  for (const std::string& key : {du::digest(bytes), du::digest(std::string_view("signature text"))}) {
    write_file(dir / du::part_name(key), bytes);
    const auto r = du::store_full_download(dir.path(), key, du::digest(bytes));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, dir / du::bin_name(du::digest(bytes)));
    EXPECT_EQ(read_file(*r), bytes);
    EXPECT_FALSE(fs::exists(dir / du::part_name(key)));
    EXPECT_EQ(fs::exists(dir / du::bin_name(key)), key == du::digest(bytes));
  }
}

TEST(StoreFullDownload, FailedRenameKeepsThePartFile) {
  TempDir dir;
  const std::string key(64, 'c');
  const std::string bytes = "full build";
  const auto r = du::store_full_download(dir.path(), key, du::digest(bytes));  // no ".part" to move
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "desktop_update_cache_unavailable");
  write_file(dir / du::part_name(key), bytes);
  fs::create_directories(dir / du::bin_name(du::digest(bytes)) / "inside");
  const auto r2 = du::store_full_download(dir.path(), key, du::digest(bytes));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "desktop_update_cache_unavailable");
  EXPECT_EQ(read_file(dir / du::part_name(key)), bytes);
}

}  // namespace
