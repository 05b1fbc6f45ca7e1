// Values as text and JSON, and back.
#include "values.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace zelhist {

// Converts sample values to text, JSON and plain numbers, and text back to values. Descriptions
// and elements are walked recursively, since a group contains further elements. ParseSampleValue
// fills an element whose type and count are already set; the memory of parsed strings and arrays
// belongs to a ValueStorage, which has to outlive the use of the sample. For plain numbers,
// ChooseSelector picks an element and NumberOf reads it from a sample, checking the type again.
// Samples::Build replaces the held sample array with a new one.
int Samples::Build(int data_type, int count) {
  // The old array is freed with the count it was built with, so this comes before the reset.
  // Clearing both members afterwards means that a failed build leaves a count of 0.
  kor_free_sample(count_, samples_);
  samples_ = nullptr;
  count_ = 0;
  const int s = kor_build_samples(data_type, count, &samples_);
  if (s == 0) count_ = count;
  return s;
}

// ---- Layouts ----------------------------------------------------------------

namespace {

std::string TypeName(int code) {
  switch (code) {
    case KOR_TYPE_CHAR: return "char";
    case KOR_TYPE_BYTE: return "byte";
    case KOR_TYPE_SHORT: return "short";
    case KOR_TYPE_INT: return "int";
    case KOR_TYPE_FLOAT: return "float";
    case KOR_TYPE_DOUBLE: return "double";
    case KOR_TYPE_LONG: return "long";
    case KOR_TYPE_STRING: return "text";
    case KOR_TYPE_BYTE_ARRAY: return "bytes";
    case KOR_TYPE_SHORT_ARRAY: return "shorts";
    case KOR_TYPE_INT_ARRAY: return "ints";
    case KOR_TYPE_FLOAT_ARRAY: return "floats";
    case KOR_TYPE_DOUBLE_ARRAY: return "doubles";
    case KOR_TYPE_LONG_ARRAY: return "longs";
    case KOR_TYPE_BITS: return "bits";
    case KOR_TYPE_CHAR_FIELD: return "chars";
    case KOR_TYPE_BYTE_FIELD: return "bytefield";
    default: return "code" + std::to_string(code);
  }
}

// One element of a description from *pos on; depth bounds nesting.
std::string DescribeAt(const std::vector<short>& desc, size_t* pos, int depth) {
  // The position is shared by the whole recursion, and each code or operand read moves it on. A
  // description that ends too early gives "?" for a missing code and 0 for a missing operand.
  if (*pos >= desc.size()) return "?";
  const int code = desc[(*pos)++];
  auto operand = [&]() -> int { return *pos < desc.size() ? desc[(*pos)++] : 0; };
  // Scalars have no operand, so they must return before operand() is called, or the code after
  // them would be swallowed. The range tests here and below rely on the numeric order of the type
  // codes.
  if (code >= KOR_TYPE_CHAR && code <= KOR_TYPE_LONG) return TypeName(code);
  if (code == KOR_TYPE_GROUP) {
    const int n = operand();
    if (depth > 16) return "group(...)";
    std::string text = "group(";
    // n comes from the description and may exceed what follows, so the loop also ends with the
    // data. The codes GROUP, 2, CHAR, STRING, 0 give "group(char, text[])".
    for (int i = 0; i < n && *pos < desc.size(); ++i) text += (i ? ", " : "") + DescribeAt(desc, pos, depth + 1);
    return text + ")";
  }
  const int n = operand();
  if (code == KOR_TYPE_BITS) return "bits(" + std::to_string(n) + ")";
  if (code >= KOR_TYPE_STRING && code <= KOR_TYPE_LONG_ARRAY) {
    return TypeName(code) + "[" + (n > 0 ? std::to_string(n) : std::string()) + "]";
  }
  if (code == KOR_TYPE_CHAR_FIELD || code == KOR_TYPE_BYTE_FIELD) {
    return TypeName(code) + "[" + std::to_string(n) + "]";
  }
  return TypeName(code);
}

}  // namespace

std::string LayoutText(const std::vector<short>& desc) {
  // Only the first element is described; codes after it are not read.
  size_t pos = 0;
  return DescribeAt(desc, &pos, 0);
}

// ---- Values to text ------------------------------------------------------------

