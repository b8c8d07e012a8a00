/*
 * Converts a HunkLink to JSON and back. Keys that ToJSON leaves out read back as the empty strings
 * they stood for, so the two functions must agree on key names and on which fields are optional.
 */
#include "capture/matcher/hunk_link.h"

namespace vorn::capture::matcher {

namespace {

// Integers are accepted as well as fractions, so a confidence written as 1 still reads. Only a
// present, non-null value of another type is an error.
Result<double> GetDouble(const base::json::Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) {
    return Fail("json: cannot unmarshal " + std::string(it->type_name()) + " into field " + std::string(key) +
                " of type float64");
  }
  return it->get<double>();
}

}  // namespace

base::json::OJson ToJSON(const HunkLink& link) {
  base::json::OJson j = base::json::OJson::object();
  // OJson keeps insertion order, so the order of these assignments is the order of the keys in the
  // output.
  j["hunkID"] = link.HunkID;
  if (!link.SessionID.empty()) j["sessionID"] = link.SessionID;
  if (!link.EventFingerprint.empty()) j["eventFingerprint"] = link.EventFingerprint;
  // Tier, confidence and authorship are written even when zero or empty, so a human hunk shows an
  // explicit tier 0.
  j["tier"] = link.Tier;
  j["confidence"] = base::json::Float(link.Confidence);
  j["authorship"] = link.Authorship;
  if (!link.Tool.empty()) j["tool"] = link.Tool;
  if (!link.Model.empty()) j["model"] = link.Model;
  return j;
}

Result<HunkLink> HunkLinkFromJSON(const base::json::Json& value) {
  namespace json = base::json;
  if (!value.is_object() && !value.is_null())
    return Fail("json: cannot unmarshal " + std::string(value.type_name()) + " into a hunk link");
  HunkLink link;
  // A null value yields the default link and must leave before the key lookups below, which expect
  // an object.
  if (value.is_null()) return link;
  // Reads one string member into a field and passes on the error. The first failure ends the whole
  // conversion, so a half-filled link is never returned.
  auto str = [&](std::string_view key, std::string& into) -> Status {
    auto v = json::GetString(value, key);
    if (!v) return Fail(v.error());
    into = std::move(*v);
    return {};
  };
  if (auto s = str("hunkID", link.HunkID); !s) return Fail(s.error());
  if (auto s = str("sessionID", link.SessionID); !s) return Fail(s.error());
  if (auto s = str("eventFingerprint", link.EventFingerprint); !s) return Fail(s.error());
  auto tier = json::GetInt(value, "tier");
  if (!tier) return Fail(tier.error());
  link.Tier = static_cast<int>(*tier);
  auto confidence = GetDouble(value, "confidence");
  if (!confidence) return Fail(confidence.error());
  link.Confidence = *confidence;
  if (auto s = str("authorship", link.Authorship); !s) return Fail(s.error());
  if (auto s = str("tool", link.Tool); !s) return Fail(s.error());
  if (auto s = str("model", link.Model); !s) return Fail(s.error());
  return link;
}

}  // namespace vorn::capture::matcher
