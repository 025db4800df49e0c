// TemplateProcessing: the "single" and "pair" templates place the sequences and the special
// tokens (each possibly several ids) and give every position its type id.
#include <exception>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/tokenizer/json_fields.h"
#include "platform/tokenizer/processors/processors.h"

namespace marvolin::tokenizer {
namespace {

// One slot of a template. type_id is given to every position the slot produces, and special stays
// empty for A and B.
struct Piece {
  enum Kind { A, B, Special } kind;
  std::uint32_t type_id = 0;
  std::string special;  // id of the special token for kind Special
};

using Template = std::vector<Piece>;

// Walks the template for one or two sequences and writes out each piece in turn. It relies on
// make_template_processing having checked that every special token named is defined and that the
// single template does not use B.
class TemplateProcessing final : public ListProcessor {
 public:
  TemplateProcessing(Template single, Template pair, std::map<std::string, std::vector<std::uint32_t>> specials)
      : single_(std::move(single)), pair_(std::move(pair)), specials_(std::move(specials)) {
    // Counted once here, since the templates do not change afterwards. count_added reads
    // specials_, so this has to wait until the members are initialised.
    added_single_ = count_added(single_);
    added_pair_ = count_added(pair_);
  }

  std::size_t added_tokens(bool is_pair) const override { return is_pair ? added_pair_ : added_single_; }

  std::vector<Sequence> process_list(std::vector<Sequence> seqs, bool add_special_tokens) const override {
    if (seqs.empty() || seqs.size() > 2) return seqs;
    const bool is_pair = seqs.size() == 2;
    const Template& t = is_pair ? pair_ : single_;
    Sequence out;
    for (const Piece& p : t) {
      if (p.kind == Piece::Special) {
        // Only the special pieces are skipped; the template still sets the order and type ids of
        // the sequences when special tokens are off.
        if (!add_special_tokens) continue;
        // at() would throw for an unknown name.
        const auto& ids = specials_.at(p.special);  // checked at load
        out.ids.insert(out.ids.end(), ids.begin(), ids.end());
        out.type_ids.insert(out.type_ids.end(), ids.size(), p.type_id);
        continue;
      }
      if (p.kind == Piece::B && !is_pair) continue;  // a single template never names B (checked at load)
      const Sequence& s = p.kind == Piece::A ? seqs[0] : seqs[1];
      out.ids.insert(out.ids.end(), s.ids.begin(), s.ids.end());
      // The type ids the sequence came with are ignored in favour of the template's, repeated once
      // per id.
      out.type_ids.insert(out.type_ids.end(), s.ids.size(), p.type_id);
    }
    return {std::move(out)};
  }

 private:
  std::size_t count_added(const Template& t) const {
    std::size_t n = 0;
    // Adds the number of ids, not of pieces: a special token with two ids, used twice, counts 4.
    for (const Piece& p : t)
      if (p.kind == Piece::Special)
        if (auto it = specials_.find(p.special); it != specials_.end()) n += it->second.size();
    return n;
  }