namespace {

constexpr int kMaxDepth = 64;

// Shifting a 32-bit value by 32 is undefined, hence the separate case. 12 bits give 4096 - 1 =
// 4095.
uint32_t BitMask(int bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1u; }

size_t Items(const kor_data_element& e) {
  // A count may be negative; its absolute value is the size. It is widened before the sign
  // changes, because the negative of the lowest int32_t does not fit in 32 bits. A null pointer
  // means no items, whatever the count says.
  return e.value.p == nullptr ? 0 : static_cast<size_t>(e.count < 0 ? -int64_t{e.count} : e.count);
}

// Appends the element's text and JSON.
void Render(const kor_data_element& e, std::string* text, Json* json, bool* number,
            int depth) {
  *number = false;
  switch (e.type) {
    case KOR_TYPE_CHAR:
    case KOR_TYPE_BYTE:
    case KOR_TYPE_SHORT:
    case KOR_TYPE_INT:
    case KOR_TYPE_LONG:
      *text += std::to_string(e.value.i);
      *json = e.value.i;
      *number = true;
      return;
    case KOR_TYPE_BITS: {
      // Bits are shown unsigned, while NumberOf extends the sign: twelve set bits are 4095 here
      // and -1 there.
      const uint32_t bits = static_cast<uint32_t>(e.value.i) & BitMask(e.count);
      *text += std::to_string(bits);
      *json = bits;
      *number = true;
      return;
    }
    case KOR_TYPE_FLOAT: {
      const Cell c = FloatCell(e.value.f);
      *text += c.text;
      *json = c.json;
      *number = true;
      return;
    }
    case KOR_TYPE_DOUBLE: {
      const Cell c = RealCell(e.value.d);
      *text += c.text;
      *json = c.json;
      *number = true;
      return;
    }
    case KOR_TYPE_STRING:
    case KOR_TYPE_CHAR_FIELD: {
      const size_t n = Items(e);
      // strnlen stops at the first zero byte or at the count, so a padded field loses its padding
      // and a text without a terminator is not read past its end.
      const std::string s = n ? std::string(e.value.chars, strnlen(e.value.chars, n)) : std::string();
      *text += s;
      *json = s;
      return;
    }
    case KOR_TYPE_GROUP: {
      *json = Json::array();
      *text += "{";
      // From depth 64 on a group is shown as {} with an empty JSON array, which bounds the
      // recursion.
      if (depth < kMaxDepth && e.value.group != nullptr) {
        const int n = e.count < 0 ? -e.count : e.count;
        for (int i = 0; i < n; ++i) {
          if (i) *text += "; ";
          Json child;
          bool ignored = false;
          // The child appends to the same text but fills a JSON value of its own. Its number flag
          // is dropped: a group is not a number, even with a single numeric element.
          Render(e.value.group[i], text, &child, &ignored, depth + 1);
          json->push_back(std::move(child));
        }
      }
      *text += "}";
      return;
    }
    default:
      break;
  }
  // Arrays and byte fields.
  const size_t n = Items(e);
  *json = Json::array();
  *text += "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) *text += ", ";
    Cell c;
    switch (e.type) {
      case KOR_TYPE_BYTE_ARRAY:
      case KOR_TYPE_BYTE_FIELD: c = IntCell(e.value.bytes[i]); break;
      case KOR_TYPE_SHORT_ARRAY: c = IntCell(e.value.shorts[i]); break;
      case KOR_TYPE_INT_ARRAY:
      case KOR_TYPE_LONG_ARRAY: c = IntCell(e.value.ints[i]); break;
      case KOR_TYPE_FLOAT_ARRAY: c = FloatCell(e.value.floats[i]); break;
      case KOR_TYPE_DOUBLE_ARRAY: c = RealCell(e.value.doubles[i]); break;
      default: c = TextCell("?"); break;
    }
    *text += c.text;
    json->push_back(c.json);
  }
  *text += "]";
}

}  // namespace

Cell ElementCell(const kor_data_element& element) {
  std::string text;
  Json json;
  bool number = false;
  Render(element, &text, &json, &number, 0);
  return ValueCell(std::move(text), std::move(json), number);
}

Cell SampleValueCell(const kor_sample& sample) {
  if (sample.status == -7 || sample.status == -1) return NullCell();
  return ElementCell(sample.value);
}

