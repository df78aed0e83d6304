// The keeper's wire format: a hand-over read back whole, and messages that are short,
// empty, over a limit or malformed give nothing. The malformed ones are written byte by
// byte here, as the layout is described, not with the encoder.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "common/files/fd.hpp"
#include "common/files/write.hpp"
#include "keys/platform/x11_hand_over.hpp"

namespace vorn::keys::platform::x11 {
namespace {

template <class T>
void add(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void add_text(std::string& out, const std::string& s) {
  add<std::uint64_t>(out, s.size());
  out += s;
}

// Reads one hand-over from a socket whose other end got `bytes` and was then closed.
std::optional<HandOver> read_from(const std::string& bytes) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  files::Fd reader(sv[0]);
  files::Fd writer(sv[1]);
  std::thread feed([&] {
    (void)files::write_all(writer.get(), bytes);
    writer.reset();
  });
  auto got = read_hand_over(reader.get());
  feed.join();
  return got;
}

TEST(KeysHandOver, AHandOverReadsBackWhole) {
  HandOver sent;
  sent.owner = 0x1234567;
  sent.entries = {{"UTF8_STRING", "UTF8_STRING", 8, "héllo"},
                  {"TARGETS", "ATOM", 32, std::string(3 * sizeof(long), '\x01')},
                  {"empty", "STRING", 16, ""},
                  {"big", "image/png", 8, std::string(300000, '\xAB')}};
  // The layout by hand: the encoder must write the same bytes.
  std::string expected;
  add<std::uint64_t>(expected, 0x1234567);
  add<std::uint32_t>(expected, 4);
  for (const auto& e : sent.entries) {
    add_text(expected, e.target);
    add_text(expected, e.type);
    add<std::int32_t>(expected, e.format);
    add_text(expected, e.data);
  }
  EXPECT_TRUE(encode_hand_over(sent) == expected);
  const auto got = read_from(expected);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->owner, sent.owner);
  ASSERT_EQ(got->entries.size(), sent.entries.size());
  for (std::size_t i = 0; i < sent.entries.size(); ++i) {
    EXPECT_EQ(got->entries[i].target, sent.entries[i].target);
    EXPECT_EQ(got->entries[i].type, sent.entries[i].type);
    EXPECT_EQ(got->entries[i].format, sent.entries[i].format);
    EXPECT_TRUE(got->entries[i].data == sent.entries[i].data) << i;
  }
}

TEST(KeysHandOver, ShortEmptyOversizedAndMalformedMessagesGiveNothing) {
  const auto header = [](std::uint32_t count) {
    std::string s;
    add<std::uint64_t>(s, 7);
    add<std::uint32_t>(s, count);
    return s;
  };
  const auto entry = [](std::int32_t format, std::uint64_t data_size, const std::string& data) {
    std::string s;
    add_text(s, "t");
    add_text(s, "STRING");
    add<std::int32_t>(s, format);
    add<std::uint64_t>(s, data_size);
    return s + data;
  };
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nothing at all (the helper ended without a hand-over)", ""},
      {"a cut header", header(1).substr(0, 10)},
      {"no entries", header(0)},
      {"more entries than allowed", header(kMaxHandOverEntries + 1)},
      {"a format that is not 8, 16 or 32", header(1) + entry(7, 2, "ab")},
      {"data cut short", header(1) + entry(8, 5, "ab")},
      {"a text over the size limit", header(1) + entry(8, kHandOverSizeLimit + 1, "")},
      {"an entry missing", header(2) + entry(8, 2, "ab")},
  };
  for (const auto& c : cases) EXPECT_FALSE(read_from(c.bytes)) << c.what;
  // The same message with a good format is read.
  EXPECT_TRUE(read_from(header(1) + entry(16, 2, "ab"))) << "the control case";
}

}  // namespace
}  // namespace vorn::keys::platform::x11
