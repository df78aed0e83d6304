#include "manager/compat.hpp"

#include "manager/console.hpp"
#include "manager/download.hpp"
#include "manager/home.hpp"
#include "manager/install.hpp"
#include "manager/json_read.hpp"
#include "manager/text.hpp"

#include "common/files/files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <cerrno>
#include <limits>
#include <vector>

namespace vorn::ai::compat {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kArHeader = 60;
constexpr size_t kBuffer = 8192;           // reads of the package
constexpr size_t kOutBuffer = 64 * 1024;   // decompressed output per write

Failure io_failure(int err) {
  return Failure::from_io(files::os_error_text(err));
}

Failure damaged() {
  return Failure{"a damaged .deb", 1};
}

// A descriptor that closes with its owner.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's error.
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// pread of exactly `n` bytes, or the errno (0 when the file ended first).
std::optional<int> read_exact_at(int fd, char* buf, size_t n, uint64_t offset) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    if (r == 0) return 0;
    got += static_cast<size_t>(r);
  }
  return std::nullopt;
}

bool write_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Reads the member's bytes in 8 KiB pieces and hands each to `sink`.
template <class Sink>
Status each_piece(int fd, const ArMember& member, Sink&& sink) {
  char buf[kBuffer];
  uint64_t left = member.size;
  uint64_t at = member.offset;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
    const ssize_t r = ::pread(fd, buf, want, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return io_failure(errno);
    if (r == 0) return Failure::from_io("unexpected end of file");
    if (auto s = sink(buf, static_cast<size_t>(r)); !s) return s;
    left -= static_cast<uint64_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return done();
}

std::string lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR:
      return "cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory usage limit reached";
    case LZMA_FORMAT_ERROR:
      return "file format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "compressed data is corrupt";
    case LZMA_BUF_ERROR:
      return "unexpected end of input";
    default:
      return "xz error " + std::to_string(static_cast<int>(r));
  }
}

Status extract_xz(int in, const ArMember& member, int out) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) {
    return Failure{"data.tar.xz: cannot allocate memory", 1};
  }
  struct End {
    lzma_stream* s;
    ~End() { lzma_end(s); }
  } end{&strm};
  std::vector<char> out_storage(kOutBuffer);
  char* const outbuf = out_storage.data();
  bool finished = false;
  auto pump = [&](lzma_action action) -> Status {
    for (;;) {
      strm.next_out = reinterpret_cast<uint8_t*>(outbuf);
      strm.avail_out = kOutBuffer;
      const lzma_ret r = lzma_code(&strm, action);
      const size_t produced = kOutBuffer - strm.avail_out;
      if (produced > 0 && !write_all(out, outbuf, produced)) return io_failure(errno);
      if (r == LZMA_STREAM_END) {
        finished = true;
        return done();
      }
      if (r != LZMA_OK) return Failure{"data.tar.xz: " + lzma_text(r), 1};
      if (strm.avail_in == 0 && strm.avail_out != 0) return done();
    }
  };
  auto fed = each_piece(in, member, [&](const char* data, size_t n) -> Status {
    if (finished) return done();
    strm.next_in = reinterpret_cast<const uint8_t*>(data);
    strm.avail_in = n;
    return pump(LZMA_RUN);
  });
  if (!fed) return fed;
  if (!finished) {
    strm.next_in = nullptr;
    strm.avail_in = 0;
    if (auto s = pump(LZMA_FINISH); !s) return s;
    if (!finished) return Failure{"data.tar.xz: unexpected end of input", 1};
  }
  return done();
}

Status extract_gz(int in, const ArMember& member, int out) {
  z_stream strm{};
  if (inflateInit2(&strm, 16 + MAX_WBITS) != Z_OK) return Failure::from_io("cannot allocate memory");
  struct End {
    z_stream* s;
    ~End() { inflateEnd(s); }
  } end{&strm};
  std::vector<char> out_storage(kOutBuffer);
  char* const outbuf = out_storage.data();
  bool finished = false;
  auto fed = each_piece(in, member, [&](const char* data, size_t n) -> Status {
    if (finished) return done();
    strm.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    strm.avail_in = static_cast<uInt>(n);
    while (strm.avail_in > 0 && !finished) {
      strm.next_out = reinterpret_cast<Bytef*>(outbuf);
      strm.avail_out = kOutBuffer;
      const int r = inflate(&strm, Z_NO_FLUSH);
      const size_t produced = kOutBuffer - strm.avail_out;
      if (produced > 0 && !write_all(out, outbuf, produced)) return io_failure(errno);
      if (r == Z_STREAM_END) {
        finished = true;
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        return Failure::from_io(strm.msg ? std::string("corrupt deflate stream: ") + strm.msg
                                         : "corrupt deflate stream");
      } else if (r == Z_BUF_ERROR && produced == 0) {
        break;
      }
    }
    return done();
  });
  if (!fed) return fed;
  // Output still held inside the decoder after the last input.
  while (!finished) {
    strm.next_out = reinterpret_cast<Bytef*>(outbuf);
    strm.avail_out = kOutBuffer;
    const int r = inflate(&strm, Z_FINISH);
    const size_t produced = kOutBuffer - strm.avail_out;
    if (produced > 0 && !write_all(out, outbuf, produced)) return io_failure(errno);
    if (r == Z_STREAM_END) break;
    if (produced == 0) return Failure::from_io("unexpected end of file");
  }
  return done();
}

