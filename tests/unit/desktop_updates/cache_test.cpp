/*
 * Tests for the update cache folder. retain_cache keeps the wanted build, the newest other .bin
 * and recent .part files, and deletes the rest. import_installer_seed moves a seed file to its
 * digest name and then sweeps. Two ownership checks refuse folders and seeds that are not the
 * user's own. The store functions move finished downloads into place. Files get exact mtimes
 * relative to the fixed kNow, so each age decision is decided in advance. Every test works in its
 * own TempDir.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "desktop_updates/cache.hpp"
#include "desktop_updates/digest.hpp"
#include "scoped_umask.hpp"
#include "support.hpp"

namespace du = desktop_updates;
namespace fs = std::filesystem;
using std::chrono::system_clock;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using namespace std::chrono_literals;

namespace {

std::string sha(std::string_view s) { return du::digest(s).value(); }

// Throws instead of dereferencing an empty result, so a folder that cannot be opened fails the
// test with its path.
du::CacheDir opened(const fs::path& dir) {
  auto d = du::open_cache_dir(dir);
  if (!d) throw std::runtime_error("cache folder not opened: " + dir.string());
  return std::move(*d);
}

// A fixed "now" whose whole seconds make mtimes exact.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1'800'000'000));

void set_mtime(const fs::path& p, system_clock::time_point t) {
  // Access and modification times are both set to the same instant. For example, kNow minus seven
  // days and 500ms gives tv_nsec 500'000'000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = ns % 1'000'000'000;
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW sets the times of a link itself, not of its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void make(const fs::path& p, std::string_view content, system_clock::time_point mtime) {
  write_file(p, content);
  set_mtime(p, mtime);
}

void make_mode(const fs::path& p, std::string_view content, mode_t mode) {
  write_file(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports a link's own mode and does not follow the link.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// An account other than the one the tests run as (nobody); only root can hand a file to it.
constexpr uid_t kOtherAccount = 65534;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Keeps the order in which the directory is listed, which the equal-times test needs to know which
// name comes first.
std::vector<std::string> listing_order(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(RetainCache, KeepsTheArtifactAndTheNewestOtherBuild) {
  // Run once with k.bin the newest and once with it the oldest. The kept artifact survives either
  // way. Of the others only a.bin, the newest, stays, and installer-seed.bin is swept like any
  // other .bin.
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
  // The keep path names no existing file, so all four are ordinary candidates with equal times.
  // Only the first listed survives.
  du::retain_cache(dir.path(), dir / "absent.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{order.front()}));
}

TEST(RetainCache, UnreadableTimeSortsLast) {
  TempDir dir;
  // A dangling link's time cannot be read. As the only candidate it is the newest and stays. Once
  // old.bin exists, even 1000h old, old.bin wins and the link is deleted.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling.bin").c_str()), 0);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"dangling.bin"}));  // the only candidate stays
  make(dir / "old.bin", "O", kNow - 1000h);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"old.bin"}));
}

TEST(RetainCache, TouchesOnlyExactBinPartAndVerifiedNames) {
  TempDir dir;
  const auto old = kNow - 1000h;
  // Suffixes match exactly and case-sensitively. A name that only contains, or is only, a suffix
  // word is not a candidate.
  const char* untouched[] = {"x.BIN",     "x.Bin",  "x.PART", "x.Part",   "k.VERIFIED",
                             "x.bin.tmp", "x.binx", "bin",    "verified", "part"};
  for (const char* n : untouched) make(dir / n, n, old);
  make(dir / "new.bin", "N", kNow - 1h);
  make(dir / "older.bin", "O", old);
  make(dir / "stale.part", "P", old);
  // Left by a patched build whose storing failed, whatever its age.
  make(dir / "k.verified", "V", kNow);
  // Every .verified file goes whatever its age. stale.part is past the age limit, and older.bin
  // loses to new.bin.
  make(dir / "j.verified", "partial", old);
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
  // d.bin is the oldest candidate, so deletion is attempted and fails. a.bin is kept as newest and
  // b.bin is deleted.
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
      {"exact.part", kNow - du::kPartMaxAge},             // exactly 7 days: stays
      {"fraction.part", kNow - du::kPartMaxAge - 500ms},  // 7 days and half a second: goes
      {"nano.part", kNow - du::kPartMaxAge - 1ns},        // 7 days and a nanosecond: goes
      {"young.part", kNow - du::kPartMaxAge + 1s},        // stays
      {"future.part", kNow + 1000h},                      // never
      {"ancient.part", kNow - 10000h},                    // goes
  };
  for (const auto& [name, t] : cases) make(dir / name, name, t);
  du::retain_cache(dir.path(), dir / "k.bin", kNow);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"exact.part", "young.part", "future.part"}));
}

TEST(RetainCache, MissingDirectoryIsLeftAlone) {
  TempDir dir;
  // Both forms, with and without an explicit now, leave a missing folder uncreated.
  du::retain_cache(dir / "updates", dir / "updates" / "k.bin", kNow);
  du::retain_cache(dir / "updates", dir / "updates" / "k.bin");
  EXPECT_FALSE(fs::exists(dir / "updates"));
}

TEST(InstallerSeed, MovesToItsDigestName) {
  // An empty seed is imported as well, under the digest of empty content.
  for (const std::string_view content : {std::string_view("seed build"), std::string_view()}) {
    TempDir dir;
    write_file(dir / "installer-seed.bin", content);
    du::import_installer_seed(dir.path());
    const auto target = dir / du::bin_name(sha(content));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{target.filename().string()}));
    EXPECT_EQ(read_file(target), content);
  }
}

TEST(InstallerSeed, ExistingTargetWinsAndTheSeedIsDropped) {
  TempDir dir;
  const auto target = dir / du::bin_name(sha(std::string_view("seed")));
  // A build already stored under the digest name is not overwritten. The seed is still removed.
  write_file(target, "what was there");
  write_file(dir / "installer-seed.bin", "seed");
  du::import_installer_seed(dir.path());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{target.filename().string()}));
  EXPECT_EQ(read_file(target), "what was there");
}

TEST(InstallerSeed, SweepsAfterwards) {
  TempDir dir;
  // Uses the real clock because import_installer_seed takes no time. It sweeps with the imported
  // build as the one to keep, so only a.bin stays besides it.
  const auto now = system_clock::now();
  make(dir / "a.bin", "A", now - 1h);
  make(dir / "b.bin", "B", now - 2h);
  make(dir / "installer-seed.bin", "S", now - 3h);
  du::import_installer_seed(dir.path());
  // The imported build is kept whatever its age; of the others only the newest.
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{du::bin_name(sha(std::string_view("S"))), "a.bin"}));
}

TEST(InstallerSeed, NothingWithoutDirectoryOrSeed) {
  TempDir dir;
  du::import_installer_seed(dir / "updates");
  EXPECT_FALSE(fs::exists(dir / "updates"));
  make(dir / "a.bin", "A", kNow);
  make(dir / "b.bin", "B", kNow - 1h);
  // The sweep happens only after a seed is found, so the older b.bin survives.
  du::import_installer_seed(dir.path());  // no seed: no sweep either
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.bin", "b.bin"}));
}

TEST(InstallerSeed, UnreadableSeedStays) {
  TempDir dir;
  fs::create_directory(dir / "installer-seed.bin");
  du::import_installer_seed(dir.path());
  // A seed that is a directory is neither imported nor removed.
  EXPECT_TRUE(fs::is_directory(dir / "installer-seed.bin"));
}

TEST(InstallerSeed, SizeBound) {
  // Sparse files: the bound itself is read (zeros), one byte more is never opened.
  const auto zero_digest = [](std::uint64_t n) {
    du::Sha256Stream s;
    const du::Bytes chunk(1 << 20, 0);
    for (; n >= chunk.size(); n -= chunk.size()) s.update(chunk);
    s.update(du::ByteView(chunk.data(), n));
    return s.finish().value();
  };
  {
    TempDir dir;
    write_file(dir / "installer-seed.bin", "");
    // One byte over the bound: the seed is left in place with its size unchanged, and no digest
    // name appears.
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

// A seed that another account could have written, or that is not a file of its own, is
// never imported: it goes, and a link's target or the other name of a second link stays
// as it was.
TEST(InstallerSeed, ASeedThatIsNotThisUsersAloneIsRemovedNotImported) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& seed, const fs::path& outside)> plant;
  };
  std::vector<Case> cases = {
      {"writable by others", [](const fs::path& seed, const fs::path&) { make_mode(seed, "seed", 0666); }},
      {"writable by the group", [](const fs::path& seed, const fs::path&) { make_mode(seed, "seed", 0620); }},
      {"a second name",
       [](const fs::path& seed, const fs::path& outside) {
         // The outside file lives in another TempDir, so whether it stays untouched can be checked
         // after the seed's folder is emptied.
         make_mode(outside, "seed", 0600);
         ASSERT_EQ(::link(outside.c_str(), seed.c_str()), 0);
       }},
      {"a symbolic link",
       [](const fs::path& seed, const fs::path& outside) {
         make_mode(outside, "seed", 0600);
         fs::create_symlink(outside, seed);
       }},
      {"a FIFO", [](const fs::path& seed, const fs::path&) { ASSERT_EQ(::mkfifo(seed.c_str(), 0600), 0); }},
  };
  // Handing a file to another account needs root, so this case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"another account's", [](const fs::path& seed, const fs::path&) {
                       make_mode(seed, "seed", 0644);
                       ASSERT_EQ(::chown(seed.c_str(), kOtherAccount, kOtherAccount), 0);
                     }});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TempDir elsewhere;
    c.plant(dir / "installer-seed.bin", elsewhere / "outside");
    du::import_installer_seed(dir.path());
    // The seed is removed in every case. A link's target or a hard link's other name keeps its
    // content.
    EXPECT_TRUE(names_in(dir.path()).empty());
    if (fs::exists(elsewhere / "outside")) {
      EXPECT_EQ(read_file(elsewhere / "outside"), "seed");
    }
  }
}

// The folder is used only when it is this user's own and no link: one that another
// account could fill is left as it is.
TEST(CacheFolder, AFolderThatIsNotThisUsersOwnIsLeftAlone) {
  TempDir dir;
  const auto fill = [](const fs::path& folder) {
    make(folder / "a.bin", "A", kNow - 1h);
    make(folder / "b.bin", "B", kNow - 2h);
    make(folder / "c.part", "C", kNow - 1000h);
    write_file(folder / "installer-seed.bin", "seed");
  };
  const std::set<std::string> filled = {"a.bin", "b.bin", "c.part", "installer-seed.bin"};
  fs::create_directory(dir / "real");
  fill(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  std::vector<fs::path> folders = {dir / "link"};
  // As root, a second folder owned by another account is tried as well. Without root only the link
  // case runs.
  if (::geteuid() == 0) {
    fs::create_directory(dir / "theirs");
    fill(dir / "theirs");
    ASSERT_EQ(::chown((dir / "theirs").c_str(), kOtherAccount, kOtherAccount), 0);
    folders.push_back(dir / "theirs");
  }
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder);
    du::import_installer_seed(folder);
    du::retain_cache(folder, folder / "k.bin", kNow);
    EXPECT_FALSE(du::open_cache_dir(folder));
    EXPECT_FALSE(du::ensure_cache_dir(folder));
    // No call, import or sweep, creates, moves or deletes anything in these folders, and open and
    // ensure both report failure.
    EXPECT_EQ(names_in(folder), filled);
  }
}

TEST(CacheFolder, IsCreatedAndKeptNarrow) {
  // With no umask, the folder's mode comes only from what ensure_cache_dir sets.
  const test_support::ScopedUmask none(0);
  TempDir dir;
  const auto cache = dir / "cache" / "updates";
  ASSERT_TRUE(du::ensure_cache_dir(cache));
  EXPECT_EQ(mode_of(cache), 0700u);
  // A folder that someone widened is narrowed again before it is used.
  ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
  make(cache / "a.bin", "A", kNow - 1h);
  make(cache / "b.bin", "B", kNow - 2h);
  // retain_cache narrows the folder back to 0700 before sweeping. The sweep then keeps a.bin, the
  // newer of the two.
  du::retain_cache(cache, cache / "k.bin", kNow);
  EXPECT_EQ(mode_of(cache), 0700u);
  EXPECT_EQ(names_in(cache), (std::set<std::string>{"a.bin"}));
}

TEST(CacheKey, RecordDigestOrSignatureDigest) {
  du::ReleasePayload record;
  record.sha256 = std::string(64, 'e');
  // A record's sha256 is used as the key unchanged. Without a record, the key is the digest of the
  // signature text.
  EXPECT_EQ(du::cache_key(record, "c2ln"), record.sha256);
  EXPECT_EQ(du::cache_key(std::nullopt, "c2ln"), sha(std::string_view("c2ln")));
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
  // The verified build replaces the stale one under the key's name, the patch's .part file goes,
  // and the sweep keeps the new build plus old1.bin, the newest other.
  const auto r = du::store_patched_artifact(opened(dir.path()), key, patch_sha);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, dir / du::bin_name(key));
  EXPECT_EQ(read_file(*r), "new build");
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{du::bin_name(key), "old1.bin"}));
}

TEST(StorePatchedArtifact, UnwritableCacheFailsAndLeavesNoVerifiedBuild) {
  TempDir dir;
  {
    // The folder went away after it was opened.
    fs::create_directory(dir / "gone");
    const auto gone = opened(dir / "gone");
    fs::remove(dir / "gone");
    // The folder handle outlives the folder itself, and storing fails with the cache-unavailable
    // error.
    const auto r = du::store_patched_artifact(gone, std::string(64, 'a'), "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "desktop_update_cache_unavailable");
  }
  // The rename fails when the final name is taken by a directory; the build it could not
  // store does not stay behind under its own name either.
  const std::string key(64, 'b');
  fs::create_directories(dir / du::bin_name(key) / "inside");
  write_file(dir / du::verified_name(key), "x");
  const auto r2 = du::store_patched_artifact(opened(dir.path()), key, "p");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "desktop_update_cache_unavailable");
  // symlink_status makes even a dangling link left under that name count as existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / du::verified_name(key))));
}

TEST(StoreFullDownload, StoredUnderTheContentDigest) {
  TempDir dir;
  const std::string bytes = "full build";
  // With a record the key is the content digest; without one it is the signature's.
  for (const std::string& key : {sha(bytes), sha(std::string_view("signature text"))}) {
    write_file(dir / du::part_name(key), bytes);
    const auto r = du::store_full_download(opened(dir.path()), key, sha(bytes));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, dir / du::bin_name(sha(bytes)));
    EXPECT_EQ(read_file(*r), bytes);
    EXPECT_FALSE(fs::exists(dir / du::part_name(key)));
    EXPECT_EQ(fs::exists(dir / du::bin_name(key)), key == sha(bytes));
  }
}

TEST(StoreFullDownload, FailedRenameKeepsThePartFile) {
  TempDir dir;
  const std::string key(64, 'c');
  const std::string bytes = "full build";
  const auto r = du::store_full_download(opened(dir.path()), key, sha(bytes));  // no ".part" to move
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "desktop_update_cache_unavailable");
  write_file(dir / du::part_name(key), bytes);
  fs::create_directories(dir / du::bin_name(sha(bytes)) / "inside");
  // A directory now blocks the final name, so the rename fails and the .part file is kept with its
  // bytes intact.
  const auto r2 = du::store_full_download(opened(dir.path()), key, sha(bytes));
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(), "desktop_update_cache_unavailable");
  EXPECT_EQ(read_file(dir / du::part_name(key)), bytes);
}

}  // namespace
