/*
 * Gives a test a throwaway home folder and restores everything it touched. The constructor makes a
 * unique folder with mkdtemp and changes the variables through set and unset, which record each
 * variable's earlier value the first time it is touched. The destructor puts back the umask and
 * every recorded variable, then deletes the folder. read_file, write_file and mode_of let tests
 * check what the code under test wrote there.
 */
#pragma once
// Points HOME and the XDG directories at a fresh temporary folder for one test, clears
// the variables the shell reads and sets the umask to 022, restoring all of it
// afterwards.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace test_support {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-home-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place, so the path must be a writable buffer.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("no temporary folder");
    root = tmpl;
    set("HOME", root.string());
    set("XDG_DATA_HOME", (root / "data").string());
    set("XDG_CACHE_HOME", (root / "cache").string());
    set("XDG_CONFIG_HOME", (root / "config").string());
    // Unsetting still records the variable, so a value the runner had set comes back afterwards.
    unset("QUORVEX_DESKTOP_READY_FILE");
    old_umask_ = ::umask(022);
  }
  ~TempHome() {
    ::umask(old_umask_);
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ignored;
    // Giving the owner full rights first lets remove_all delete folders a test made unreadable;
    // the error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(root, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(root, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  std::filesystem::path root;

 private:
  void remember(const std::string& name) {
    // Only the first change of a name is recorded, so a variable changed twice is restored to its
    // value from before the test; an absent variable is saved as nullopt and unset again.
    if (saved_.count(name) != 0) return;
    const char* v = std::getenv(name.c_str());
    saved_[name] = v != nullptr ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
  mode_t old_umask_ = 022;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  // Missing parent folders are created, and an existing file is truncated.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Permission bits of a path; all ones when it cannot be examined.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0xffffffffu;
  // Masking with 07777 drops the file-type bits: a regular file with mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

}  // namespace test_support
