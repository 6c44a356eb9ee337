#pragma once
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "desktop_updates/bytes.hpp"

// Whole-file read, as the engine holds every artifact in memory.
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
