#pragma once
// A record declared once as the list of its members (key, member, what an empty value does)
// drives both its writer and its lenient reader, in the listed order.
//
//   constexpr auto kDep = Declare<Dep>("pkg.Dep", Always("file", &Dep::File),
//                                      OmitEmpty("symbol", &Dep::Symbol));
//   OJson o = kDep.Write(dep);   Result<Dep> d = kDep.Read(json);
//
// A member holding a record, or a list of them, names the record's declaration as a third
// argument; writing without one calls ToJSON of the record. An optional member is left out
// when absent (OmitEmpty) or written as null (NullEmpty).
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_read.h"

namespace vorn::base::json {

enum class IfEmpty { kWrite, kOmit, kNull };

// No declaration for the member's records.
struct NoRecord {};

template <class R, class M, class Sub = NoRecord>
struct Field {
  const char* key;
  M R::*member;
  IfEmpty empty;
  Sub sub;
};

namespace fields_detail {

template <class T>
inline constexpr bool kOptional = false;
template <class T>
inline constexpr bool kOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kVector = false;
template <class T>
inline constexpr bool kVector<std::vector<T>> = true;

// Numbers, flags, texts, lists and maps have an empty value; records do not.
template <class M>
concept HasEmpty = std::is_arithmetic_v<M> || requires(const M& v) {
  v.empty();
};

template <class M>
bool IsEmpty(const M& v) {
  if constexpr (std::is_arithmetic_v<M>)
    return v == M{};
  else
    return v.empty();
}

// A member that writes and reads itself (Put/Get), as opposed to a record declaration.
template <class S, class M>
concept SelfCoded = requires(const S& s, OJson& o, Reader& r, const M& in, M& out) {
  s.Put(o, "", in);
  s.Get(r, "", out);
};

template <class E, class S>
OJson Element(const E& e, const S& sub) {
  if constexpr (std::is_same_v<E, std::string> || std::is_arithmetic_v<E>)
    return OJson(e);
  else if constexpr (std::is_same_v<S, NoRecord>)
    return ToJSON(e);
  else
    return sub.Write(e);
}

template <class M, class S>
OJson Value(const M& v, const S& sub) {
  if constexpr (std::is_same_v<M, JSONMap>) {
    return MapToJSON(v);
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    OJson o = OJson::object();
    for (const auto& [k, s] : v) o[k] = s;
    return o;
  } else if constexpr (kVector<M>) {
    OJson a = OJson::array();
    for (const auto& e : v) a.push_back(Element(e, sub));
    return a;
  } else {
    return Element(v, sub);
  }
}

template <class R, class M, class S>
void Put(OJson& o, const R& r, const Field<R, M, S>& f) {
  const M& v = r.*f.member;
  if constexpr (SelfCoded<S, M>) {
    f.sub.Put(o, f.key, v);
  } else if constexpr (kOptional<M>) {
    if (v)
      o[f.key] = Value(*v, f.sub);
    else if (f.empty == IfEmpty::kNull)
      o[f.key] = nullptr;
  } else {
    if constexpr (HasEmpty<M>) {
      if (f.empty != IfEmpty::kWrite && IsEmpty(v)) {
        if (f.empty == IfEmpty::kNull) o[f.key] = nullptr;
        return;
      }
    }
    o[f.key] = Value(v, f.sub);
  }
}

// A self-coded member that also writes itself as text.
template <class S, class M>
concept TextCoded = requires(const S& s, TextWriter& w, const M& in) {
  s.PutText(w, "", in);
};

template <class E, class S>
void ElementText(TextWriter& w, const E& e, const S& sub) {
  if constexpr (std::is_same_v<E, std::string>)
    w.String(e);
  else if constexpr (std::is_same_v<E, bool>)
    w.Bool(e);
  else if constexpr (std::is_integral_v<E> && std::is_signed_v<E>)
    w.Int(e);
  else if constexpr (std::is_integral_v<E>)
    w.Uint(e);
  else if constexpr (std::is_arithmetic_v<E>)
    w.Value(OJson(e));  // a float as the tree writes it
  else if constexpr (std::is_same_v<S, NoRecord>)
    w.Value(ToJSON(e));
  else
    sub.WriteText(w, e);
}

template <class M, class S>
void ValueText(TextWriter& w, const M& v, const S& sub) {
  if constexpr (std::is_same_v<M, JSONMap>) {
    w.Value(MapToJSON(v));
  } else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>) {
    w.BeginObject();
    for (const auto& [k, s] : v) {
      w.Key(k);
      w.String(s);
    }
    w.EndObject();
  } else if constexpr (kVector<M>) {
    w.BeginArray();
    for (const auto& e : v) ElementText(w, e, sub);
    w.EndArray();
  } else {
    ElementText(w, v, sub);
  }
}

// Put, written as text.
template <class R, class M, class S>
void PutText(TextWriter& w, const R& r, const Field<R, M, S>& f) {
  const M& v = r.*f.member;
  if constexpr (SelfCoded<S, M>) {
    if constexpr (TextCoded<S, M>) {
      f.sub.PutText(w, f.key, v);
    } else {
      OJson o = OJson::object();
      f.sub.Put(o, f.key, v);
      for (auto it = o.begin(); it != o.end(); ++it) {
        w.Key(it.key());
        w.Value(*it);
      }
    }
  } else if constexpr (kOptional<M>) {
    if (v) {
      w.Key(f.key);
      ValueText(w, *v, f.sub);
    } else if (f.empty == IfEmpty::kNull) {
      w.Key(f.key);
      w.Null();
    }
  } else {
    if constexpr (HasEmpty<M>) {
      if (f.empty != IfEmpty::kWrite && IsEmpty(v)) {
        if (f.empty == IfEmpty::kNull) {
          w.Key(f.key);
          w.Null();
        }
        return;
      }
    }
    w.Key(f.key);
    ValueText(w, v, f.sub);
  }
}

template <class R, class M, class S>
void Get(Reader& rd, R& r, const Field<R, M, S>& f) {
  M& out = r.*f.member;
  if constexpr (SelfCoded<S, M>)
    f.sub.Get(rd, f.key, out);
  else if constexpr (std::is_same_v<M, std::string>)
    rd.Text(f.key, out);
  else if constexpr (std::is_same_v<M, std::optional<std::string>>)
    rd.OptText(f.key, out);
  else if constexpr (std::is_same_v<M, int64_t>)
    rd.Int(f.key, out);
  else if constexpr (std::is_same_v<M, std::optional<int64_t>>)
    rd.OptInt(f.key, out);
  else if constexpr (std::is_same_v<M, double>)
    rd.Float(f.key, out);
  else if constexpr (std::is_same_v<M, bool>)
    rd.Bool(f.key, out);
  else if constexpr (std::is_same_v<M, std::vector<std::string>>)
    rd.Texts(f.key, out);
  else if constexpr (std::is_same_v<M, JSONMap>)
    rd.Map(f.key, out);
  else if constexpr (std::is_same_v<M, std::map<std::string, std::string>>)
    rd.StringMap(f.key, out);
  else if constexpr (kVector<M>)
    rd.List(f.key, out, [&f](const Json& e) { return f.sub.Read(e); });
  else if constexpr (kOptional<M>)
    rd.OptRecord(f.key, out, [&f](const Json& e) { return f.sub.Read(e); });
  else
    rd.Record(f.key, out, [&f](const Json& e) { return f.sub.Read(e); });
}

}  // namespace fields_detail

