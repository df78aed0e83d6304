// Post-processors: TemplateProcessing, RobertaProcessing, BertProcessing, ByteLevel
// and Sequence. Only token ids matter here; offsets and type ids are not kept.

#include "engine/text/tokenizer/components.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::fail;

std::uint32_t id_of_pair(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->size() != 2 || !(*it)[1].is_number_unsigned())
    fail(std::string("post-processor needs \"") + key + "\" as [token, id]");
  return (*it)[1].get<std::uint32_t>();
}

class Passthrough final : public PostProcessor {
 public:
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids, bool) const override {
    return ids;
  }
};

class Wrap final : public PostProcessor {
 public:
  Wrap(std::uint32_t cls, std::uint32_t sep) : cls_(cls), sep_(sep) {}
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids, bool add) const override {
    if (!add) return ids;
    ids.insert(ids.begin(), cls_);
    ids.push_back(sep_);
    return ids;
  }

 private:
  std::uint32_t cls_, sep_;
};

class Template final : public PostProcessor {
 public:
  explicit Template(const nlohmann::json& j) {
    const auto single = j.find("single");
    if (single == j.end() || !single->is_array())
      fail("TemplateProcessing needs a \"single\" template");
    const auto specials = j.find("special_tokens");
    for (const auto& piece : *single) {
      std::string special;
      bool sequence = false;
      if (piece.is_object() && piece.contains("Sequence")) {
        sequence = true;
      } else if (piece.is_object() && piece.contains("SpecialToken") &&
                 piece["SpecialToken"].contains("id") && piece["SpecialToken"]["id"].is_string()) {
        special = piece["SpecialToken"]["id"].get<std::string>();
      } else if (piece.is_string()) {
        // The short form "$A", "$A:1", "[CLS]" or "[CLS]:0".
        std::string s = piece.get<std::string>();
        if (const auto colon = s.rfind(':'); colon != std::string::npos && colon > 0)
          s.resize(colon);
        if (!s.empty() && s[0] == '$')
          sequence = true;
        else
          special = s;
      } else {
        fail("bad TemplateProcessing piece");
      }
      if (sequence) {
        steps_.push_back({true, {}});
        continue;
      }
      if (specials == j.end() || !specials->is_object() || !specials->contains(special))
        fail("TemplateProcessing names the missing special token \"" + special + "\"");
      const auto& ids = (*specials)[special]["ids"];
      if (!ids.is_array()) fail("special token \"" + special + "\" has no ids");
      Step step{false, {}};
      for (const auto& id : ids) {
        if (!id.is_number_unsigned()) fail("special token \"" + special + "\" has a bad id");
        step.ids.push_back(id.get<std::uint32_t>());
      }
      steps_.push_back(std::move(step));
    }
  }
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids, bool add) const override {
    std::vector<std::uint32_t> out;
    out.reserve(ids.size() + 4);
    for (const Step& step : steps_) {
      if (step.sequence)
        out.insert(out.end(), ids.begin(), ids.end());
      else if (add)
        out.insert(out.end(), step.ids.begin(), step.ids.end());
    }
    return out;
  }

 private:
  struct Step {
    bool sequence;
    std::vector<std::uint32_t> ids;
  };
  std::vector<Step> steps_;
};

class Sequence final : public PostProcessor {
 public:
  explicit Sequence(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  std::vector<std::uint32_t> process(std::vector<std::uint32_t> ids, bool add) const override {
    for (const auto& s : steps_) ids = s->process(std::move(ids), add);
    return ids;
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

}  // namespace

std::unique_ptr<PostProcessor> make_post_processor(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  const std::string& type = json_field::type_of(j, "post_processor");
  if (type == "ByteLevel") return std::make_unique<Passthrough>();
  if (type == "TemplateProcessing") return std::make_unique<Template>(j);
  if (type == "RobertaProcessing" || type == "BertProcessing")
    return std::make_unique<Wrap>(id_of_pair(j, "cls"), id_of_pair(j, "sep"));
  if (type == "Sequence") {
    const auto it = j.find("processors");
    if (it == j.end() || !it->is_array()) fail("Sequence post-processor needs \"processors\"");
    std::vector<std::unique_ptr<PostProcessor>> steps;
    for (const auto& step : *it)
      if (auto p = make_post_processor(step)) steps.push_back(std::move(p));
    return std::make_unique<Sequence>(std::move(steps));
  }
  fail("unknown post-processor type \"" + type + "\"");
}

}  // namespace vorn::text::tokenizer
