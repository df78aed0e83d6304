#include "manager/curl_sockets.hpp"

#include <sys/socket.h>

namespace vorn::ai::http {

namespace {

// One call, so no child spawned by another thread meanwhile can get the socket.
curl_socket_t open_socket(void* /*user*/, curlsocktype /*purpose*/, struct curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void close_sockets_on_exec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace vorn::ai::http