template <class R, class... F>
struct RecordFields {
  const char* type;  // named when a value that should be this record is not an object
  std::tuple<F...> fields;

  // The members into an object that may already hold others.
  void PutInto(OJson& o, const R& r) const {
    std::apply([&](const auto&... f) { (fields_detail::Put(o, r, f), ...); }, fields);
  }
  void GetFrom(Reader& rd, R& r) const {
    std::apply([&](const auto&... f) { (fields_detail::Get(rd, r, f), ...); }, fields);
  }
  OJson Write(const R& r) const {
    OJson o = OJson::object();
    PutInto(o, r);
    return o;
  }
  // Write's text, without the tree: the same bytes as encoding Write's value. The members'
  // keys are distinct (an embedded record's included), as a tree would keep one of each.
  void PutTextInto(TextWriter& w, const R& r) const {
    std::apply([&](const auto&... f) { (fields_detail::PutText(w, r, f), ...); }, fields);
  }
  void WriteText(TextWriter& w, const R& r) const {
    w.BeginObject();
    PutTextInto(w, r);
    w.EndObject();
  }
  Result<R> Read(const Json& v) const {
    if (auto st = RequireObject(v, type); !st) return Fail(st.error());
    R r;
    Reader rd(v);
    GetFrom(rd, r);
    if (auto st = rd.Done(); !st) return Fail(st.error());
    return r;
  }
};

template <class R, class... F>
constexpr RecordFields<R, F...> Declare(const char* type, F... fields) {
  return {type, std::tuple<F...>(fields...)};
}
// A record this system only writes.
template <class R, class... F>
constexpr RecordFields<R, F...> DeclareWritten(F... fields) {
  return {"", std::tuple<F...>(fields...)};
}

// Written whatever it holds.
template <class R, class M, class Sub = NoRecord>
constexpr Field<R, M, Sub> Always(const char* key, M R::*member, Sub sub = {}) {
  static_assert(!fields_detail::kOptional<M>, "an absent optional is left out or null");
  return {key, member, IfEmpty::kWrite, sub};
}
// Left out when it holds the zero value, an empty list or map, or is absent.
template <class R, class M, class Sub = NoRecord>
constexpr Field<R, M, Sub> OmitEmpty(const char* key, M R::*member, Sub sub = {}) {
  static_assert(fields_detail::kOptional<M> || fields_detail::HasEmpty<M>, "a record is never empty");
  return {key, member, IfEmpty::kOmit, sub};
}
// Written as null when empty or absent.
template <class R, class M, class Sub = NoRecord>
constexpr Field<R, M, Sub> NullEmpty(const char* key, M R::*member, Sub sub = {}) {
  static_assert(fields_detail::kOptional<M> || fields_detail::HasEmpty<M>, "a record is never empty");
  return {key, member, IfEmpty::kNull, sub};
}

// A record member whose own members stand in the enclosing object.
template <class Rec>
struct Embedded {
  Rec rec;
  template <class M>
  void Put(OJson& o, const char*, const M& v) const {
    rec.PutInto(o, v);
  }
  template <class M>
  void PutText(TextWriter& w, const char*, const M& v) const {
    rec.PutTextInto(w, v);
  }
  template <class M>
  void Get(Reader& r, const char*, M& v) const {
    rec.GetFrom(r, v);
  }
};
template <class R, class M, class Rec>
constexpr Field<R, M, Embedded<Rec>> Embed(M R::*member, Rec rec) {
  return {"", member, IfEmpty::kWrite, Embedded<Rec>{rec}};
}

}  // namespace vorn::base::json
