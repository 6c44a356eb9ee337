#pragma once
// Temporary folders, files and real minisign key pairs and signatures.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace test_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view content);
// Runs a shell command; fails the current test when it does not exit with 0.
void run(const std::string& command);

// A minisign key pair made by the real tool in its own folder.
class KeyPair {
 public:
  KeyPair();
  // The configuration's form of the public key: base64 of the public-key file.
  std::string pubkey_config_text() const;
  // The manifest's form of a signature of `data`: base64 of the signature file.
  // `legacy` signs the data itself ("Ed"); otherwise its BLAKE2b-512 hash ("ED").
  std::string sign(std::string_view data, bool legacy = false, std::string_view trusted_comment = {}) const;

 private:
  TempDir dir_;
};

}  // namespace test_support
