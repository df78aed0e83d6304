#pragma once
// The sockets libcurl opens for a handle, made close-on-exec from the start. libcurl opens
// them without that flag and keeps connections between requests, so without this every
// child the program starts (jobs, terminal commands, the server) would inherit the open
// connections of whichever thread fetched last.

#include <curl/curl.h>

namespace vorn::ai::http {

// Sets the handle's socket opener; call it again after `curl_easy_reset`.
void close_sockets_on_exec(CURL* handle);

}  // namespace vorn::ai::http
