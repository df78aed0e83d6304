#include "manager/service/local_http.hpp"

#include "manager/curl_sockets.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <mutex>

namespace vorn::ai::service {
namespace {

// An answer body larger than this is cut: the callers read a status text or a short reply.
constexpr size_t kBodyCap = 1 << 20;

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (body->size() < kBodyCap) body->append(data, std::min(n, kBodyCap - body->size()));
  return n;
}

// A libcurl handle for one request. A handle kept between requests would keep the wake-up
// socket pair libcurl opens for its transfers, and that pair is not close-on-exec: every
// program the process starts would inherit it.
struct Handle {
  CURL* easy = nullptr;
  Handle() {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    easy = curl_easy_init();
  }
  ~Handle() {
    if (easy) curl_easy_cleanup(easy);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

}  // namespace

LocalAnswer local_request(const std::string& url, const std::optional<std::string>& post_body,
                          const std::vector<std::string>& headers, std::chrono::seconds limit) {
  const Handle handle;
  LocalAnswer answer;
  if (!handle.easy) {
    answer.error = "cannot make an HTTP client";
    return answer;
  }
  CURL* e = handle.easy;
  http::close_sockets_on_exec(e);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count() * 1000));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, take_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  if (post_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post_body->size()));
  }
  const CURLcode rc = curl_easy_perform(e);
  if (list) curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    answer.error = curl_easy_strerror(rc);
    answer.body.clear();
    return answer;
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  answer.answered = true;
  answer.status = static_cast<uint16_t>(status);
  return answer;
}

bool local_port_open(uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace vorn::ai::service