// ---- Text to values ------------------------------------------------------------

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view Unwrap(std::string_view s, char open, char close) {
  s = Trim(s);
  // One pair of brackets is removed, and only if both are there, so "[1, 2]" and "1, 2" read
  // alike. The size test guards front() and back() against empty text.
  if (s.size() >= 2 && s.front() == open && s.back() == close) s = Trim(s.substr(1, s.size() - 2));
  return s;
}

std::vector<std::string_view> Split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // The end of the text counts as a separator, which yields the last part. Empty text therefore
    // gives one empty part, and "1,,2" gives an empty part in the middle, which the number parsers
    // refuse.
    if (i == s.size() || s[i] == separator) {
      parts.push_back(Trim(s.substr(start, i - start)));
      start = i + 1;
    }
  }
  return parts;
}

bool Integer(std::string_view s, int64_t low, int64_t high, int64_t* out, std::string* error) {
  s = Trim(s);
  int64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first foreign character, so r.ptr has to be at the end: "12x" is
  // refused. It takes no leading plus sign, and a number beyond 64 bits is also reported as not an
  // integer.
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    *error = "'" + std::string(s) + "' is not an integer";
    return false;
  }
  if (v < low || v > high) {
    *error = std::string(s) + " is outside " + std::to_string(low) + " .. " + std::to_string(high);
    return false;
  }
  *out = v;
  return true;
}

bool Real(std::string_view s, double* out, std::string* error) {
  s = Trim(s);
  const std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    *error = "'" + text + "' is not a number";
    return false;
  }
  *out = v;
  return true;
}

bool FloatValue(std::string_view s, float* out, std::string* error) {
  s = Trim(s);
  const std::string text(s);
  char* end = nullptr;
  const float v = std::strtof(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size()) {
    *error = "'" + text + "' is not a number";
    return false;
  }
  // A number beyond the float range comes back as infinity, as 1e39 does. A written "inf" or
  // "infinity" contains an i and is let through.
  if (std::isinf(v) && text.find_first_of("iI") == std::string::npos) {
    *error = text + " is too large for a float";
    return false;
  }
  *out = v;
  return true;
}

struct Range {
  int64_t low, high;
};

// The narrow ranges join the signed and the unsigned one, so a byte may be given as -1 or as 255.
Range ScalarRange(int type) {
  switch (type) {
    case KOR_TYPE_CHAR:
    case KOR_TYPE_BYTE: return {-128, 255};
    case KOR_TYPE_SHORT: return {-32768, 65535};
    default: return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
  }
}

template <typename T>
T* NewBuffer(ValueStorage* storage, size_t items) {
  // At least one item is allocated, so an empty value still gets a non-null pointer. The storage
  // owns the buffer, and growth of its list does not move bytes already handed out.
  storage->buffers.push_back(std::make_unique<std::vector<char>>(std::max<size_t>(items, 1) * sizeof(T)));
  return reinterpret_cast<T*>(storage->buffers.back()->data());
}

