#pragma once
// Model parts fetched chunk by chunk from their download list: files preallocated at their
// sizes and written in place, every chunk checked against its SHA-256 and recorded by a
// marker once its bytes are on disk, so an interrupted run resumes chunk by chunk. Several
// workers share the chunks; a chunk far slower than the part's usual speed gets one second
// connection once the queue is empty, and the first to finish with the right bytes wins.

#include "manager/download.hpp"
#include "manager/download_list.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorn::ai::download {

inline constexpr std::chrono::seconds kHedgeAfter{10};

// Brings `part_folder` up to date with `entries` (a parsed download list) fetched from
// "{base_url}/{path}". `report` runs on the calling thread at most every 500 ms. Every folder
// below `anchor` (the models folder; empty: the part folder) is reached without following a
// link (PartFolder).
Status fetch_chunks(const std::string& base_url, const std::filesystem::path& part_folder,
                    const std::vector<DownloadEntry>& entries, DownloadProgress& progress,
                    uint64_t connections, const std::function<void()>& report,
                    const Seams& seams = real_seams(), const std::filesystem::path& anchor = {});

}  // namespace vorn::ai::download
