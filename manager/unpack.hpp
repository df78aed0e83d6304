#pragma once
// Unpacking an engine archive (gzip-compressed tar) into a staging folder, entry by entry,
// under rules that keep every byte inside that folder: only plain names in entry paths,
// only files, folders, hard and symbolic links, and every link judged by where it leads
// once the links already unpacked are followed. Owners, permission bits beyond the umask
// (setuid, setgid, sticky), extended attributes and ACLs are never restored.

#include "manager/failure.hpp"

#include <filesystem>

namespace vorn::ai::install {

// Unpacks `archive` into `folder` (which must exist). Failures carry the reason alone:
// "a damaged archive: {}", "the archive names a path outside its folder: {}", "the archive
// holds a device or pipe: {}", "the archive links {} outside its folder ({})", "{}: {}".
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace vorn::ai::install
