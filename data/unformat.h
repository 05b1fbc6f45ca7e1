// unformat.h - turning the packed value bytes of a stored event back into
// the element tree of a sample, and converting a sample stored under an
// older map into the layout of a newer one.
//
// Packed value bytes (little-endian, no padding), walked in the depth-first
// order of the map description with a byte position and a bit carry:
//
//   element type          bytes   decoded into the element
//   11, 12                1       count 1; value.i = the byte, sign-extended
//   13                    2       count 1; value.i = int16, sign-extended
//   14, 15, 17            4       count 1; the four bytes as they are
//   16                    8       count 1; the eight bytes
//   51..57 (arrays)       n*unit  the n items, copied with kor_copy_data
//   58 (bit field)        bits    count n; value.i = the bits (below)
//   59, 60 (fixed fields) n       the n bytes, copied with kor_copy_data
//
// Item count n: for 58, 59 and 60 the description's operand word. An array
// inside a group is preceded by an int32 item count in the bytes; an array
// that is the sample's top element takes all the value bytes (n = value
// length / unit).
//
// Bit fields are packed from the least significant bit of each byte up and
// continue in the free high bits of the previous field's last byte. The
// carry is the number of high bits of the byte before the byte position not
// yet taken (0..7). A field of n bits takes the carry's bits first (lowest
// first), then (n + 7 - carry) / 8 further bytes; afterwards the carry is
// the number of bits of the last byte it did not take. Every element other
// than a bit field or a group sets the carry to 0; a group passes it on to
// its children.
//
// Thread safety: the functions work only on the caller's buffers and
// records (unformat_copy_old also reads the map table, which needs no
// lock), so they may run in several threads on disjoint samples.
#ifndef ZEL_DATA_UNFORMAT_H
#define ZEL_DATA_UNFORMAT_H

#include "zeluser.h"

namespace zel {

// Groups of an element tree may nest at most this deep (a description of
// 4096 words holds at most 2048 groups); a deeper tree, such as a group
// that points back at itself, is refused with 12.
inline constexpr int kMaxDecodeDepth = 2048;

// Decodes the bytes at bytes[*byte_position ..] into the n consecutive
// elements at elements, by the description from *word_position on. Each
// element's own type decides how it is decoded; the description gives the
// operand words (bits, field sizes) and is read only below
// description_words (at most KOR_MAP_MAX_WORDS).
//
// value_length is the length of the whole value: a top-level array
// (*inside_group 0) takes value_length / unit items. A group element sets
// *inside_group to 1, so every array below it reads its item count from
// the bytes. *word_position, *byte_position and *bit_carry advance over
// what was decoded; the caller starts them at the element's place (0, 0, 0
// for a value, 2 for the children of a top group).
//
// Never reads bytes at or past byte_limit. Arrays whose count is not
// positive get freshly allocated storage (plain family: malloc); an
// array's or fixed field's caller-owned buffer (count > 0) is filled in
// place.
//
// Returns 0 when all n elements are decoded, or at the first element that
// fails (the elements before it are decoded, the positions stand where it
// failed):
//   12     an element type not in the table above; a null argument, a
//          negative n or position, a carry outside 0..7 (or a carry with no
//          byte before the position); a description word due outside the
//          description; a negative bit count or field size; a group with
//          children but no child array, or nested deeper than
//          kMaxDecodeDepth;
//   -2112  the bytes end before an element or an item count, the limit is
//          negative, the value length is negative, or an item count read
//          from the bytes is negative;
//   -2113  a top-level array whose value length is not a multiple of its
//          unit;
//   -2114  an element whose caller-owned buffer (count > 0) holds another
//          number of items than the bytes give, or a fixed field whose
//          size is not the description's;
//   11     no memory for an array's items (the element is left empty).
int unformat_sample(const short* description, int* word_position, int value_length,
                    int* inside_group, const char* bytes, int byte_limit, int* byte_position,
                    int* bit_carry, int n, kor_data_element* elements,
                    int description_words = KOR_MAP_MAX_WORDS);

// The whole value of a sample from its own description, as the record
// reader decodes every event: for a group value its children from word 2
// inside the group, else the value element alone, from the length bytes at
// bytes (all of them readable). The same as unformat_sample with those
// starting positions and both limits length, without its checks of the
// position arguments (they are fixed here); the same statuses.
int UnformatValue(const short* description, const char* bytes, int length,
                  kor_data_element* value);

// Decodes an event stored under another map into the caller's sample:
// reads the field list of target's data type and the description and field
// list of stored's data type (zel_get_map), decodes the value_length bytes
// at bytes (byte_limit readable) into stored under the stored description
// (a group's children from word 2 with the group flag set, else the value
// element alone), then converts stored into target with
// CopyFromOldMapSample.
//
// stored must be a work sample built for the event's data type (plain
// family); target is the caller's sample, whose time is used to widen short
// time stamps. Needs an open connection.
//
// Returns 0; -100 without a connection; 12 when either map is missing or a
// sample is null; else the first failing status of unformat_sample or of
// the conversion.
int unformat_copy_old(int value_length, const char* bytes, int byte_limit, kor_sample* stored,
                      kor_sample* target);

// Field-list driven conversion of old_sample (laid out by old_fields) into
// new_sample (laid out by new_fields), as zel_copy_from_old_map_sample
// (zeluser.h) describes, with the lengths of the two field lists in words
// (each at most KOR_MAP_MAX_WORDS). A list shorter than its 6-word header,
// a negative field count, or entries that do not fit in the list give 12.
// Returns 0, 12 (bad lists, a shape mismatch or a kind above 5; the fields
// before it are converted, the rest untouched) or 11 (no memory for a
// variable text field, which is left empty).
int CopyFromOldMapSample(const short* old_fields, int old_words, const short* new_fields,
                         int new_words, kor_sample* old_sample, kor_sample* new_sample);

}  // namespace zel

#endif  // ZEL_DATA_UNFORMAT_H
