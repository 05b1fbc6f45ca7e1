// config_text.h - the text codec of config.dat and tune.dat.
//
// A file is a sequence of lines; each line is one of
//   blank         only spaces and tabs
//   comment       first non-blank character '#'
//   section       "[" word " " number "]"       e.g. [repository 2], [fileset 2.7]
//   field         key " = " value               e.g. cache_slots = 16
// A trailing '\r' is dropped, so files edited on Windows read the same.
//
// Values:
//   integer  optional '-' and decimal digits, within int32
//   float    the shortest decimal that reads back to the same bits ("1.5",
//            "-0", "1e-45"), or the bit pattern "0x" + 8 hex digits, which
//            the writer uses for infinities and NaNs so that every payload
//            survives; the reader takes either form (and "inf", "nan")
//   text     between double quotes: the first and the last quote of the
//            value delimit it, so inner quotes need no escape. "\xHH" is the
//            byte HH; every other backslash is itself. The writer writes
//            control bytes, DEL, bytes 0x80 and above, and a backslash that
//            is followed by 'x' or 'X' as "\xHH", so the file is plain ASCII
//            and any byte sequence reads back unchanged.
//
// All functions are pure and thread-safe.
#ifndef ZEL_PLATFORM_ZELSYS_CONFIG_TEXT_H
#define ZEL_PLATFORM_ZELSYS_CONFIG_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace zelsys::config {

// Texts.
std::string QuoteText(std::string_view bytes);
// False when value is not a quoted text.
bool UnquoteText(std::string_view value, std::string* out);

// Integers.
std::string FormatInt(int32_t value);
// False unless the whole of text is an integer within int32.
bool ParseInt(std::string_view text, int32_t* out);

// Floats.
std::string FormatFloat(float value);
// False unless the whole of text is a float in one of the forms above.
bool ParseFloat(std::string_view text, float* out);

// One line, classified. The views point into the line passed in.
enum class LineKind { kBlank, kSection, kField, kMalformed };
struct Line {
  LineKind kind = LineKind::kMalformed;
  std::string_view section;  // kSection: the word ("repository")
  std::string_view number;   // kSection: the number ("2", "2.7")
  std::string_view key;      // kField
  std::string_view value;    // kField: trimmed
};
Line ClassifyLine(std::string_view line);

}  // namespace zelsys::config

#endif  // ZEL_PLATFORM_ZELSYS_CONFIG_TEXT_H
