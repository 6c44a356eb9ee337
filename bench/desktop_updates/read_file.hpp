#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop_updates/bytes.hpp"
#include "desktop_updates/release_file.hpp"
#include "sys/file.hpp"

// Whole-file read of the small inputs (keys, signature files).
inline desktop_updates::Bytes read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path);
    std::exit(2);
  }
  desktop_updates::Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// A release file opened as the engine opens one: its descriptor and measured length.
inline desktop_updates::BuildFile open_release(const char* path) {
  desktop_updates::BuildFile file;
  auto fd = sys::open_regular(path, &file.size);
  if (!fd) {
    std::fprintf(stderr, "cannot open %s\n", path);
    std::exit(2);
  }
  file.fd = std::move(*fd);
  return file;
}
