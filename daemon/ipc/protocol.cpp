// Request line reader. The IPC replies name the reader's stopping place and
// use fixed descriptions, so the request envelope gets its own small reader
// instead of the general JSON library: it also enforces the nesting limit
// while parsing and refuses duplicate envelope fields.
#include "daemon/ipc/protocol.hpp"
#include "shared/utf8.hpp"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <variant>

#include "daemon/core/event.hpp"

namespace quarnd {
namespace {

// A description with its place, ready for the reply.
struct Positioned {
  std::string text;
};

constexpr const char* kExpectedString = "a string";
constexpr const char* kExpectedStruct = "struct IpcRequest";
constexpr const char* kExpectedLength = "struct IpcRequest with 3 elements";

// Rust-style shortest float text ("1.5", "1e20", "0.0001", "100.0").
std::string format_float(double f) {
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto e_at = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e_at; ++i)
    if (sci[i] != '.') digits += sci[i];
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = std::atoi(sci.c_str() + e_at + 1);
  int len = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // 10^(kk-1) <= |f| < 10^kk
  int k = kk - len;
  std::string out = f < 0 ? "-" : "";
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk)) + "." + digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0." + std::string(static_cast<size_t>(-kk), '0') + digits;
  } else if (len == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

// A string quoted and escaped the way the reply texts show found strings.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    char32_t cp = quarn::decode_utf8(s, i);
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out + "\"";
}


struct Number {
  enum Kind { Unsigned, Signed, Float } kind = Unsigned;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  json to_json() const {
    switch (kind) {
      case Unsigned: return json(u);
      case Signed: return json(i);
      case Float: break;
    }
    return json(f);
  }
  std::string describe() const {
    switch (kind) {
      case Unsigned: return "integer `" + std::to_string(u) + "`";
      case Signed: return "integer `" + std::to_string(i) + "`";
      case Float: break;
    }
    return "floating point `" + format_float(f) + "`";
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  IpcRequest request() {
    int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c == '[') return request_array();
    if (c == '{') return request_object();
    invalid_type(kExpectedStruct);
  }

  // Only white space may follow the request.
  void end() {
    if (skip_ws() >= 0) peek_error("trailing characters");
  }

