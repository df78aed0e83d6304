#include "guest/proto.hpp"

#include <gtest/gtest.h>

#include "common/jsonl/decoder.hpp"

namespace vorn::guest {
namespace {

Json j(std::string_view text) {
  return jsonl::parse(text);
}

template <class T>
std::string refusal(const Checked<T>& c) {
  const auto* r = std::get_if<Refusal>(&c);
  return r ? r->message : "accepted";
}

TEST(ParseExec, DefaultsCapsAndEnvironment) {
  auto r = parse_exec(j(R"({"cmd":"ls","cwd":"","env":{"B":5,"A":"x","C":false,"D":1.5}})"), "i");
  ASSERT_TRUE(std::holds_alternative<ExecRequest>(r)) << refusal(r);
  const auto& e = std::get<ExecRequest>(r);
  EXPECT_EQ(e.timeout, std::chrono::seconds(120));
  EXPECT_FALSE(e.cwd);
  EXPECT_FALSE(e.exclusive);
  EXPECT_EQ(e.env, (std::vector<std::pair<std::string, std::string>>{
                       {"A", "x"}, {"B", "5"}, {"C", "false"}, {"D", "1.5"}}));
  EXPECT_EQ(std::get<ExecRequest>(parse_exec(j(R"({"cmd":"x","timeout_s":90000})"), "i")).timeout,
            std::chrono::seconds(3600));
  EXPECT_EQ(std::get<ExecRequest>(parse_exec(j(R"({"cmd":"x","timeout_s":0.25})"), "i")).timeout,
            std::chrono::milliseconds(250));
  EXPECT_EQ(refusal(parse_exec(j(R"({"cmd":"x","timeout_s":-0.5})"), "i")),
            "timeout_s must be a positive number of seconds");
  EXPECT_EQ(refusal(parse_exec(j(R"({"cmd":"x","cwd":7})"), "i")), "cwd must be a string");
  EXPECT_EQ(refusal(parse_exec(j(R"x({"cmd":"x","env":{"BASH_FUNC_f%%":"()"}})x"), "i")),
            "env BASH_FUNC_f%% cannot be set for a command: it changes how programs are loaded or "
            "how the shell starts");
  EXPECT_EQ(refusal(parse_exec(j(R"({"cmd":"x","env":{"":"1"}})"), "i")),
            "env name \"\" is not valid");
  EXPECT_EQ(refusal(parse_exec(j(R"({"cmd":"x","env":{"A":"a\u0000"}})"), "i")),
            "env A contains a NUL character");
  EXPECT_EQ(refusal(parse_exec(j(R"({"cmd":"x","env":{"A":[1]}})"), "i")),
            "env A must be a string");
  EXPECT_TRUE(env_name_denied("LD_LIBRARY_PATH"));
  EXPECT_FALSE(env_name_denied("path"));
}

TEST(ParseFiles, LimitsAndBase64) {
  EXPECT_EQ(std::get<ReadRequest>(parse_read_file(j(R"({"path":"p"})"), "i")).max, 2000000u);
  EXPECT_EQ(std::get<ReadRequest>(parse_read_file(j(R"({"path":"p","max":100000000})"), "i")).max,
            8388608u);
  EXPECT_EQ(std::get<ReadRequest>(parse_read_file(j(R"({"path":"p","max":0})"), "i")).max, 0u);
  EXPECT_EQ(refusal(parse_read_file(j(R"({"path":"p","max":1e3})"), "i")),
            "max must be a whole number of bytes");
  for (auto text : {R"({"path":"p","data_b64":"QQ"})", R"({"path":"p","data_b64":" QQ== "})"}) {
    auto w = parse_write_file(j(text), "i");
    ASSERT_TRUE(std::holds_alternative<WriteRequest>(w)) << refusal(w);
    EXPECT_EQ(std::get<WriteRequest>(w).data, "A");
  }
  EXPECT_EQ(
      std::get<WriteRequest>(parse_write_file(j(R"({"path":"p","data_b64":"","mode":511})"), "i"))
          .mode,
      511u);
  EXPECT_EQ(refusal(parse_write_file(j(R"({"path":"p","data_b64":"QQ","mode":-1})"), "i")),
            "mode must be permission bits from 0 to 0o777 (511)");
  EXPECT_EQ(refusal(parse_write_file(j(R"({"path":"p","data_b64":"Q"})"), "i")),
            "data_b64 is not base64: Invalid input length: 1");
  EXPECT_EQ(refusal(parse_write_file(j(R"({"path":"p","data_b64":"QQ*A"})"), "i")),
            "data_b64 is not base64: Invalid symbol 42, offset 2.");
}

TEST(NumberText, AsTheClientWroteIt) {
  EXPECT_EQ(number_text(j("7")), "7");
  EXPECT_EQ(number_text(j("-3")), "-3");
  EXPECT_EQ(number_text(j("1.5")), "1.5");
  EXPECT_EQ(number_text(j("1.0")), "1.0");
  EXPECT_EQ(number_text(j("1e20")), "1e20");
  EXPECT_EQ(number_text(j("-0")), "-0.0");
}

}  // namespace
}  // namespace vorn::guest
