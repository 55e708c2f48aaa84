#pragma once
// Installing an update package: a gzip-compressed tar of the whole installed tree, paths relative
// to the tree's root. It is unpacked into a new folder beside the tree, on the same file system,
// and the two are then exchanged in one rename, so the tree is at every moment either the old one
// or the new one whole. The old one is removed afterwards.
//
// The package was checked against its signature before it gets here; it is still read with care:
// only regular files and folders, no absolute path and no "..", at most kMaxPackageEntries
// entries and kMaxUnpackedBytes in all. Anything else refuses the package, and the half-made
// folder is removed with nothing changed.

#include "app/interface/error.hpp"

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>

namespace tovana::app {

inline constexpr std::size_t kMaxPackageEntries = 100'000;
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{4} << 30;

// A fresh name beside `tree` for a working file or folder: "<tree name>.<what>-<random hex>".
std::filesystem::path beside(const std::filesystem::path& tree, std::string_view what);

// Unpacks `package` and puts it in place of `tree` (which need not exist yet).
tl::expected<void, Error> install_package(const std::filesystem::path& package,
                                          const std::filesystem::path& tree);

}  // namespace tovana::app
