#include "engine/api/core/errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vorn::engine::dump_json;
using vorn::engine::api::anthropic_error;
using vorn::engine::api::Error;

TEST(ApiError, MessageAndFieldAloneMakeA400InvalidRequest) {
  const Error error("n is outside the supported range", "n");
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(dump_json(error.body()),
            R"({"error":{"message":"n is outside the supported range","type":"invalid_request_error","param":"n","code":null}})");
}

TEST(ApiError, EmptyParamAndCodeAreNullButAnEmptyTypeStaysAString) {
  const Error error("busy", "", "", 503, "");
  EXPECT_EQ(dump_json(error.body()), R"({"error":{"message":"busy","type":"","param":null,"code":null}})");
  const Error coded("too long", "messages", "context_length_exceeded", 400);
  EXPECT_EQ(dump_json(coded.body()),
            R"({"error":{"message":"too long","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})");
}

TEST(ApiError, CopiesKeepEveryField) {
  const Error original("gone", "model", "model_not_found", 404, "not_found");
  Error copy("other");
  copy = original;
  const Error constructed(original);
  for (const Error* e : {static_cast<const Error*>(&copy), &constructed}) {
    EXPECT_STREQ(e->what(), "gone");
    EXPECT_EQ(e->param, "model");
    EXPECT_EQ(e->code, "model_not_found");
    EXPECT_EQ(e->type, "not_found");
    EXPECT_EQ(e->status, 404);
  }
}

TEST(ApiError, AnthropicTypeFollowsTheStatusAlone) {
  const struct {
    int status;
    const char* type;
  } cases[] = {{400, "invalid_request_error"}, {401, "authentication_error"},
               {403, "permission_error"},      {404, "not_found_error"},
               {413, "request_too_large"},     {429, "rate_limit_error"},
               {503, "overloaded_error"},      {422, "api_error"},
               {500, "api_error"},             {200, "api_error"}};
  for (const auto& c : cases) {
    // The error's own type is never consulted.
    const Error error("no", "p", "c", c.status, "not_found_error");
    EXPECT_EQ(dump_json(anthropic_error(error)),
              std::string(R"({"type":"error","error":{"type":")") + c.type + R"(","message":"no"}})")
        << c.status;
  }
}

}  // namespace
