#pragma once
// Unpacking an engine archive (gzip-compressed tar) into a staging folder, entry by entry,
// under rules that keep every byte inside that folder: only plain names in entry paths,
// only files, folders, hard and symbolic links, and every link judged by where it leads
// once the links already unpacked are followed. Owners, permission bits beyond the umask
// (setuid, setgid, sticky), extended attributes and ACLs are never restored.
//
// Any answer but success from the disk writer fails the unpack (libarchive reports a write
// that ENOSPC or EIO cut short as a mere warning), and every file's size on disk must equal
// its header's. The process's working folder is never touched: the writer runs on a thread
// whose working folder is the staging folder's descriptor.

#include "manager/failure.hpp"

#include <filesystem>

namespace vorn::ai::install {

// Unpacks `archive` into `folder` (which must exist). Failures carry the reason alone:
// "a damaged archive: {}", "the archive names a path outside its folder: {}", "the archive
// holds a device or pipe: {}", "the archive links {} outside its folder ({})", "{}: {}"
// (the entry's path and the writer's error, or "{} bytes written of {}").
Status unpack_archive(const std::filesystem::path& archive, const std::filesystem::path& folder);

}  // namespace vorn::ai::install