// True when `target` could lead out of the folder it is made in.
bool unsafe_link_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return true;
  size_t start = 0;
  while (start <= target.size()) {
    size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    if (target.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string lossy_trimmed_tail(std::string_view bytes, size_t keep) {
  auto text = text::trim(text::lossy_utf8(bytes));
  if (text.size() <= keep) return text;
  size_t cut = text.size() - keep;
  // Move forward to the start of a character.
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  return text.substr(cut);
}

std::vector<std::string> output_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::optional<int64_t> integer_member(const json::Ordered& answer, const char* key) {
  const auto* v = json::member(answer, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

bool inside(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (auto d = folder.begin(); d != folder.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *f != *d) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> package_folder(const fs::path& home, const CompatSpec& spec) {
  const std::string name = spec.cuda.empty() ? "cuda" : spec.cuda;
  if (!home::is_plain_name(name)) {
    return Failure{"a bad CUDA version in the catalog: " + text::quoted(spec.cuda), 1};
  }
  return home / "compat" / name;
}

std::optional<Outcome> recorded_result(const fs::path& home, const CompatSpec& spec) {
  auto folder = package_folder(home, spec);
  if (!folder) return std::nullopt;
  for (const char* file : {"ok.json", "failed.json"}) {
    const auto bytes = home::read_home_file(*folder / file);
    if (!bytes) continue;
    const auto parsed = json::parse_ordered(*bytes);
    if (!parsed || !parsed->is_object()) continue;
    const auto sha = json::string_member(*parsed, "sha256");
    if (!sha || *sha != spec.sha256) continue;
    if (std::string_view(file) == "ok.json") return Works{};
    return Fails{json::string_member(*parsed, "error").value_or("")};
  }
  return std::nullopt;
}

Result<std::vector<ArMember>> read_ar(const fs::path& deb) {
  OwnedFd fd(::open(deb.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return io_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_failure(errno);
  if (!S_ISREG(st.st_mode)) return Failure::from_io(deb.string() + ": not a regular file");
  const auto length = static_cast<uint64_t>(st.st_size);
  char magic[8];
  if (auto e = read_exact_at(fd.get(), magic, sizeof magic, 0)) {
    return *e == 0 ? Failure::from_io("unexpected end of file") : io_failure(*e);
  }
  if (std::string_view(magic, 8) != "!<arch>\n") return Failure{"not a .deb (ar) archive", 1};
  std::vector<ArMember> members;
  if (length < 8 + kArHeader) return members;
  uint64_t at = 8;
  while (at <= length && length - at >= kArHeader) {
    char header[kArHeader];
    if (auto e = read_exact_at(fd.get(), header, sizeof header, at)) {
      return *e == 0 ? Failure::from_io("unexpected end of file") : io_failure(*e);
    }
    std::string name = trim_ascii(text::lossy_utf8(std::string_view(header, 16)));
    name = text::trim(name);
    while (!name.empty() && name.back() == '/') name.pop_back();
    const auto size = text::parse_unsigned(text::trim(std::string_view(header + 48, 10)));
    if (!size) return damaged();
    const uint64_t data = at + kArHeader;
    // The member must lie inside the file; the sums are checked, as the size comes from it.
    if (*size > length - data) return damaged();
    members.push_back({std::move(name), data, *size});
    at = data + *size + (*size % 2);
  }
  return members;
}

Status extract_data(const fs::path& deb, const ArMember& member, const fs::path& tar) {
  const std::string& name = member.name;
  std::error_code ec;
  if (!ends_with(name, ".xz") && !ends_with(name, ".gz") && name != "data.tar") {
    fs::remove(tar, ec);
    return Failure{"the .deb's " + text::printable(name) +
                       " has a compression this installer does not read",
                   1};
  }
  OwnedFd in(::open(deb.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (in.get() < 0) return io_failure(errno);
  fs::remove(tar, ec);
  OwnedFd out(::open(tar.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (out.get() < 0) return io_failure(errno);
  Status s = done();
  if (ends_with(name, ".xz")) {
    s = extract_xz(in.get(), member, out.get());
  } else if (ends_with(name, ".gz")) {
    s = extract_gz(in.get(), member, out.get());
  } else {
    s = each_piece(in.get(), member, [&](const char* data, size_t n) -> Status {
      if (!write_all(out.get(), data, n)) return io_failure(errno);
      return done();
    });
  }
  if (!s) return s;
  if (const int err = out.close(); err != 0) return io_failure(err);
  return done();
}

Result<uint64_t> unpack(const fs::path& tar, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return io_failure(ec.value());
  OwnedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (dir.get() < 0) return io_failure(errno);

  struct ArchiveCloser {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return Failure::from_io("cannot allocate memory");
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), tar.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return Failure::from_io(archive_error_string(a.get()) ? archive_error_string(a.get())
                                                          : "cannot read the tar");
  }
  uint64_t files = 0;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      const char* e = archive_error_string(a.get());
      return Failure::from_io(e ? e : "a damaged tar");
    }
    const char* raw_path = archive_entry_pathname(entry);
    if (raw_path == nullptr) continue;
    const std::string path = raw_path;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find('/', start);
      if (end == std::string::npos) end = path.size();
      if (end > start) parts.push_back(path.substr(start, end - start));
      start = end + 1;
    }
    if (std::find(parts.begin(), parts.end(), "compat") == parts.end()) continue;
    const std::string& name = parts.back();
    if (name == "compat" || name == ".." || name == "." || name.empty()) continue;

    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) continue;
    if (type == AE_IFREG) {
      // A name an earlier entry left (a link, say) is replaced, never written through.
      ::unlinkat(dir.get(), name.c_str(), 0);
      OwnedFd out(::openat(dir.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
      if (out.get() < 0) return io_failure(errno);
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      la_int64_t written = 0;
      for (;;) {
        const int d = archive_read_data_block(a.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) {
          const char* e = archive_error_string(a.get());
          return Failure::from_io(e ? e : "a damaged tar");
        }
        if (offset > written) {
          if (::ftruncate(out.get(), offset) != 0 || ::lseek(out.get(), offset, SEEK_SET) < 0) {
            return io_failure(errno);
          }
        }
        if (!write_all(out.get(), static_cast<const char*>(block), size)) return io_failure(errno);
        written = offset + static_cast<la_int64_t>(size);
      }
      if (archive_entry_size(entry) > written &&
          ::ftruncate(out.get(), archive_entry_size(entry)) != 0) {
        return io_failure(errno);
      }
      if (::fchmod(out.get(), 0755) != 0) return io_failure(errno);
      if (const int err = out.close(); err != 0) return io_failure(err);
      ++files;
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (target == nullptr || unsafe_link_target(target)) continue;
      ::unlinkat(dir.get(), name.c_str(), 0);
      if (::symlinkat(target, dir.get(), name.c_str()) != 0) return io_failure(errno);
    }
  }
  return files;
}

json::Ordered probe_answer(const system_tools::Captured& run, const fs::path& engine) {
  json::Ordered answer = json::Ordered::object();
  if (!run.started) {
    answer["error"] = engine.string() + ": " + files::os_error_text(run.start_error);
    return answer;
  }
  if (run.timed_out) {
    answer["error"] = "cuda-probe did not finish in " + std::to_string(kProbeLimit.count()) + " s";
    return answer;
  }
  // An answer cut at the output cap is no answer.
  const auto lines =
      run.too_much_output ? std::vector<std::string>{} : output_lines(text::lossy_utf8(run.out));
  if (!lines.empty()) {
    if (auto parsed = json::parse_ordered(lines.back())) {
      if (parsed->is_object()) return std::move(*parsed);
      if (parsed->is_null()) return answer;
    }
  }
  auto err = lossy_trimmed_tail(run.err, 300);
  if (err.empty()) err = "exit " + system_tools::status_text(run.wait_status);
  answer["error"] = err;
  return answer;
}

Outcome judge(const json::Ordered& answer, const fs::path& folder) {
  const auto rc = integer_member(answer, "rc");
  const auto version = integer_member(answer, "version");
  const auto library = json::string_member(answer, "library");
  bool library_inside = false;
  if (library && !library->empty()) {
    std::error_code ec;
    const auto lib = fs::canonical(*library, ec);
    if (!ec) {
      std::error_code fec;
      auto base = fs::canonical(folder, fec);
      if (fec) base = folder;
      library_inside = inside(lib, base);
    }
  }
  if (rc == 0 && version && *version >= kMinimumVersion && library_inside) return Works{};
  if (const auto* e = json::member(answer, "error"); e != nullptr && e->is_string()) {
    return Fails{e->get<std::string>()};
  }
  if (rc == 0) return Fails{"the libraries did not load from their folder"};
  if (rc == 803) {
    return Fails{
        "the kernel driver is not one cuda-compat supports (CUDA_ERROR_SYSTEM_DRIVER_MISMATCH)"};
  }
  if (rc == 804) {
    return Fails{
        "forward compatibility is not supported on this GPU "
        "(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE)"};
  }
  return Fails{"cuInit returned " + std::to_string(rc.value_or(-1))};
}

Result<Outcome> install(const fs::path& home, const CompatSpec& spec, const fs::path& engine,
                        const std::string& library_path, const Fetch& fetch) {
  auto folder_r = package_folder(home, spec);
  if (!folder_r) return folder_r.failure();
  const fs::path folder = *folder_r;
  const std::string cuda = folder.filename().string();
  const fs::path compat_dir = home / "compat";
  std::error_code ec;
  fs::create_directories(compat_dir, ec);
  if (ec) return io_failure(ec.value());

  cli::print_flush("• Downloading NVIDIA's CUDA " + text::printable(spec.cuda) +
                   " forward compatibility libraries (" + cli::size_text(spec.bytes) + ")\n");
  const fs::path deb = compat_dir / ("cuda-compat-" + cuda + ".deb");
  if (auto fetched = fetch(spec, deb); !fetched) return fetched.failure();

  const fs::path temp = compat_dir / ("." + cuda + ".new");
  const fs::path tar = compat_dir / ("." + cuda + ".data.tar");
  fs::remove_all(temp, ec);

  auto members = read_ar(deb);
  if (!members) return members.failure();
  const ArMember* data = nullptr;
  for (const auto& m : *members) {
    if (m.name.rfind("data.tar", 0) == 0) {
      data = &m;
      break;
    }
  }
  if (data == nullptr) return Failure{"the .deb has no data.tar", 1};
  if (auto s = extract_data(deb, *data, tar); !s) {
    fs::remove(tar, ec);
    return s.failure();
  }
  auto files = unpack(tar, temp);
  fs::remove(tar, ec);
  if (!files) return files.failure();
  struct stat lst {};
  if (*files == 0 || ::lstat((temp / "libcuda.so.1").c_str(), &lst) != 0) {
    return Failure{"the package holds no compat/libcuda.so.1", 1};
  }
  fs::remove_all(folder, ec);
  fs::rename(temp, folder, ec);
  if (ec) return io_failure(ec.value());
  fs::remove(deb, ec);

  system_tools::RunOptions options;
  options.capture_stderr = true;
  options.env_set = {"LD_LIBRARY_PATH=" + folder.string() +
                     (library_path.empty() ? "" : ":" + library_path)};
  const auto run = system_tools::run_captured(
      engine.string(), {"cuda-probe"},
      std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit), options);
  auto answer = probe_answer(run, engine);
  answer["sha256"] = spec.sha256;
  auto outcome = judge(answer, folder);
  if (std::holds_alternative<Works>(outcome)) {
    if (auto w = home::write_atomic(folder / "ok.json", answer.dump(-1, ' ', false, json::Ordered::error_handler_t::replace), 0644); !w) {
      return w.failure();
    }
    const int64_t version = integer_member(answer, "version").value_or(0);
    cli::print_flush("✓ CUDA " + std::to_string(version / 1000) + "." +
                     std::to_string((version % 1000) / 10) + " runs with this driver through " +
                     text::printable(folder.string()) + "\n");
    return outcome;
  }
  const auto& message = std::get<Fails>(outcome).message;
  answer["error"] = message;
  if (auto w = home::write_atomic(folder / "failed.json", answer.dump(-1, ' ', false, json::Ordered::error_handler_t::replace), 0644); !w) {
    return w.failure();
  }
  cli::print_flush("✗ The forward compatibility libraries do not run here: " +
                   text::printable(message) + "\n");
  return outcome;
}

Fetch package_download(uint64_t connections) {
  return [connections](const CompatSpec& spec, const fs::path& deb) -> Status {
    install::ProgressLine line;
    {
      cli::ModeScope mode(cli::ConsoleMode::Download);
      auto fetched = download::download_file(spec.url, deb, spec.sha256, spec.bytes, line.progress,
                                             connections, [&line] { install::progress_update(line); });
      if (!fetched) return fetched;
    }
    install::progress_finish(line);
    return done();
  };
}

}  // namespace vorn::ai::compat
