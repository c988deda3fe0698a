// Compiling an edit list such as "(1X,'ARGUMENT P =',1P,D15.8,' NOT IN RANGE')" into a flat
// sequence of descriptors, repeat counts expanded.
#include <cctype>
#include <string>

#include "records/records.h"

namespace records {
namespace {

constexpr long kMaxWidth = 1000;   // widths, decimals and blank counts
// This cap applies to every number read, widths included, before any narrower range check.
// Checking it after each digit keeps the running value below about 100,010, so a long digit string
// cannot overflow.
constexpr long kMaxRepeat = 10000;

// Callers depend on this never returning: after a failed check they go on to index s[i] or use
// kind without a further test.
[[noreturn]] void bad_list(std::string_view list, std::string_view why) {
  std::string where = "edit list \"";
  where.append(list);
  where.append("\"");
  fatal_stop(where, why);
}

}  // namespace

// A single left-to-right pass in which the lambdas and the main loop share the cursor i.
Format::Format(std::string_view edit_list) : source_(edit_list) {
  const std::string_view s = edit_list;
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  // With no digit at the cursor, v and i stay untouched, which is how a missing repeat count keeps
  // its default of 1.
  auto number = [&](long& v) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i] - '0');
      if (v > kMaxRepeat) bad_list(s, "number too large");
      ++i;
    }
    return true;
  };
  skip_blanks();
  if (i >= s.size() || s[i] != '(') bad_list(s, "does not start with '('");
  ++i;
  // Decides whether a comma or a descriptor is legal next, so "(1X,,I5)" and "(1X I5)" both stop.
  bool expect_item = true;  // after '(' or ','
  bool closed = false;
  while (true) {
    skip_blanks();
    if (i >= s.size()) break;
    const char c = s[i];
    if (c == ')') {
      ++i;
      closed = true;
      break;
    }
    if (c == ',') {
      if (expect_item) bad_list(s, "empty descriptor");
      expect_item = true;
      ++i;
      continue;
    }
    if (!expect_item) bad_list(s, "missing comma between descriptors");
    if (c == '\'') {
      std::string text;
      ++i;
      bool ended = false;
      while (i < s.size()) {
        if (s[i] == '\'') {
          // A doubled quote stands for one quote inside the text: 'DON''T' yields DON'T. It must
          // be tested before the closing quote is accepted.
          if (i + 1 < s.size() && s[i + 1] == '\'') {
            text.push_back('\'');
            i += 2;
            continue;
          }
          ++i;
          ended = true;
          break;
        }
        text.push_back(s[i++]);
      }
      if (!ended) bad_list(s, "unterminated text");
      desc_.push_back(Descriptor{Descriptor::Kind::Text, 0, 0, std::move(text)});
      expect_item = false;
      continue;
    }
    long count = 1;
    const bool has_count = number(count);
    skip_blanks();
    if (i >= s.size()) bad_list(s, "ends inside a descriptor");
    const char k = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    ++i;
    if (k == 'X') {
      if (!has_count || count < 1 || count > kMaxWidth) bad_list(s, "bad blank count");
      desc_.push_back(Descriptor{Descriptor::Kind::Blanks, static_cast<int>(count), 0, {}});
      expect_item = false;
      continue;
    }
    if (k == 'P') {
      if (!has_count || count != 1) bad_list(s, "only the scale factor 1P is supported");
      desc_.push_back(Descriptor{Descriptor::Kind::Scale1P, 0, 0, {}});
      // A data descriptor may follow 1P without a comma ("1PD15.8").
      skip_blanks();
      // In "1P,D15.8" the comma makes this false, so the comma branch accepts it; in "1PD15.8" the
      // D makes it true.
      expect_item = i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]));
      continue;
    }
    Descriptor::Kind kind;
    switch (k) {
      case 'I': kind = Descriptor::Kind::I; break;
      case 'F': kind = Descriptor::Kind::F; break;
      case 'E': kind = Descriptor::Kind::E; break;
      case 'D': kind = Descriptor::Kind::D; break;
      default: bad_list(s, "unsupported descriptor");
    }
    if (has_count && (count < 1 || count > kMaxRepeat)) bad_list(s, "bad repeat count");
    skip_blanks();
    long w = 0, d = 0;
    if (!number(w) || w < 1 || w > kMaxWidth) bad_list(s, "bad field width");
    skip_blanks();
    if (kind != Descriptor::Kind::I) {
      if (i >= s.size() || s[i] != '.') bad_list(s, "missing decimals");
      ++i;
      skip_blanks();
      if (!number(d) || d > kMaxWidth) bad_list(s, "bad number of decimals");
    }
    for (long r = 0; r < count; ++r)
      desc_.push_back(Descriptor{kind, static_cast<int>(w), static_cast<int>(d), {}});
    has_data_ = true;
    expect_item = false;
  }
  if (!closed) bad_list(s, "missing ')'");
  skip_blanks();
  if (i != s.size()) bad_list(s, "characters after ')'");
  // Rejects a trailing comma as in "(1X,)", while "()" passes because no descriptor was stored.
  if (expect_item && !desc_.empty()) bad_list(s, "empty descriptor");
  real_run_.assign(desc_.size(), 0);
  // Going backwards lets each entry build on its right neighbour: a run counts the adjacent F, E
  // or D descriptors from k on with equal w and d, whatever their letters. For "(I5,3F8.2,F6.1)"
  // the result is 0,3,2,1,1.
  for (std::size_t k = desc_.size(); k-- > 0;) {
    const Descriptor& d = desc_[k];
    const bool real = d.kind == Descriptor::Kind::F || d.kind == Descriptor::Kind::E || d.kind == Descriptor::Kind::D;
    if (!real) continue;
    real_run_[k] = 1;
    if (k + 1 < desc_.size() && real_run_[k + 1] > 0 && desc_[k + 1].w == d.w && desc_[k + 1].d == d.d)
      real_run_[k] += real_run_[k + 1];
  }
}

}  // namespace records
