// The HTTPS client's entry points that do not depend on how a transfer runs: its errors,
// reading whole bodies, local files (file:// URLs) and the grant token's renewal around a
// download request. Transfers are in http_transfer.cpp, proxies in http_proxy.cpp, the mirror
// in http_mirror.cpp.
#include "manager/http.hpp"

#include "manager/account.hpp"
#include "manager/heap_reserve.hpp"
#include "manager/http_parts.hpp"

#include "common/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vorn::ai::http {

// ---------------------------------------------------------------------------------------
// Errors

HttpError HttpError::refused(uint16_t status, std::string url) {
  HttpError e;
  e.kind_ = Kind::Refused;
  e.status_ = status;
  e.text_ = std::move(url);
  return e;
}

HttpError HttpError::failed(std::string text) {
  HttpError e;
  e.kind_ = Kind::Failed;
  e.text_ = std::move(text);
  return e;
}

HttpError HttpError::own(Failure failure) {
  HttpError e;
  e.kind_ = Kind::Own;
  e.own_ = std::move(failure);
  return e;
}

std::string HttpError::text() const {
  switch (kind_) {
    case Kind::Refused:
      if (status_ == 404) return text_ + " is not on the site (404)";
      return "the site refused " + text_ + " (" + std::to_string(status_) + ")";
    case Kind::Failed:
      return text_;
    case Kind::Own:
      return own_.message;
  }
  return text_;
}

Failure HttpError::into_failure() const {
  if (kind_ == Kind::Own) return own_;
  return Failure{text(), 1};
}

namespace parts {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

Outcome<std::string> read_all(Body& body, uint64_t cap, std::optional<uint64_t> expected) {
  constexpr uint64_t kStep = 1 << 18;
  constexpr uint64_t kRoomAtOnce = 256ull << 20;
  constexpr size_t kMapperFrom = size_t{8} << 20;
  constexpr size_t kMapperAhead = size_t{16} << 20;
  std::string out;
  // Page by page, first touches cost more than the copying on some virtual machines: each
  // buffer is mapped in large pages as it is written, or else step by step in one call each.
  bool on_touch = false;
  size_t mapped = 0;
  auto grow_to = [&](size_t capacity) {
    std::string bigger;
    bigger.reserve(capacity);
    on_touch = map_on_touch(bigger.data(), capacity);
    mapped = 0;
    bigger.append(out);
    out.swap(bigger);
  };
  if (expected) {
    grow_to(static_cast<size_t>(*expected < cap ? *expected + 1 : cap));
  } else if (cap >= kStep && cap <= kRoomAtOnce) {
    grow_to(static_cast<size_t>(cap));
    if (!on_touch) out = std::string();  // grown as it fills instead
  }
  // Large rooms are mapped on another thread ahead of the writing, all of it when the answer
  // told its length: the first touches then overlap the transfer.
  std::optional<MapperAhead> mapper;
  auto map_room = [&] {
    mapper.reset();
    if (out.capacity() >= kMapperFrom) {
      mapper.emplace(out.data(), out.capacity(), expected ? 0 : kMapperAhead);
    }
  };
  map_room();
  while (out.size() < cap) {
    const size_t used = out.size();
    const auto want = static_cast<size_t>(std::min<uint64_t>(kStep, cap - used));
    if (out.capacity() < used + want) {
      mapper.reset();  // before the room moves
      grow_to(std::max(out.capacity() * 2, used + want));
      map_room();
    }
    if (!mapper && !on_touch && mapped < used + want) {
      const auto end = std::min(out.capacity(), used + 4 * kStep);
      map_ahead(out.data() + mapped, end - mapped);
      mapped = end;
    }
    // Appended in place: room that is written at once is not zeroed first.
    auto n = body.append(out, want);
    if (!n) return n.error();
    if (*n == 0) break;
    if (mapper) mapper->wrote(out.size());
  }
  return out;
}


}  // namespace parts

namespace {

using parts::read_all;
using parts::starts_with;

// ---------------------------------------------------------------------------------------
// Local files

class FileBody : public Body {
 public:
  FileBody(int fd, uint64_t left) : fd_(fd), left_(left) {}
  ~FileBody() override { ::close(fd_); }
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  Outcome<size_t> read(char* buffer, size_t size) override {
    if (left_ == 0) return size_t{0};
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, static_cast<size_t>(std::min<uint64_t>(size, left_)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return HttpError::failed(vorn::files::os_error_text(errno));
      left_ -= static_cast<uint64_t>(n);
      if (n == 0) left_ = 0;
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  uint64_t left_;
};

Outcome<HttpResponse> fetch_file(const std::string& url, const std::optional<ByteRange>& range) {
  const std::string path = url.substr(7);
  // O_NONBLOCK: a FIFO must not hang the open; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT) return HttpError::refused(404, url);
    return HttpError::failed(path + ": " + vorn::files::os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return HttpError::failed(path + ": not a regular file");
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  HttpResponse r;
  if (range) {
    if (::lseek(fd, static_cast<off_t>(std::min<uint64_t>(range->start, INT64_MAX)), SEEK_SET) < 0) {
      const int err = errno;
      ::close(fd);
      return HttpError::failed(vorn::files::os_error_text(err));
    }
    r.status = 206;
    r.range_start = range->start;
    r.length = file_range_length(size, range->start, range->end);
    r.body = std::make_unique<FileBody>(fd, *r.length);
  } else {
    r.status = 200;
    r.length = size;
    r.body = std::make_unique<FileBody>(fd, size);
  }
  return r;
}

}  // namespace

Outcome<size_t> Body::append(std::string& out, size_t size) {
  const size_t at = out.size();
  out.resize(at + size);
  auto n = read(out.data() + at, size);
  out.resize(n ? at + *n : at);
  return n;
}

std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text) {
  const auto at = text.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(text.substr(0, at)), std::string(text.substr(at + 3)));
}

uint64_t file_range_length(uint64_t size, uint64_t start, std::optional<uint64_t> end) {
  if (size == 0 || start >= size) return 0;
  const uint64_t last = end ? std::min(*end, size - 1) : size - 1;
  if (start > last) return 0;
  return last - start + 1;
}

Outcome<HttpResponse> fetch(const std::string& url, const std::optional<ByteRange>& range,
                            TimeLimit limit) {
  if (starts_with(url, "file://")) return fetch_file(url, range);
  const auto token = account::grant_token_for(url);
  auto r = get(url, range, limit, token);
  if (r || !token || r.error().kind() != HttpError::Kind::Refused || r.error().status() != 401) {
    return r;
  }
  if (auto renewal = account::renew_grant_if(*token)) return *renewal;
  const auto fresh = account::grant_token_for(url);
  if (!fresh) return HttpError::failed(url + ": the download server refused a fresh grant (401)");
  auto again = get(url, range, limit, fresh);
  if (!again && again.error().kind() == HttpError::Kind::Refused && again.error().status() == 401) {
    return HttpError::failed(url + ": the download server refused a fresh grant (401)");
  }
  return again;
}

Outcome<std::string> get_bytes(const std::string& url, uint64_t max_bytes, uint64_t seconds) {
  auto r = open_download(url, std::nullopt, std::chrono::seconds(seconds));
  if (!r) return r.error();
  const uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
  auto body = read_all(*r->body, cap, r->length);
  if (!body) return HttpError::failed(url + ": " + body.error().text());
  if (body->size() > max_bytes) {
    return HttpError::failed(url + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return body;
}

}  // namespace vorn::ai::http
