// A strict little JSON reader for the tool's tests: objects, arrays, strings without escapes
// beyond \" \\ \/ \n \t, numbers (read with from_chars), true, false, null. It rejects anything
// else, trailing text included, so that a report that is not one well-formed JSON object fails.
#pragma once

#include <charconv>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace json_lite {

// Recursive descent over a text held as a string_view: parse() skips blanks and calls value(),
// which picks the form from the next character and calls itself for nested elements. The methods
// share one cursor, pos_, which moves forward alone, and report failure by returning false with a
// message that ends in the byte offset. The result is a tree of Value nodes in which kind tells
// which other field holds the data. A Reader serves one parse: pos_ is not reset and value()
// appends to the given Value, so both must be fresh. After a failure the Value may be partly
// filled.
struct Value {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;         // String; for Number the literal as written
  std::vector<Value> items; // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, in order

  // Returns null for a missing key and also for any Value that is not an object, whose members are
  // empty. The pointer leads into members, so it holds as long as this Value is neither changed
  // nor destroyed.
  const Value* find(std::string_view key) const {
    for (const auto& m : members)
      if (m.first == key) return &m.second;
    return nullptr;
  }
};

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Parses the whole text as one value (surrounding blanks and one final line feed allowed).
  bool parse(Value& out, std::string& error) {
    skip();
    if (!value(out, error)) return false;
    skip();
    if (pos_ != s_.size()) {
      error = "trailing text at " + std::to_string(pos_);
      return false;
    }
    return true;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' ||
                                s_[pos_] == '\r'))
      ++pos_;
  }
  bool fail(std::string& error, const char* what) {
    error = std::string(what) + " at " + std::to_string(pos_);
    return false;
  }
  // Moves the cursor on a full match alone, so value() can try the next word from the same place.
  // It does not look at what follows: "truex" matches here and the "x" is rejected by the caller.
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) == word) {
      pos_ += word.size();
      return true;
    }
    return false;
  }
  bool string(std::string& out, std::string& error) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return fail(error, "expected string");
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there
      // and be refused as a control character.
      if (static_cast<unsigned char>(c) < 0x20) return fail(error, "control character in string");
      if (c == '\\') {
        if (pos_ >= s_.size()) return fail(error, "bad escape");
        char e = s_[pos_++];
        if (e == '"' || e == '\\' || e == '/') c = e;
        else if (e == 'n') c = '\n';
        else if (e == 't') c = '\t';
        else return fail(error, "unsupported escape");
      }
      out += c;
    }
    if (pos_ >= s_.size()) return fail(error, "unterminated string");
    ++pos_;
    return true;
  }
  bool number(Value& out, std::string& error) {
    // JSON grammar: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (!digit()) return fail(error, "bad number");
    // A leading zero ends the integer part. "012" is read as 0, and the "12" left over fails in
    // the caller.
    if (s_[pos_] == '0') ++pos_;
    else while (digit()) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return fail(error, "bad fraction");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return fail(error, "bad exponent");
      while (digit()) ++pos_;
    }
    out.kind = Value::Kind::Number;
    out.text = std::string(s_.substr(start, pos_ - start));
    // A literal that fits the grammar can still fail here: "1e999" is out of range for a double.
    auto r = std::from_chars(out.text.data(), out.text.data() + out.text.size(), out.number);
    if (r.ec != std::errc() || r.ptr != out.text.data() + out.text.size())
      return fail(error, "unreadable number");
    return true;
  }
  bool value(Value& out, std::string& error) {
    if (pos_ >= s_.size()) return fail(error, "unexpected end");
    const char c = s_[pos_];
    if (c == '{') {
      out.kind = Value::Kind::Object;
      ++pos_;
      skip();
      // The empty object is settled before the loop, so a comma inside the loop must be followed
      // by a member: {"a":1,} fails with "expected string".
      if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
      while (true) {
        skip();
        std::string key;
        if (!string(key, error)) return false;
        for (const auto& m : out.members)
          if (m.first == key) return fail(error, "duplicate key");
        skip();
        if (pos_ >= s_.size() || s_[pos_] != ':') return fail(error, "expected ':'");
        ++pos_;
        skip();
        Value v;
        if (!value(v, error)) return false;
        out.members.emplace_back(std::move(key), std::move(v));
        skip();
        if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
        if (pos_ < s_.size() && s_[pos_] == '}') { ++pos_; return true; }
        return fail(error, "expected ',' or '}'");
      }
    }
    if (c == '[') {
      out.kind = Value::Kind::Array;
      ++pos_;
      skip();
      if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
      while (true) {
        skip();
        Value v;
        if (!value(v, error)) return false;
        out.items.push_back(std::move(v));
        skip();
        if (pos_ < s_.size() && s_[pos_] == ',') { ++pos_; continue; }
        if (pos_ < s_.size() && s_[pos_] == ']') { ++pos_; return true; }
        return fail(error, "expected ',' or ']'");
      }
    }
    if (c == '"') {
      out.kind = Value::Kind::String;
      return string(out.text, error);
    }
    if (literal("true")) { out.kind = Value::Kind::Bool; out.boolean = true; return true; }
    if (literal("false")) { out.kind = Value::Kind::Bool; out.boolean = false; return true; }
    if (literal("null")) { out.kind = Value::Kind::Null; return true; }
    // What matches no other form ends up here, so a misspelt word such as "nul" is reported as
    // "bad number".
    return number(out, error);
  }

  // A view, not a copy: the text must outlive the Reader.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace json_lite
