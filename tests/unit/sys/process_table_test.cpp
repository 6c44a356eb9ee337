/*
 * Tests parsing of process stat lines and of the btime line in the system stat file, and
 * ProcessTable loading from a fake proc tree or the real one. The FakeProc fixture builds a tree
 * whose stat file says btime 1000. Each process stat there records its start as whole seconds
 * after boot plus one tick, and the table must turn this into whole epoch seconds. Entries whose
 * stat is missing, malformed or too short, or whose id differs from their folder's name, are left
 * out.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "sys/process_table.hpp"

namespace fs = std::filesystem;

TEST(StatLine, ReadsIdParentAndStartTicks) {
  struct Case {
    std::string line;
    bool ok;
    std::uint32_t pid, parent;
    std::uint64_t ticks;
  };
  const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 4242 1 2 3\n";  // fields 5..22 end in 4242
  // Rejected lines cover a negative or non-numeric parent, a non-numeric pid, a name with no
  // closing parenthesis, too few fields, and a start tick of 2^64, one past the uint64 maximum.
  const Case cases[] = {
      {"17 (sh) S 1" + tail, true, 17, 1, 4242},
      {"17 (Web Content) R 9" + tail, true, 17, 9, 4242},
      // A name may hold ") (", spaces and digits: only the last ")" ends it.
      {"17 (a) 5 (b) c) S 33" + tail, true, 17, 33, 4242},
      {"1 (init) S 0" + tail, true, 1, 0, 4242},
      {"17 () S 2" + tail, true, 17, 2, 4242},
      {"17 (sh) S -1" + tail, false, 0, 0, 0},
      {"17 (sh) S x" + tail, false, 0, 0, 0},
      {"x (sh) S 1" + tail, false, 0, 0, 0},
      {"17 (sh S 1" + tail, false, 0, 0, 0},
      {"17 (sh) S 1 0 0", false, 0, 0, 0},
      {"17 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 18446744073709551616", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto f = sys::parse_stat_line(c.line);
    ASSERT_EQ(f.has_value(), c.ok) << c.line;
    if (!f) continue;
    EXPECT_EQ(f->pid, c.pid) << c.line;
    EXPECT_EQ(f->parent, c.parent) << c.line;
    EXPECT_EQ(f->start_ticks, c.ticks) << c.line;
  }
}

TEST(StatLine, BootTimeIsTheBtimeLine) {
  // Only a line whose first word is exactly btime counts; "btimes" and a non-numeric value give no
  // result.
  EXPECT_EQ(sys::parse_boot_time("cpu 1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n"), 1700000000u);
  EXPECT_EQ(sys::parse_boot_time("btime 12"), 12u);
  EXPECT_FALSE(sys::parse_boot_time("cpu 1\nbtimes 5\n"));
  EXPECT_FALSE(sys::parse_boot_time("btime x\n"));
  EXPECT_FALSE(sys::parse_boot_time(""));
}

class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id and test name so that runs and tests do not share a
    // tree; remove_all first clears any leftovers.
    root = fs::temp_directory_path() / ("proc-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    write(root / "stat", "cpu 0 0\nbtime 1000\n");
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // A process started `seconds` after boot (plus a fraction that must be cut off).
  void add(std::uint32_t pid, std::uint32_t parent, std::uint64_t seconds, const char* name = "p") {
    // With 100 ticks per second, for example, 5 seconds becomes 501 ticks; dropping the extra tick
    // gives 5, and so 1005 with btime 1000.
    const std::uint64_t ticks = seconds * static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) + 1;
    write(root / std::to_string(pid) / "stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
                                                   " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 " + std::to_string(ticks) +
                                                   " 0\n");
  }

  fs::path root;
};

TEST_F(FakeProc, LoadsEveryProcessByIdWithStartSecondsSinceTheEpoch) {
  add(30, 1, 5);
  // The name contains ") x", and the start at boot gives exactly btime, 1000.
  add(4, 0, 0, "init) x");
  add(100, 30, 7);
  write(root / "self" / "stat", "garbage");
  write(root / "55" / "stat", "56 (liar) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");  // id disagrees
  write(root / "66" / "stat", "66 (short) S 1\n");
  fs::create_directories(root / "77");  // ended while listed: no stat any more
  sys::ProcessTable table(root);
  table.load_all();
  // processes() is expected in ascending id order, whatever order the directory listing gives.
  const std::vector<sys::ProcessInfo> expected{{4, 0, 1000}, {30, 1, 1005}, {100, 30, 1007}};
  EXPECT_EQ(table.processes(), expected);
}

TEST_F(FakeProc, LoadsOneIdIntoATableAndDropsItWhenGone) {
  add(30, 1, 5);
  add(31, 1, 6);
  sys::ProcessTable table(root);
  table.load_one(31);
  ASSERT_NE(table.find(31), nullptr);
  EXPECT_EQ(table.find(30), nullptr);  // only the id asked for
  EXPECT_EQ(table.find(31)->start_time, 1006u);
  // Rewriting 31 with another parent and start shows that load_one replaces the stored entry.
  add(31, 2, 9);  // the id now belongs to another process
  table.load_one(31);
  EXPECT_EQ(*table.find(31), (sys::ProcessInfo{31, 2, 1009}));
  // Once the folder is gone, load_one removes the id from the table.
  fs::remove_all(root / "31");
  table.load_one(31);
  EXPECT_EQ(table.find(31), nullptr);
  // An id with no folder adds nothing.
  table.load_one(12345);
  EXPECT_TRUE(table.processes().empty());
}

TEST_F(FakeProc, WithoutBootTimeNothingLoads) {
  // Without a btime line no start time can be computed, so load_all leaves the table empty.
  write(root / "stat", "cpu 0 0\n");
  add(30, 1, 5);
  sys::ProcessTable table(root);
  table.load_all();
  EXPECT_TRUE(table.processes().empty());
}

TEST(ProcessTable, SeesThisProcessAndItsParent) {
  sys::ProcessTable table;
  table.load_all();
  const auto* self = table.find(static_cast<std::uint32_t>(::getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(self->start_time, static_cast<std::uint64_t>(now));
  EXPECT_GT(self->start_time, 1'500'000'000u);
  sys::ProcessTable one;
  // load_one for this process must yield the same entry that load_all found.
  one.load_one(self->pid);
  ASSERT_EQ(one.processes().size(), 1u);
  EXPECT_EQ(one.processes()[0], *self);
}
