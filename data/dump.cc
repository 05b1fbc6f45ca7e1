// Printing elements and samples to standard output, in the fixed text form
// that the tools of the system show.
#include <cstdio>

#include "data/elements.h"

namespace zel {
namespace {

constexpr int kChildIndent = 48;  // before each child of a group
constexpr int kItemIndent = 52;   // after each item of an array

// Prints an empty string padded to width n, which yields n blanks.
void Spaces(int n) { std::printf("%*s", n, ""); }

struct TypeLabel {
  int type;
  const char* label;
};

// Labels are padded to four characters so that the count after them starts in the same column.
// Strings have no entry and show their numeric code.
constexpr TypeLabel kLabels[] = {
    {KOR_TYPE_CHAR, "C   "},       {KOR_TYPE_BYTE, "B   "},        {KOR_TYPE_SHORT, "S   "},
    {KOR_TYPE_INT, "I   "},        {KOR_TYPE_FLOAT, "F   "},       {KOR_TYPE_DOUBLE, "D   "},
    {KOR_TYPE_LONG, "L   "},       {KOR_TYPE_BYTE_ARRAY, "B[] "},  {KOR_TYPE_SHORT_ARRAY, "S[] "},
    {KOR_TYPE_INT_ARRAY, "I[] "},  {KOR_TYPE_FLOAT_ARRAY, "F[] "}, {KOR_TYPE_DOUBLE_ARRAY, "D[] "},
    {KOR_TYPE_LONG_ARRAY, "L[] "}, {KOR_TYPE_BITS, "Bits"},        {KOR_TYPE_CHAR_FIELD, "CF[]"},
    {KOR_TYPE_BYTE_FIELD, "BF[]"},
};

// The four-character label of a type, or null (groups and the types
// without one print their code instead, groups nothing).
const char* Label(int type) {
  for (const TypeLabel& l : kLabels) {
    if (l.type == type) return l.label;
  }
  return nullptr;
}

void DumpElement(const kor_data_element* e);

void DumpGroup(const kor_data_element* e, int64_t n) {
  std::printf(" Data group of %lld elements\n", static_cast<long long>(n));
  for (int64_t i = 0; i < n; ++i) {
    // The indent is the same at every depth, so children of a nested group line up with those of
    // the outer one.
    Spaces(kChildIndent);
    DumpElement(&e->value.group[i]);
  }
}

// One item per line, each line followed by the indent of the next.
template <typename Item, typename Print>
void DumpItems(const Item* items, int64_t n, const char* format, Print print) {
  // The format must suit what print returns: %d with as_int, %f with as_double. Since the indent
  // also follows the last item, shorts 7 and 8 give a line with 7, an indented line with 8, then a
  // line of blanks only.
  for (int64_t i = 0; i < n; ++i) {
    std::printf(format, print(items[i]));
    Spaces(kItemIndent);
  }
  std::printf("\n");
}

// Characters bounded by the element's count: a field need not end in a
// zero.
void DumpChars(const char* chars, int64_t n) {
  int64_t length = 0;
  while (length < n && chars[length] != '\0') ++length;
  // The precision stops printf after length characters, so it never looks for a terminating zero
  // beyond the item count.
  std::printf("%.*s\n", static_cast<int>(length), chars);
}

void DumpValues(const kor_data_element* e, int64_t n) {
  const kor_value& v = e->value;
  // Converts small integer items to int, so bytes print as numbers and match the %d formats.
  auto as_int = [](auto x) { return static_cast<int>(x); };
  auto as_double = [](auto x) { return static_cast<double>(x); };
  switch (e->type) {
    case KOR_TYPE_CHAR:
      std::printf("%c\n", v.i);
      return;
    case KOR_TYPE_BYTE:
      std::printf("%2d\n", v.i);
      return;
    case KOR_TYPE_SHORT:
    case KOR_TYPE_INT:
    case KOR_TYPE_LONG:
      std::printf("%10d\n", v.i);
      return;
    case KOR_TYPE_BITS:
      std::printf("%x\n", static_cast<unsigned>(v.i));
      return;
    case KOR_TYPE_FLOAT:
      std::printf("%11.6f\n", static_cast<double>(v.f));
      return;
    case KOR_TYPE_DOUBLE:
      std::printf("%11.6f\n", v.d);
      return;
    default:
      break;
  }
  // One check here covers the groups, strings, arrays and fields below, which all dereference the
  // pointer. Scalars and bit fields have already returned, as their value lies in the record
  // itself.
  if (HoldsStorage(e->type) && v.p == nullptr) {
    std::printf("NULL PTR\n");
    return;
  }
  switch (e->type) {
    case KOR_TYPE_GROUP:
      DumpGroup(e, n);
      return;
    case KOR_TYPE_STRING:
    case KOR_TYPE_CHAR_FIELD:
      DumpChars(v.chars, n);
      return;
    case KOR_TYPE_BYTE_ARRAY:
    case KOR_TYPE_BYTE_FIELD:
      DumpItems(v.bytes, n, "%3d\n", as_int);
      return;
    case KOR_TYPE_SHORT_ARRAY:
      DumpItems(v.shorts, n, "%5d\n", as_int);
      return;
    case KOR_TYPE_INT_ARRAY:
    case KOR_TYPE_LONG_ARRAY:
      DumpItems(v.ints, n, "%10d\n", as_int);
      return;
    case KOR_TYPE_FLOAT_ARRAY:
      DumpItems(v.floats, n, "%11.6f\n", as_double);
      return;
    case KOR_TYPE_DOUBLE_ARRAY:
      DumpItems(v.doubles, n, "%11.6f\n", as_double);
      return;
    default:
      // Reached by codes that are no known type; HoldsStorage is false for them, so their value is
      // never followed as a pointer.
      std::printf("BAD TYPE\n");
      return;
  }
}

void DumpElement(const kor_data_element* e) {
  if (e == nullptr) {
    std::printf("NULL PTR\n");
    return;
  }
  if (e->type != KOR_TYPE_GROUP) {
    const char* label = Label(e->type);
    if (label != nullptr) {
      std::printf("%s", label);
    } else {
      // Pads one- and two-digit codes to four characters, the width of the labels.
      std::printf("%-2d  ", e->type);
    }
  }
  // Comes after the label, so an empty int array prints "I[] NO DATA", while an empty group prints
  // just "NO DATA". The value is not touched, so a null pointer with count 0 is not reported as
  // NULL PTR.
  if (e->count == 0) {
    std::printf("NO DATA\n");
    return;
  }
  const int64_t n = Magnitude(e->count);
  // The sign is dropped, so an owned array with count -3 shows 3. Groups are left out because
  // DumpGroup prints their number in its own heading. An int of 42 with count 1 becomes the label,
  // " 1  " and then 42 right-aligned in ten columns.
  if (e->type != KOR_TYPE_GROUP) std::printf("%2lld  ", static_cast<long long>(n));
  DumpValues(e, n);
}

}  // namespace
}  // namespace zel

extern "C" void kor_dump_data(const kor_data_element* elem) {
  zel::DumpElement(elem);
  // Pushes the text out of the stdio buffer at once, so it appears even when standard output is
  // not a terminal.
  std::fflush(stdout);
}

extern "C" void kor_dump_sample(int data_type, int count, const kor_sample* samples) {
  std::printf("DT      Timestamp         Secs & Usecs    Stat  DT  EN  Values     \n");
  std::printf("--  ------------------  ----------------  ----  --  --  -----------\n");
  // Null samples or a count below 1 leave just the two heading lines.
  for (int i = 0; samples != nullptr && i < count; ++i) {
    const kor_sample& s = samples[i];
    const int32_t seconds = s.time.seconds;
    const char* date = kor_date_to_str(&seconds);
    // The DT column shows the data_type argument, not the one stored in each sample. A null date
    // prints as an empty string, because passing null to %s is undefined. No newline is written
    // here: DumpElement continues the row and ends it.
    std::printf("%2d %s  %d.%6d  %4d  ", data_type, date != nullptr ? date : "", seconds,
                s.time.microseconds, s.status);
    zel::DumpElement(&s.value);
  }
  std::fflush(stdout);
}