// After a false result the element may be partly written: a group keeps the parts filled before
// the failure, and a byte field may already be cleared. Arrays get their new pointer only when all
// items have parsed.
bool Fill(std::string_view text, kor_data_element* e, ValueStorage* storage, std::string* error,
          int depth) {
  if (depth > kMaxDepth) {
    *error = "the value is nested too deep";
    return false;
  }
  switch (e->type) {
    case KOR_TYPE_CHAR:
    case KOR_TYPE_BYTE:
    case KOR_TYPE_SHORT:
    case KOR_TYPE_INT:
    case KOR_TYPE_LONG: {
      const Range r = ScalarRange(e->type);
      int64_t v = 0;
      if (!Integer(text, r.low, r.high, &v, error)) return false;
      e->value.i = static_cast<int32_t>(v);
      return true;
    }
    case KOR_TYPE_BITS: {
      int64_t v = 0;
      if (e->count < 1 || e->count > 32) {
        *error = "a bit field of " + std::to_string(e->count) + " bits cannot be written";
        return false;
      }
      if (!Integer(text, 0, BitMask(e->count), &v, error)) return false;
      // With 32 bits the top value 4294967295 is allowed; the step through uint32_t keeps its bit
      // pattern in the signed member.
      e->value.i = static_cast<int32_t>(static_cast<uint32_t>(v));
      return true;
    }
    case KOR_TYPE_FLOAT: return FloatValue(text, &e->value.f, error);
    case KOR_TYPE_DOUBLE: return Real(text, &e->value.d, error);
    case KOR_TYPE_STRING: {
      // The buffer is sized for the characters, without a terminating zero, so count has to carry
      // the length.
      char* chars = NewBuffer<char>(storage, text.size());
      std::memcpy(chars, text.data(), text.size());
      e->value.chars = chars;
      e->count = static_cast<int32_t>(text.size());
      return true;
    }
    case KOR_TYPE_CHAR_FIELD: {
      const size_t size = Items(*e);
      if (text.size() > size) {
        *error = "the text has " + std::to_string(text.size()) + " characters; the field holds " +
                 std::to_string(size);
        return false;
      }
      // A field is written in place and keeps its size. Clearing it first leaves no old characters
      // behind a shorter text; a text of full length has no zero after it.
      std::memset(e->value.chars, 0, size);
      std::memcpy(e->value.chars, text.data(), text.size());
      return true;
    }
    case KOR_TYPE_GROUP: {
      const std::vector<std::string_view> parts = Split(Unwrap(text, '{', '}'), ';');
      const int n = e->count < 0 ? -e->count : e->count;
      if (static_cast<int>(parts.size()) != n || e->value.group == nullptr) {
        *error = "the value is a group of " + std::to_string(n) + " (give them as a; b; ...), not " +
                 std::to_string(parts.size());
        return false;
      }
      for (int i = 0; i < n; ++i) {
        if (!Fill(parts[i], &e->value.group[i], storage, error, depth + 1)) return false;
      }
      return true;
    }
    default:
      break;
  }
  // Arrays and byte fields: comma-separated items.
  const std::string_view inner = Unwrap(text, '[', ']');
  std::vector<std::string_view> items = Split(inner, ',');
  // Split gives one empty part for empty text. Without this line "[]" would fail as a bad number
  // instead of giving an array of 0 items.
  if (inner.empty()) items.clear();
  const size_t n = items.size();
  auto ints = [&](auto* buffer, int64_t low, int64_t high) {
    for (size_t i = 0; i < n; ++i) {
      int64_t v = 0;
      if (!Integer(items[i], low, high, &v, error)) return false;
      // The cast to the buffer's element type wraps the upper half of the joined range: 255 is
      // stored in a signed char as -1, which is the same byte.
      buffer[i] = static_cast<std::remove_pointer_t<decltype(buffer)>>(v);
    }
    return true;
  };
  switch (e->type) {
    case KOR_TYPE_BYTE_FIELD: {
      const size_t size = Items(*e);
      if (n > size) {
        *error = std::to_string(n) + " bytes given; the field holds " + std::to_string(size);
        return false;
      }
      std::memset(e->value.bytes, 0, size);
      // Returns without the count update at the end, because the size of a field is fixed; bytes
      // after the given ones stay 0.
      return ints(e->value.bytes, -128, 255);
    }
    case KOR_TYPE_BYTE_ARRAY: {
      auto* b = NewBuffer<signed char>(storage, n);
      if (!ints(b, -128, 255)) return false;
      e->value.bytes = b;
      break;
    }
    case KOR_TYPE_SHORT_ARRAY: {
      auto* b = NewBuffer<int16_t>(storage, n);
      if (!ints(b, -32768, 65535)) return false;
      e->value.shorts = b;
      break;
    }
    case KOR_TYPE_INT_ARRAY:
    case KOR_TYPE_LONG_ARRAY: {
      auto* b = NewBuffer<int32_t>(storage, n);
      if (!ints(b, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())) return false;
      e->value.ints = b;
      break;
    }
    case KOR_TYPE_FLOAT_ARRAY: {
      auto* b = NewBuffer<float>(storage, n);
      for (size_t i = 0; i < n; ++i) {
        if (!FloatValue(items[i], &b[i], error)) return false;
      }
      e->value.floats = b;
      break;
    }
    case KOR_TYPE_DOUBLE_ARRAY: {
      auto* b = NewBuffer<double>(storage, n);
      for (size_t i = 0; i < n; ++i) {
        if (!Real(items[i], &b[i], error)) return false;
      }
      e->value.doubles = b;
      break;
    }
    default:
      *error = "elements of type " + std::to_string(e->type) + " cannot be written";
      return false;
  }
  // Only arrays in new buffers get here; they take the length of the input, not the one they had
  // before.
  e->count = static_cast<int32_t>(n);
  return true;
}

}  // namespace

