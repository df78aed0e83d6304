// Writes one chunk of a model file and records it, for the test that watches the system
// calls: marker_probe PART_FOLDER

#include "manager/download_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  namespace download = vorn::ai::download;
  if (argc != 2) return 2;
  const std::filesystem::path part = argv[1];
  download::DownloadEntry e{"w/x.bin", 5, 0, 5, std::string(64, 'c')};
  download::ChunkMarkers marks(part);
  auto folder = download::PartFolder::open(part, {}, true);
  if (!folder || !folder->make_sized_file(e.path, e.size)) return 1;
  auto file = download::list_path(part, e.path);
  int fd = ::open(file->c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::pwrite(fd, "hello", 5, 0) != 5) return 1;
  auto marked = marks.mark_done(e, fd);
  ::close(fd);
  if (!marked) {
    std::cerr << marked.failure().message << "\n";
    return 1;
  }
  std::cout << download::chunk_marker(e) << "\n";
  return 0;
}
