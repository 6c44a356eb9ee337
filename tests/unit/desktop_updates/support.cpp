/*
 * Test helpers: a uniquely named temporary folder that is deleted on destruction, whole-file
 * binary reads and writes, shell commands that must exit with 0, and minisign key pairs and
 * signatures made by the external tool at ORVEL_MINISIGN_PATH.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text/base64.hpp"

namespace test_support {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so afterwards templ holds the path of the
  // folder it created.
  std::string templ = (std::filesystem::temp_directory_path() / "orvel-updates-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void run(const std::string& command) {
  const int rc = std::system(command.c_str());
  // A failed ASSERT_EQ here returns only from run, not from the test that called it.
  ASSERT_EQ(rc, 0) << command;
}

KeyPair::KeyPair() {
  run(std::string(ORVEL_MINISIGN_PATH) + " -G -W -f -p '" + (dir_ / "key.pub").string() + "' -s '" +
      (dir_ / "key.sec").string() + "' >/dev/null 2>&1");
}

std::string KeyPair::pubkey_config_text() const { return text::base64_encode(read_file(dir_ / "key.pub")); }

std::string KeyPair::sign(std::string_view data, bool legacy, std::string_view trusted_comment) const {
  const auto file = dir_ / "data";
  const auto sig = dir_ / "data.minisig";
  write_file(file, data);
  // The secret-key, message and signature paths are wrapped in single quotes for the shell. The -t
  // trusted comment is added only when one is given.
  std::string cmd = std::string(ORVEL_MINISIGN_PATH) + " -S" + (legacy ? " -l" : "") + " -s '" +
                    (dir_ / "key.sec").string() + "' -m '" + file.string() + "' -x '" + sig.string() + "'";
  if (!trusted_comment.empty()) cmd += " -t '" + std::string(trusted_comment) + "'";
  run(cmd + " >/dev/null 2>&1");
  return text::base64_encode(read_file(sig));
}

}  // namespace test_support