bool ParseSampleValue(std::string_view text, kor_sample* sample, ValueStorage* storage,
                      std::string* error) {
  error->clear();
  return Fill(text, &sample->value, storage, error, 0);
}

// ---- The number of a value ------------------------------------------------------

namespace {

// These cases have to agree with the branches of NumberOf, which can read a number only from these
// types and widths.
bool Numeric(const kor_data_element& e) {
  return (e.type == KOR_TYPE_FLOAT && e.count == 1) || (e.type == KOR_TYPE_DOUBLE && e.count == 1) ||
         (e.type == KOR_TYPE_BITS && e.count >= 1 && e.count <= 32);
}

Selector SelectorFor(const kor_data_element& e, int index) {
  Selector s;
  s.index = index;
  // One number encodes the type: -1 for a float, -8 for a double, and the width from 1 to 32 for
  // bits. NumberOf tells them apart by range.
  s.kind = e.type == KOR_TYPE_FLOAT ? -1 : e.type == KOR_TYPE_DOUBLE ? -8 : e.count;
  return s;
}

}  // namespace

bool ChooseSelector(const kor_sample& sample, int element, Selector* out, std::string* error) {
  const kor_data_element& top = sample.value;
  if (top.type != KOR_TYPE_GROUP) {
    // element counts from 1, and 0 or less means that none was chosen. For a value that is not a
    // group, 1 is accepted as the value itself.
    if (element > 1) {
      *error = "the value is not a group; --element does not apply";
      return false;
    }
    if (!Numeric(top)) {
      *error = "the value is not a float, a double or a bit field, the numbers statistics and "
               "plots take";
      return false;
    }
    *out = SelectorFor(top, -1);
    return true;
  }
  const int n = top.count < 0 ? -top.count : top.count;
  if (element >= 1) {
    if (element > n) {
      *error = "the group has " + std::to_string(n) + " elements, not " + std::to_string(element);
      return false;
    }
    if (!Numeric(top.value.group[element - 1])) {
      *error = "element " + std::to_string(element) + " is not a float, a double or a bit field";
      return false;
    }
    *out = SelectorFor(top.value.group[element - 1], element - 1);
    return true;
  }
  for (int i = 0; i < n; ++i) {
    if (Numeric(top.value.group[i])) {
      *out = SelectorFor(top.value.group[i], i);
      return true;
    }
  }
  *error = "no element of the group is a float, a double or a bit field";
  return false;
}

bool NumberOf(const kor_sample& sample, const Selector& selector, double* number) {
  const kor_data_element* e = &sample.value;
  if (selector.index >= 0) {
    const int n = e->count < 0 ? -e->count : e->count;
    // The sample may differ from the one the selector was made for, so its shape is checked before
    // indexing. An index of -1 skips this and reads the value itself.
    if (e->type != KOR_TYPE_GROUP || e->value.group == nullptr || selector.index >= n) return false;
    e = &e->value.group[selector.index];
  }
  double v = 0;
  if (selector.kind <= -8 && e->type == KOR_TYPE_DOUBLE) {
    v = e->value.d;
  } else if (selector.kind < 0 && selector.kind > -8 && e->type == KOR_TYPE_FLOAT) {
    v = e->value.f;
  } else if (selector.kind >= 1 && selector.kind <= 32 && e->type == KOR_TYPE_BITS && e->count == selector.kind) {
    // As the library's selector: the low kind bits, sign-extended.
    const int shift = 32 - selector.kind;
    // The field's top bit is moved to bit 31 and back. With kind 12 the shift is 20: 0xFFF becomes
    // 0xFFF00000 and then -1, while 0x7FF ends as 2047. The left shift is done unsigned to avoid
    // signed overflow.
    v = static_cast<int32_t>(static_cast<uint32_t>(e->value.i) << shift) >> shift;
  } else {
    return false;
  }
  // NaN and the infinities count as no number, and *number keeps its old content.
  if (!std::isfinite(v)) return false;
  *number = v;
  return true;
}

}  // namespace zelhist