  Template single_, pair_;
  std::map<std::string, std::vector<std::uint32_t>> specials_;
  std::size_t added_single_ = 0, added_pair_ = 0;
};

// "$A", "$B", "$0", "$A:1", "[CLS]", "[CLS]:1": the textual form of a piece.
Result<Piece> parse_piece_string(const std::string& s) {
  auto bad = [&] { return marvolin::error("Cannot build Piece from string \"" + s + "\""); };
  std::string id = s;
  std::optional<std::uint32_t> type_id;
  // The first colon separates the type id, so "[CLS]:1" is token "[CLS]" with type 1, and "a:b" is
  // rejected because "b" is not a number.
  if (auto colon = s.find(':'); colon != std::string::npos) {
    id = s.substr(0, colon);
    std::string t = s.substr(colon + 1);
    // At most nine digits keeps the value at 999999999 or below, which fits 32 bits, so stoul
    // cannot go out of range.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return bad();
    type_id = static_cast<std::uint32_t>(std::stoul(t));
  }
  Piece p;
  if (!id.empty() && id[0] == '$') {
    std::string rest = id.substr(1);
    // A bare "$" also means sequence A.
    if (rest.empty() || rest == "A" || rest == "a") p.kind = Piece::A;
    else if (rest == "B" || rest == "b") p.kind = Piece::B;
    else if (rest.size() <= 9 && rest.find_first_not_of("0123456789") == std::string::npos) {
      // A number after '$' is a type id, not a sequence index: "$1" is sequence A with type id 1.
      p.kind = Piece::A;
      p.type_id = static_cast<std::uint32_t>(std::stoul(rest));
    } else {
      return bad();
    }
  } else {
    p.kind = Piece::Special;
    p.special = id;
  }
  // An explicit suffix wins over the number after '$', so "$1:2" ends up with type id 2.
  if (type_id) p.type_id = *type_id;
  return p;
}

// Accepts the short string form or an object with exactly one key, which names the kind of piece.
Result<Piece> parse_piece(const nlohmann::json& j) {
  if (j.is_string()) return parse_piece_string(j.get<std::string>());
  if (!j.is_object() || j.size() != 1) return marvolin::error("TemplateProcessing: a piece must be {\"Sequence\": …} or {\"SpecialToken\": …}");
  auto it = j.begin();
  const auto& body = it.value();
  // The order of tests matters: the body must be an object holding "id" before body["id"] may be
  // read on const JSON.
  if (!body.is_object() || !body.contains("id") || !body["id"].is_string())
    return marvolin::error("TemplateProcessing: piece " + it.key() + " needs a string \"id\"");
  Piece p;
  // type_id is optional and stays 0 when absent.
  if (auto t = body.find("type_id"); t != body.end()) {
    auto id = json_fields::id(*t, "TemplateProcessing type_id");
    if (!id) return marvolin::error(id.error());
    p.type_id = *id;
  }
  const std::string id = body["id"].get<std::string>();
  if (it.key() == "Sequence") {
    if (id == "A") p.kind = Piece::A;
    else if (id == "B") p.kind = Piece::B;
    else return marvolin::error("TemplateProcessing: unknown sequence '" + id + "'");
  } else if (it.key() == "SpecialToken") {
    p.kind = Piece::Special;
    p.special = id;
  } else {
    return marvolin::error("TemplateProcessing: unknown piece '" + it.key() + "'");
  }
  return p;
}

Result<Template> parse_template(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  // Only a missing or null template gets the default; an empty list is kept and produces no
  // output.
  if (it == j.end() || it->is_null()) {
    // The library's defaults: "$0" for single, "$A:0 $B:1" for pair.
    if (std::string(key) == "single") return Template{Piece{Piece::A, 0, {}}};
    return Template{Piece{Piece::A, 0, {}}, Piece{Piece::B, 1, {}}};
  }
  if (!it->is_array()) return marvolin::error(std::string("TemplateProcessing: \"") + key + "\" must be a list of pieces");
  Template t;
  for (const auto& p : *it) {
    auto piece = parse_piece(p);
    if (!piece) return marvolin::error(piece.error());
    t.push_back(std::move(*piece));
  }
  return t;
}

}  // namespace

// Parses both templates and the special tokens first and cross-checks them afterwards, because a
// piece can only be checked once the whole token table is known.
Result<std::unique_ptr<ListProcessor>> make_template_processing(const nlohmann::json& j) {
  try {
    auto single = parse_template(j, "single");
    if (!single) return marvolin::error(single.error());
    auto pair = parse_template(j, "pair");
    if (!pair) return marvolin::error(pair.error());

    std::map<std::string, std::vector<std::uint32_t>> specials;
    if (auto st = j.find("special_tokens"); st != j.end() && !st->is_null()) {
      if (!st->is_object()) return marvolin::error("TemplateProcessing: \"special_tokens\" must be an object");
      for (auto it = st->begin(); it != st->end(); ++it) {
        const auto& tok = it.value();
        auto ids = tok.find("ids");
        // find on a value that is not an object returns end(), so looking up "ids" before the type
        // test does no harm.
        if (!tok.is_object() || ids == tok.end() || !ids->is_array())
          return marvolin::error("TemplateProcessing: special token '" + it.key() + "' needs \"ids\"");
        std::vector<std::uint32_t> list;
        for (const auto& v : *ids) {
          auto id = json_fields::id(v, "TemplateProcessing special token '" + it.key() + "'");
          if (!id) return marvolin::error(id.error());
          list.push_back(*id);
        }
        // "tokens" is compared by length only and not stored; it may be left out.
        if (auto tokens = tok.find("tokens"); tokens != tok.end() && tokens->is_array() && tokens->size() != list.size())
          return marvolin::error("SpecialToken: ids and tokens must be of the same length");
        specials[it.key()] = std::move(list);
      }
    }
    // Both templates are checked, which is what lets process_list look tokens up with at().
    for (const Template* t : {&*single, &*pair})
      for (const Piece& p : *t)
        if (p.kind == Piece::Special && !specials.count(p.special))
          return marvolin::error("Missing SpecialToken(s) with id(s) `" + p.special + "`");
    // A single input has no second sequence to put in B's place, so this is refused at load.
    for (const Piece& p : *single)
      if (p.kind == Piece::B) return marvolin::error("TemplateProcessing: the single template cannot use sequence B");
    // The parts are moved out here, so every check that reads them has to come earlier.
    return std::unique_ptr<ListProcessor>(new TemplateProcessing(std::move(*single), std::move(*pair), std::move(specials)));
  } catch (const std::exception& e) {
    return marvolin::error(std::string("TemplateProcessing: ") + e.what());
  }
}

}  // namespace marvolin::tokenizer
