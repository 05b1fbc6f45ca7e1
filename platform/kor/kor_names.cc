// Logical names ("$NAME" at the start of a text) and environment-variable
// references ("%NAME%" anywhere), both resolved from the environment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kor.h"
#include "platform/kor/kor_internal.h"

namespace {

using kor_internal::BoundedText;

bool IsLogicalNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// getenv() of the n characters at name; null when undefined or too long to
// be a name.
const char* GetenvN(const char* name, size_t n) {
  char key[KOR_NAME_BUFFER];
  if (n == 0 || n >= sizeof(key)) return nullptr;
  std::memcpy(key, name, n);
  key[n] = '\0';
  return std::getenv(key);
}

// Writes text with its leading logical name expanded.
void ExpandLogical(const char* text, BoundedText& out) {
  if (text[0] == '$') {
    size_t n = 1;
    while (IsLogicalNameChar(text[n])) ++n;
    if (const char* value = GetenvN(text + 1, n - 1)) {
      out.Append(value);
      out.Append(text + n);
      return;
    }
  }
  out.Append(text);
}

// Writes text with every defined %NAME% replaced. An undefined reference is
// kept as written and scanning goes on after its closing '%'; a '%' without
// a closing one is kept with the rest of the text.
void ExpandReferences(const char* text, BoundedText& out) {
  while (*text != '\0') {
    if (*text != '%') {
      out.Append(*text++);
      continue;
    }
    const char* close = std::strchr(text + 1, '%');
    if (close == nullptr) {
      out.Append(text);
      return;
    }
    const char* value = GetenvN(text + 1, static_cast<size_t>(close - text - 1));
    if (value != nullptr) {
      out.Append(value);
    } else {
      out.Append(text, static_cast<size_t>(close - text + 1));
    }
    text = close + 1;
  }
}

// True when the text (with its terminator) shares bytes with the buffer.
bool Overlaps(const char* text, const char* buffer, int size) {
  const auto first = reinterpret_cast<uintptr_t>(text);
  const auto last = first + std::strlen(text);
  const auto begin = reinterpret_cast<uintptr_t>(buffer);
  return last >= begin && first < begin + static_cast<uintptr_t>(size);
}

}  // namespace

extern "C" char* kor_get_logical(const char* name) {
  thread_local char result[KOR_NAME_BUFFER];
  // Built aside first: name may be an earlier result of this thread.
  char built[KOR_NAME_BUFFER];
  BoundedText out(built, sizeof(built));
  if (name != nullptr) ExpandLogical(name, out);
  std::memcpy(result, built, static_cast<size_t>(out.length()) + 1);
  return result;
}

extern "C" char* kor_getenv(const char* name) { return name == nullptr ? nullptr : std::getenv(name); }

extern "C" char* kor_expand_var_n(const char* text, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return buffer;
  if (text == nullptr) {
    buffer[0] = '\0';
    return buffer;
  }
  // Expanding a text in place would overwrite it while it is read: read a
  // copy instead.
  std::unique_ptr<char, decltype(&std::free)> copy(nullptr, &std::free);
  if (Overlaps(text, buffer, size)) {
    copy.reset(strdup(text));
    if (copy == nullptr) {
      buffer[0] = '\0';
      return buffer;
    }
    text = copy.get();
  }
  BoundedText out(buffer, size);
  ExpandReferences(text, out);
  return buffer;
}

extern "C" char* kor_expand_var(const char* text, char* buffer) {
  return kor_expand_var_n(text, buffer, KOR_EXPAND_SIZE);
}
