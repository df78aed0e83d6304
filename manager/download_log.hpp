#pragma once
// The download log, HOME/logs/download.log: network retries and mirror decisions, one line
// per event with a UTC time stamp. Opened once per process for appending (a file over
// 8 MiB is first moved to download.log.1); failures to write are ignored; lines stay whole.

#include <string_view>

namespace vorn::ai::download {

void log(std::string_view message);

}  // namespace vorn::ai::download
