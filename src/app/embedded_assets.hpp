#pragma once
// The web pages the program carries inside itself (web/ at build time), and their lookup.

#include <cstddef>
#include <optional>
#include <string_view>

#include "shell/shell.hpp"

namespace corvanta::app {

struct EmbeddedAsset {
  const char* path;  // "/index.html"; its type comes from the one content-type table
  const unsigned char* data;
  size_t size;
};

extern const EmbeddedAsset kEmbeddedAssets[];  // ends with a null path

// The asset at `path` ("index.html" and "/index.html" are the same), if the program carries it.
std::optional<shell::Asset> find_asset(std::string_view path);

// As the shell's asset lookup answers: a path the program does not carry gets the HTML entry page,
// which is why a caller that looks for a marker file must check the MIME type.
shell::Asset lookup_asset(std::string_view path);

}  // namespace corvanta::app
