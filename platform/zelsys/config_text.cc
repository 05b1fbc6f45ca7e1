// The text codec of the configuration files: quoting, numbers, lines.
#include "platform/zelsys/config_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace zelsys::config {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when bytes[i] must be written as \xHH.
bool NeedsEscape(std::string_view bytes, size_t i) {
  // Bytes outside printable ASCII are escaped whatever follows them; a backslash goes on to the
  // test of its neighbour.
  const auto c = static_cast<unsigned char>(bytes[i]);
  if (c < 0x20 || c >= 0x7F) return true;
  // A backslash is escaped only where the reader would take it for the start of an escape. The
  // four characters \x41 are written as \x5Cx41 and so come back as text, not as the letter A. A
  // backslash in last place stays bare, because the closing quote is not part of the body that
  // UnquoteText scans.
  if (c != '\\' || i + 1 >= bytes.size()) return false;
  return bytes[i + 1] == 'x' || bytes[i + 1] == 'X';
}

// True when body[i] starts a "\\xHH" escape.
bool IsEscape(std::string_view body, size_t i) {
  // An escape takes four characters, so a cut-off \x4 at the end of the body stays literal text.
  if (body[i] != '\\' || i + 3 >= body.size()) return false;
  if (body[i + 1] != 'x' && body[i + 1] != 'X') return false;
  return HexDigit(body[i + 2]) >= 0 && HexDigit(body[i + 3]) >= 0;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsSectionChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }

// "[word]" or "[word number]", blanks allowed inside the brackets.
Line ClassifySection(std::string_view s) {
  // The length cannot wrap below zero, since ClassifyLine passes on only texts of at least 3
  // characters.
  std::string_view inner = Trim(s.substr(1, s.size() - 2));
  size_t word_end = 0;
  while (word_end < inner.size() && IsSectionChar(inner[word_end])) ++word_end;
  std::string_view rest = inner.substr(word_end);
  // [repository2] is refused, because the word stops at the digit and no blank follows it;
  // [history] passes with an empty number. The form of the number is not checked here.
  if (word_end == 0 || (!rest.empty() && !IsBlank(rest.front()))) return Line{};
  Line line;
  line.kind = LineKind::kSection;
  line.section = inner.substr(0, word_end);
  line.number = Trim(rest);
  return line;
}

Line ClassifyField(std::string_view s) {
  Line line;
  // Only the first = separates key and value, so a quoted text may contain more of them.
  const size_t eq = s.find('=');
  if (eq == std::string_view::npos) return line;
  std::string_view key = Trim(s.substr(0, eq));
  if (key.empty()) return line;
  for (char c : key) {
    if (!IsKeyChar(c)) return line;
  }
  line.kind = LineKind::kField;
  line.key = key;
  line.value = Trim(s.substr(eq + 1));
  return line;
}

}  // namespace

std::string QuoteText(std::string_view bytes) {
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!NeedsEscape(bytes, i)) {
      out.push_back(bytes[i]);
      continue;
    }
    // Unsigned, so that c >> 4 stays within 0 to 15; where char is signed, a byte such as 0xE9
    // would index kHex with a negative number.
    const auto c = static_cast<unsigned char>(bytes[i]);
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  out.push_back('"');
  return out;
}

bool UnquoteText(std::string_view value, std::string* out) {
  // A lone quote is both the first and the last character; without the length test it would pass
  // and size() - 2 would wrap around.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  std::string_view body = value.substr(1, value.size() - 2);
  out->clear();
  for (size_t i = 0; i < body.size(); ++i) {
    if (IsEscape(body, i)) {
      out->push_back(static_cast<char>(HexDigit(body[i + 2]) * 16 + HexDigit(body[i + 3])));
      // Moves to the last digit of the escape; the loop's own ++i then steps past it.
      i += 3;
    } else {
      out->push_back(body[i]);
    }
  }
  return true;
}

std::string FormatInt(int32_t value) { return std::to_string(value); }

bool ParseInt(std::string_view text, int32_t* out) {
  if (text.empty() || text.front() == '+') return false;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so 12a yields 12 and only the end test
  // refuses it; 2147483648 is refused through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

std::string FormatFloat(float value) {
  char buf[64];
  if (std::isfinite(value)) {
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec == std::errc()) return std::string(buf, end);
  }
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(std::bit_cast<uint32_t>(value)));
  return buf;
}

bool ParseFloat(std::string_view text, float* out) {
  // Only the full ten characters count as a bit pattern. A shorter 0x7F8 goes to the decimal
  // parser, which stops at the x and so fails the end test.
  if (text.size() == 10 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint32_t bits = 0;
    const auto [end, ec] = std::from_chars(text.data() + 2, text.data() + text.size(), bits, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    *out = std::bit_cast<float>(bits);
    return true;
  }
  if (text.empty() || text.front() == '+') return false;
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  *out = value;
  return true;
}

Line ClassifyLine(std::string_view raw) {
  // Must come before Trim, which does not treat '\r' as a blank; left in place, it would hide the
  // closing bracket or quote.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  std::string_view s = Trim(raw);
  if (s.empty() || s.front() == '#') {
    Line blank;
    blank.kind = LineKind::kBlank;
    return blank;
  }
  if (s.front() == '[') {
    if (s.size() < 3 || s.back() != ']') return Line{};
    return ClassifySection(s);
  }
  return ClassifyField(s);
}

}  // namespace zelsys::config