 private:
  // --- places and failures -------------------------------------------------
  [[noreturn]] void fail_at(size_t index, const std::string& description) {
    size_t line = 1, column = 0;
    for (size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    throw Positioned{description + " at line " + std::to_string(line) + " column " + std::to_string(column)};
  }
  // At the last byte read.
  [[noreturn]] void error(const std::string& d) { fail_at(i_, d); }
  // At the byte looked at but not yet read.
  [[noreturn]] void peek_error(const std::string& d) { fail_at(std::min(i_ + 1, s_.size()), d); }

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  int skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++i_;
    }
    return peek();
  }
  static bool is_digit(int c) { return c >= '0' && c <= '9'; }

  void enter() {
    if (--depth_ == 0) peek_error("recursion limit exceeded");
  }
  void leave() { ++depth_; }

  // --- the envelope --------------------------------------------------------
  IpcRequest request_array() {
    enter();
    ++i_;
    IpcRequest req;
    bool first = true;
    std::optional<std::string> short_by;
    if (!has_next_element(first)) {
      short_by = "invalid length 0, expected " + std::string(kExpectedLength);
    } else {
      req.id = string_field();
      if (!has_next_element(first)) {
        short_by = "invalid length 1, expected " + std::string(kExpectedLength);
      } else {
        req.method = string_field();
        if (has_next_element(first)) req.params = value();
      }
    }
    leave();
    end_seq();
    if (short_by) error(*short_by);
    return req;
  }

  IpcRequest request_object() {
    enter();
    ++i_;
    std::optional<std::string> id, method;
    std::optional<json> params;
    std::optional<EmitParts> emit;
    bool first = true;
    std::string key_storage;
    while (has_next_key(first)) {
      ++i_;
      const std::string_view key = key_text(key_storage);
      if (key == "id") {
        if (id) duplicate("id");
        colon();
        id = string_field();
      } else if (key == "method") {
        if (method) duplicate("method");
        colon();
        method = string_field();
      } else if (key == "params") {
        if (params || emit) duplicate("params");
        colon();
        if (method && *method == "emit" && skip_ws() == '{') {
          auto parts = emit_params();
          if (parts.index() == 0) {
            emit = std::move(std::get<0>(parts));
          } else {
            params = std::move(std::get<1>(parts));
          }
        } else {
          params = value();
        }
      } else {
        colon();
        value();  // ignored, but it must still be valid
      }
    }
    leave();
    end_map();
    if (!id) error("missing field `id`");
    if (!method) error("missing field `method`");
    IpcRequest req;
    req.id = std::move(*id);
    req.method = std::move(*method);
    if (params) req.params = std::move(*params);
    req.emit = std::move(emit);
    return req;
  }

  // The params object of an "emit", at its "{". A direct emit's event name
  // and data come out as they are, without an object around them; any other
  // params come out as the object `value` would have read. Both read exactly
  // what `value` reads and fail where it fails.
  std::variant<EmitParts, json> emit_params() {
    enter();
    ++i_;
    std::optional<std::string> event;  // a string "event"
    std::optional<json> data;
    json others;  // every other member, and a non-string "event"; null while there is none
    bool first = true;
    std::string key_storage;
    while (has_next_key(first)) {
      ++i_;
      const std::string_view key = key_text(key_storage);
      colon();
      // A repeated member: the last one wins, as in `value`.
      if (key == "event") {
        if (others.is_object()) others.erase("event");
        event.reset();
        if (skip_ws() == '"') {
          ++i_;
          event = string_body();
          continue;
        }
      } else if (key == "data") {
        data = value();
        continue;
      }
      if (!others.is_object()) others = json::object();
      others.get_ref<json::object_t&>().insert_or_assign(std::string(key), value());
    }
    leave();
    end_map();
    bool sourced = false;
    if (others.is_object()) {
      auto it = others.find("source");
      sourced = it != others.end() && it->is_string();
    }
    if (event && !sourced) return EmitParts{std::move(*event), data ? std::move(*data) : json::object()};
    if (!others.is_object()) others = json::object();
    if (event) others["event"] = std::move(*event);
    if (data) others["data"] = std::move(*data);
    return others;
  }

  // The envelope stops at the repeated name; its place is taken once the
  // object's end has been looked for.
  [[noreturn]] void duplicate(const char* name) {
    try {
      end_map();
    } catch (const Positioned&) {
    }
    error(std::string("duplicate field `") + name + "`");
  }

  std::string string_field() {
    int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    if (c == '"') {
      ++i_;
      return string_body();
    }
    invalid_type(kExpectedString);
  }

  // Reads the value found instead of the expected one, to name it.
  [[noreturn]] void invalid_type(const char* expected) {
    std::string found;
    switch (peek()) {
      case 'n':
        ++i_;
        ident("ull");
        found = "null";
        break;
      case 't':
        ++i_;
        ident("rue");
        found = "boolean `true`";
        break;
      case 'f':
        ++i_;
        ident("alse");
        found = "boolean `false`";
        break;
      case '-':
        ++i_;
        found = number(false).describe();
        break;
      case '"':
        ++i_;
        found = "string " + debug_quote(string_body());
        break;
      case '[':
        found = "sequence";
        break;
      case '{':
        found = "map";
        break;
      default:
        if (is_digit(peek())) {
          found = number(true).describe();
          break;
        }
        peek_error("expected value");
    }
    error("invalid type: " + found + ", expected " + expected);
  }

  // --- any JSON value ------------------------------------------------------
  json value() {
    int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a value");
    switch (c) {
      case 'n':
        ++i_;
        ident("ull");
        return nullptr;
      case 't':
        ++i_;
        ident("rue");
        return true;
      case 'f':
        ++i_;
        ident("alse");
        return false;
      case '-':
        ++i_;
        return number(false).to_json();
      case '"':
        ++i_;
        return string_body();
      case '[': {
        enter();
        ++i_;
        json arr = json::array();
        bool first = true;
        while (has_next_element(first)) arr.push_back(value());
        leave();
        end_seq();
        return arr;
      }
      case '{': {
        enter();
        ++i_;
        json obj = json::object();
        bool first = true;
        while (has_next_key(first)) {
          ++i_;
          std::string key = string_body();
          colon();
          // A repeated member: the last one wins.
          obj.get_ref<json::object_t&>().insert_or_assign(std::move(key), value());
        }
        leave();
        end_map();
        return obj;
      }
      default:
        if (is_digit(c)) return number(true).to_json();
        peek_error("expected value");
    }
  }

  void ident(const char* rest) {
    for (const char* p = rest; *p; ++p) {
      if (i_ >= s_.size()) error("EOF while parsing a value");
      if (s_[i_++] != *p) error("expected ident");
    }
  }

  bool has_next_element(bool& first) {
    int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing a list");
    if (c == ']') return false;
    if (first) {
      first = false;
      return true;
    }
    if (c == ',') {
      ++i_;
      int d = skip_ws();
      if (d == ']') peek_error("trailing comma");
      if (d < 0) peek_error("EOF while parsing a value");
      return true;
    }
    peek_error("expected `,` or `]`");
  }

  void end_seq() {
    int c = skip_ws();
    if (c == ']') {
      ++i_;
      return;
    }
    if (c == ',') {
      ++i_;
      if (skip_ws() == ']') peek_error("trailing comma");
      peek_error("trailing characters");
    }
    if (c < 0) peek_error("EOF while parsing a list");
    // Only the request array ends here with something else after its last
    // element read; value arrays end at their "]".
    peek_error("trailing characters");
  }

  bool has_next_key(bool& first) {
    int c = skip_ws();
    if (c < 0) peek_error("EOF while parsing an object");
    if (c == '}') return false;
    if (first) {
      first = false;
      if (c == '"') return true;
      peek_error("expected `\"`");
    }
    if (c == ',') {
      ++i_;
      int d = skip_ws();
      if (d == '"') return true;
      if (d == '}') peek_error("trailing comma");
      if (d < 0) peek_error("EOF while parsing a value");
      peek_error("expected `\"`");
    }
    peek_error("expected `,` or `}`");
  }

  void colon() {
    int c = skip_ws();
    if (c == ':') {
      ++i_;
      return;
    }
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("expected `:`");
  }

  void end_map() {
    int c = skip_ws();
    if (c == '}') {
      ++i_;
      return;
    }
    if (c == ',') peek_error("trailing comma");
    if (c < 0) peek_error("EOF while parsing an object");
    peek_error("trailing characters");
  }

  // --- strings -------------------------------------------------------------
  // The end of the run of bytes from `i` that stand for themselves in a
  // string: the first quotation mark, backslash or control character, or the
  // end of the text. Eight bytes at a time: in each word the lowest byte that
  // is one of them sets the lowest flag (the flags above it may be wrong,
  // never the ones below).
  size_t plain_run_end(size_t i) const {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const char* p = s_.data();
    const size_t n = s_.size();
    while (n - i >= 8) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t quote = w ^ (kOnes * '"');
      const uint64_t backslash = w ^ (kOnes * '\\');
      const uint64_t found = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                              ((w - kOnes * 0x20) & ~w)) &
                             kHighs;
      if (found) return i + static_cast<size_t>(__builtin_ctzll(found) >> 3);
      i += 8;
    }
    while (i < n) {
      auto b = static_cast<unsigned char>(p[i]);
      if (b == '"' || b == '\\' || b < 0x20) break;
      ++i;
    }
    return i;
  }

  // A member name after its opening quotation mark: a view of the line when
  // it has no escapes (the common case, nothing copied), else its decoded
  // text in `storage`. Reads and fails exactly as string_body.
  std::string_view key_text(std::string& storage) {
    const size_t end = plain_run_end(i_);
    if (end < s_.size() && s_[end] == '"') {
      std::string_view key = s_.substr(i_, end - i_);
      i_ = end + 1;
      return key;
    }
    storage = string_body();
    return storage;
  }

  // After the opening quotation mark.
  std::string string_body() {
    std::string out;
    for (;;) {
      // A run of bytes that stand for themselves goes in at once.
      const size_t run = plain_run_end(i_);
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (i_ >= s_.size()) error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c == '\\') {
        ++i_;
        escape(out);
        continue;
      }
      ++i_;
      if (c < 0x20) error("control character (\\u0000-\\u001F) found while parsing a string");
      out += static_cast<char>(c);
    }
  }

  void escape(std::string& out) {
    if (i_ >= s_.size()) error("EOF while parsing a string");
    char c = s_[i_++];
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': unicode_escape(out); return;
      default: error("invalid escape");
    }
  }

  uint32_t hex4() {
    if (i_ + 4 > s_.size()) {
      i_ = s_.size();
      error("EOF while parsing a string");
    }
    uint32_t v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_ + static_cast<size_t>(k)];
      int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
      if (d < 0) ok = false;
      v = (v << 4) | static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    i_ += 4;
    if (!ok) error("invalid escape");
    return v;
  }

  char peek_in_string() {
    if (i_ >= s_.size()) error("EOF while parsing a string");
    return s_[i_];
  }

  void unicode_escape(std::string& out) {
    uint32_t n = hex4();
    if (n >= 0xDC00 && n <= 0xDFFF) error("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
      quarn::append_utf8(out, n);
      return;
    }
    // A leading surrogate must be followed by an escaped trailing one.
    for (char expected : {'\\', 'u'}) {
      bool match = peek_in_string() == expected;
      ++i_;
      if (!match) error("unexpected end of hex escape");
    }
    uint32_t n2 = hex4();
    if (n2 < 0xDC00 || n2 > 0xDFFF) error("lone leading surrogate in hex escape");
    quarn::append_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  }

  // --- numbers -------------------------------------------------------------
  // Starts at the first digit (the minus sign, if any, already read).
  Number number(bool positive) {
    size_t start = positive ? i_ : i_ - 1;
    if (i_ >= s_.size()) error("EOF while parsing a value");
    char first = s_[i_++];
    if (first == '0') {
      if (is_digit(peek())) peek_error("invalid number");
    } else if (first >= '1' && first <= '9') {
      while (is_digit(peek())) ++i_;
    } else {
      error("invalid number");
    }
    size_t int_end = i_;
    bool is_float = false;
    if (peek() == '.') {
      ++i_;
      size_t digits = 0;
      while (is_digit(peek())) ++i_, ++digits;
      if (digits == 0) {
        if (i_ < s_.size()) peek_error("invalid number");
        peek_error("EOF while parsing a value");
      }
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (i_ >= s_.size()) error("EOF while parsing a value");
      if (!is_digit(static_cast<unsigned char>(s_[i_++]))) error("invalid number");
      while (is_digit(peek())) ++i_;
      is_float = true;
    }
    Number num;
    if (!is_float) {
      uint64_t mag = 0;
      auto digits_begin = s_.data() + (positive ? start : start + 1);
      auto r = std::from_chars(digits_begin, s_.data() + int_end, mag);
      if (r.ec == std::errc()) {
        if (positive) {
          num.kind = Number::Unsigned;
          num.u = mag;
          return num;
        }
        if (mag != 0 && mag <= (uint64_t{1} << 63)) {
          num.kind = Number::Signed;
          num.i = mag == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(mag);
          return num;
        }
      }
    }
    std::string text(s_.substr(start, i_ - start));
    num.kind = Number::Float;
    num.f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(num.f)) error("number out of range");
    return num;
  }

  std::string_view s_;
  size_t i_ = 0;
  int depth_ = kMaxRequestDepth + 1;
};

