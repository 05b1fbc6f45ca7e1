// Line formatting and the time stamp of diagnostic file names.
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "kor.h"
#include "platform/winsvc/winsvc.h"

namespace zel::diag {
namespace {

// Flags, width and precision characters that may stand between '%' and the
// length modifier of a conversion.
bool IsSpecPrefix(char c) {
  return std::strchr("-+ #0'.*123456789", c) != nullptr && c != '\0';
}

}  // namespace

std::string TranslateFormat(const char* format) {
  std::string out;
  out.reserve(std::strlen(format) + 8);
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    out += *p++;
    if (*p == '%') {
      out += *p++;
      continue;
    }
    while (IsSpecPrefix(*p)) out += *p++;
    if (std::strncmp(p, "I64", 3) == 0) {
      out += "ll";
      p += 3;
    }
  }
  return out;
}

int FormatLine(char (&line)[kLineSize], const char* format, va_list args) {
  line[0] = '\0';
  if (format == nullptr) return -1;
  const std::string translated = TranslateFormat(format);
  const int n = std::vsnprintf(line, kLineSize, translated.c_str(), args);
  if (n < 0) {
    line[0] = '\0';
    return -1;
  }
  return n < kLineSize ? n : kLineSize - 1;
}

int64_t SystemSeconds() {
  kor_time now{};
  kor_get_time(&now);
  return now.seconds;
}

void FileStamp(int64_t seconds, char (&out)[13]) {
  host::LocalTime lt{};
  if (!host::local_time(seconds, &lt)) {
    std::memcpy(out, "000000000000", sizeof out);
    return;
  }
  // Each field is printed as two digits (the year modulo 100), so the text
  // always has exactly twelve.
  auto two = [](int v) { return static_cast<unsigned>(v < 0 ? -v : v) % 100u; };
  std::snprintf(out, sizeof out, "%02u%02u%02u%02u%02u%02u", two(lt.year), two(lt.month),
                two(lt.day), two(lt.hour), two(lt.minute), two(lt.second));
}

}  // namespace zel::diag
