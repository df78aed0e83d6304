#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/api/server/drafts.hpp"

namespace vorn::engine::api {
namespace {

struct Fixture {
  Hub hub;
  Config settings;
  CacheTenant tenant{"", "shared", ""};
  std::unique_ptr<Drafts> drafts;

  explicit Fixture(bool offered = true, std::uint64_t budget = kDraftBytes) {
    hub.emit(Json{{"type", "ready"}, {"slots", 1}, {"drafts", offered}});
    drafts = std::make_unique<Drafts>(hub, budget);
  }

  std::vector<Json> sent() {
    std::vector<Json> out;
    for (const auto& line : hub.commands()) out.push_back(parse_json(line));
    return out;
  }
};

Json chat(const std::string& user) {
  return Json{{"messages", Json::array({Json{{"role", "system"}, {"content", "be brief"}},
                                        Json{{"role", "user"}, {"content", user}}})},
              {"stream", true},
              {"n", 1}};
}

Json assistant(const std::string& text) { return Json{{"role", "assistant"}, {"content", text}}; }

Json draft(const std::string& session, const std::string& id, const std::string& text) {
  return Json{{"session", session}, {"id", id}, {"text", text}};
}

std::string contents(const Json& request) {
  std::string out;
  for (const auto& message : request.at("messages")) {
    out += message.at("role").get<std::string>() + ":" + message.at("content").get<std::string>() + "|";
  }
  return out;
}

TEST(Drafts, ADraftExtendsTheRememberedExchangeWithTheTypedText) {
  Fixture f;
  f.drafts->remember("s1", chat("first"), assistant("answer"));
  ASSERT_TRUE(f.drafts->start(draft("s1", "d1", "next"), f.settings, f.tenant));
  const auto sent = f.sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].at("type"), "draft");
  EXPECT_EQ(sent[0].at("id"), "d1");
  EXPECT_EQ(sent[0].at("sessionId"), "s1");
  EXPECT_EQ(contents(sent[0]), "system:be brief|user:first|assistant:answer|user:next|");
}

TEST(Drafts, AnUnknownSessionStartsFromTheScopesSystemMessages) {
  Fixture f;
  EXPECT_FALSE(f.drafts->start(draft("s1", "d1", "x"), f.settings, f.tenant));
  f.drafts->seen(chat("earlier"), f.tenant);
  ASSERT_TRUE(f.drafts->start(draft("s2", "d1", "typed"), f.settings, f.tenant));
  EXPECT_EQ(contents(f.sent().at(0)), "system:be brief|user:typed|");
}

TEST(Drafts, RefusalsAnswerFalse) {
  Fixture off(false);
  off.drafts->seen(chat("a"), off.tenant);
  EXPECT_FALSE(off.drafts->start(draft("s", "d", "x"), off.settings, off.tenant));
  Fixture f;
  f.drafts->seen(chat("a"), f.tenant);
  CacheTenant private_tenant{"0123456789abcdef", "private", "0123456789abcdef"};
  EXPECT_FALSE(f.drafts->start(draft("s", "d", "x"), f.settings, private_tenant));
  EXPECT_FALSE(f.drafts->start(draft(std::string(201, 'a'), "d", "x"), f.settings, f.tenant));
  EXPECT_FALSE(f.drafts->start(draft("a.b", "d", "x"), f.settings, f.tenant));
  EXPECT_FALSE(f.drafts->start(draft("s", "a b", "x"), f.settings, f.tenant));
  EXPECT_TRUE(f.drafts->start(draft(std::string(200, 'a'), "d", "x"), f.settings, f.tenant));
}

TEST(Drafts, ASecondDraftOfTheSessionCancelsTheFirst) {
  Fixture f;
  f.drafts->remember("s1", chat("first"), assistant("answer"));
  ASSERT_TRUE(f.drafts->start(draft("s1", "d1", "a"), f.settings, f.tenant));
  ASSERT_TRUE(f.drafts->start(draft("s1", "d2", "ab"), f.settings, f.tenant));
  std::vector<std::string> order;
  for (const auto& line : f.sent()) order.push_back(line.at("type").get<std::string>() + ":" + line.at("id").get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"draft:d1", "cancel:d1", "draft:d2"}));
  f.drafts->cancel("unknown", f.tenant);
  EXPECT_EQ(f.sent().at(0).at("type"), "cancel");
}

TEST(Drafts, The513thSessionPushesOutTheFirst) {
  Fixture f;
  for (int i = 0; i <= 512; ++i) f.drafts->remember("s" + std::to_string(i), chat("q"), assistant("a"));
  EXPECT_EQ(f.drafts->sessions(), 512U);
  EXPECT_FALSE(f.drafts->start(draft("s0", "d", "x"), f.settings, f.tenant));
  EXPECT_TRUE(f.drafts->start(draft("s1", "d", "x"), f.settings, f.tenant));
}

// Kept bodies are bounded by bytes over sessions and scopes together, oldest out; a body
// larger than the whole budget is not kept and its earlier entry goes.
TEST(Drafts, KeptBodiesStayWithinTheByteBudget) {
  const std::string big(4000, 'x');
  Fixture f(true, 10000);
  f.drafts->seen(chat(big), f.tenant);
  f.drafts->remember("s1", chat(big), assistant("a"));
  EXPECT_EQ(f.drafts->chats() + f.drafts->sessions(), 2U);
  f.drafts->remember("s2", chat(big), assistant("b"));
  EXPECT_LE(f.drafts->bytes(), 10000U);
  EXPECT_EQ(f.drafts->chats(), 0U);
  EXPECT_EQ(f.drafts->sessions(), 2U);
  f.drafts->remember("s2", chat(std::string(20000, 'y')), assistant("c"));
  EXPECT_EQ(f.drafts->sessions(), 1U);
  EXPECT_FALSE(f.drafts->start(draft("s2", "d", "x"), f.settings, f.tenant));
  EXPECT_TRUE(f.drafts->start(draft("s1", "d", "x"), f.settings, f.tenant));
}

TEST(Drafts, TheRunningEntryEndsWithItsRequest) {
  Fixture f;
  f.drafts->remember("s1", chat("q"), assistant("a"));
  ASSERT_TRUE(f.drafts->start(draft("s1", "d1", "x"), f.settings, f.tenant));
  (void)f.sent();
  f.hub.emit(Json{{"type", "done"}, {"id", "d1"}});
  // The request ended, so a new draft replaces nothing.
  ASSERT_TRUE(f.drafts->start(draft("s1", "d2", "x"), f.settings, f.tenant));
  EXPECT_EQ(f.sent().size(), 1U);
}

}  // namespace
}  // namespace vorn::engine::api