// A direct emit whose params were read as a whole (the array form, or
// "params" before "method") is given the same shape as one read in place.
void take_emit_parts(IpcRequest& req) {
  if (req.emit || req.method != "emit" || !req.params.is_object()) return;
  auto& members = req.params.get_ref<json::object_t&>();
  auto event = members.find("event");
  if (event == members.end() || !event->second.is_string()) return;
  if (auto source = members.find("source"); source != members.end() && source->second.is_string()) return;
  EmitParts parts;
  parts.event = std::move(event->second.get_ref<std::string&>());
  auto data = members.find("data");
  parts.data = data == members.end() ? json::object() : std::move(data->second);
  req.emit = std::move(parts);
  req.params = json();
}

}  // namespace

json emit_params_json(EmitParts parts) {
  json params = json::object();
  params["event"] = std::move(parts.event);
  params["data"] = std::move(parts.data);
  return params;
}

quarn::Result<IpcRequest> decode_ipc_request(std::string_view line) {
  Reader reader(line);
  try {
    IpcRequest req = reader.request();
    reader.end();
    take_emit_parts(req);
    return req;
  } catch (const Positioned& p) {
    return quarn::Error(p.text);
  }
}

void write_ipc_response(const IpcResponse& response, std::string& out) {
  out += "{\"id\":";
  append_json_string(out, response.id);
  if (response.result_text) {
    out += ",\"result\":";
    out += *response.result_text;
  } else if (response.result) {
    out += ",\"result\":";
    append_json(out, *response.result);
  }
  if (response.error) {
    out += ",\"error\":";
    append_json_string(out, *response.error);
  }
  out += '}';
}

void write_ipc_result_text(std::string_view id, std::string_view result_text, std::string& out) {
  out += "{\"id\":";
  append_json_string(out, id);
  out += ",\"result\":";
  out += result_text;
  out += '}';
}

bool is_blank_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size()) {
    char32_t cp = quarn::decode_utf8(line, i);
    if (!quarn::is_white_space(cp)) return false;
  }
  return true;
}

}  // namespace quarnd
