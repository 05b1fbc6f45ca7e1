// Value records: building from descriptions in the three allocation
// families, the fast arena, samples with their shared group block, map
// conformance, copying and freeing. Leaks, double frees and allocator
// mismatches are caught by the sanitizer build.
#include "data/elements.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "data/map_entry.h"
#include "tests/data/map_fixture.h"
#include "zeluser.h"

namespace {

using zel::test::AddMap;
using zel::test::ConnectedTest;

// ---- Helpers -----------------------------------------------------------

// The shape of built elements, "type:count" with a group's children in
// brackets. Checks on the way that storage matches the count: owned
// storage is present and zero-filled, count 0 has none.
std::string Shape(const kor_data_element* e, int n);

// Calls Shape for a group's children, which calls back here, so nested groups come out as nested
// brackets. A negative count means that the element owns its storage; its magnitude is the number
// of items.
std::string ShapeOne(const kor_data_element& e) {
  std::string s = std::to_string(e.type) + ":" + std::to_string(e.count);
  // The count of a bits element is a width, so a zero there says nothing about storage.
  if (e.count == 0 && e.type != KOR_TYPE_BITS) {
    EXPECT_EQ(e.value.p, nullptr) << s;
  }
  if (e.type == KOR_TYPE_GROUP && e.count < 0) {
    EXPECT_NE(e.value.group, nullptr);
    // The expectation above does not end the test, so a null group has to be kept from the
    // recursion.
    if (e.value.group != nullptr) s += "[" + Shape(e.value.group, -e.count) + "]";
  } else if (zel::IsFieldType(e.type) && e.count < 0) {
    EXPECT_NE(e.value.p, nullptr);
    if (e.value.p != nullptr) {
      // A fixed field has one byte an item, so -count is also its length in bytes.
      const std::vector<char> zeros(-e.count, 0);
      EXPECT_EQ(std::memcmp(e.value.p, zeros.data(), zeros.size()), 0) << s;
    }
  } else if (zel::IsScalarType(e.type) || e.type == KOR_TYPE_BITS) {
    // Read as a double, the value shows a nonzero byte in any of its eight bytes, also beyond a
    // narrow scalar. Shape therefore suits just elements whose scalars are still zero.
    EXPECT_EQ(e.value.d, 0.0) << s;
  }
  return s;
}

std::string Shape(const kor_data_element* e, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + ShapeOne(e[i]);
  return s;
}

kor_data_element Scalar(int type, int32_t v) {
  kor_data_element e{};
  e.type = type;
  e.count = 1;
  e.value.i = v;
  return e;
}

// An element over caller storage (count > 0) or owning a malloc'd copy
// of the items (owned = true, count < 0).
kor_data_element Items(int type, const void* items, int n, int unit, bool owned) {
  // Starting from zero gives the empty form for n = 0: count 0 and a null pointer, whether owned
  // or not.
  kor_data_element e{};
  e.type = type;
  if (n == 0) return e;
  if (owned) {
    // The copy comes from malloc, so it has to be released by the plain kor_free_data and not by
    // the array-new one.
    e.value.p = std::malloc(static_cast<size_t>(n) * unit);
    std::memcpy(e.value.p, items, static_cast<size_t>(n) * unit);
    e.count = -n;
  } else {
    // The cast drops const, so an element over constant items may serve as a source but not as a
    // destination.
    e.value.p = const_cast<void*>(items);
    e.count = n;
  }
  return e;
}

// The three families, as tables of functions.
struct FamilyOps {
  // build and free belong together: storage from one family must go back through the same family's
  // free.
  const char* name;
  std::function<int(const short*, int, int*, kor_data_element*)> build;
  std::function<void(kor_data_element*, int)> free;
};

// Lambdas wrap the library calls because kor_build_elements and kor_free_data are overloaded, and
// a bare name would not tell std::function which one is meant.
std::vector<FamilyOps> Families() {
  return {
      {"plain",
       [](const short* d, int n, int* p, kor_data_element* e) {
         return kor_build_elements(d, n, p, e);
       },
       [](kor_data_element* e, int n) { kor_free_data(e, n); }},
      {"array new",
       [](const short* d, int n, int* p, kor_data_element* e) {
         return kor_build_elements(kor_array_new, d, n, p, e);
       },
       [](kor_data_element* e, int n) {
         // The array-new overload frees one element a call, whereas the plain one takes a count.
         for (int i = 0; i < n; ++i) kor_free_data(kor_array_new, &e[i]);
       }},
      {"arena",
       [](const short* d, int n, int* p, kor_data_element* e) {
         // Each build starts with an empty arena, so the cases do not use up each other's room;
         // this also stands in for freeing.
         zel::ResetArena();
         return kor_build_elements_fast(d, n, p, e);
       },
       [](kor_data_element*, int) {}},
  };
}

// ---- Building elements --------------------------------------------------

struct BuildCase {
  // desc is read from word start on; end is the position expected after n elements, which is where
  // a caller would go on reading.
  std::vector<short> desc;
  int start;
  int n;
  std::string shape;
  int end;
};

// In {1, 3, 14, 58, 4, 60, 2} the group takes two words, the scalar one, the bits and the field
// two each, so the position ends at 7. A variable array such as {54, 3} is built with count 0
// whatever its description declares, and a group with a negative count becomes an empty one.
TEST(BuildElements, ShapesInEveryFamily) {
  std::vector<short> long_desc(zel::maps::kMaxWords, KOR_TYPE_INT);
  // The group uses the last two words. Each of its three children is built as 0:0 and still
  // advances the position by two, so it ends at 4096 + 3 * 2 = 4102, outside the description.
  long_desc[4094] = KOR_TYPE_GROUP;  // a group whose children lie past the end
  long_desc[4095] = 3;
  const std::vector<BuildCase> cases = {
      {{14}, 0, 1, "14:1", 1},
      {{16}, 0, 1, "16:1", 1},
      {{58, 5}, 0, 1, "58:5", 2},
      {{60, 3}, 0, 1, "60:-3", 2},
      {{59, 0}, 0, 1, "59:0", 2},
      {{54, 3}, 0, 1, "54:0", 2},
      {{51, 0}, 0, 1, "51:0", 2},
      {{99, 7}, 0, 1, "99:0", 2},
      {{14, 13}, 0, 2, "14:1,13:1", 2},
      {{1, 3, 14, 58, 4, 60, 2}, 0, 1, "1:-3[14:1,58:4,60:-2]", 7},
      {{1, 2, 1, 1, 16, 51, 0}, 0, 1, "1:-2[1:-1[16:1],51:0]", 7},
      {{1, 0}, 0, 1, "1:0", 2},
      {{1, -2, 14}, 0, 1, "1:0", 2},
      {{7, 7, 12}, 2, 1, "12:1", 3},
      {long_desc, 4094, 1, "1:-3[0:0,0:0,0:0]", 4102},
  };
  for (const FamilyOps& family : Families()) {
    for (const BuildCase& c : cases) {
      SCOPED_TRACE(std::string(family.name) + " " + c.shape);
      std::vector<kor_data_element> elems(c.n);
      // A member that the builder forgets to set keeps these bytes and shows up as a wrong count,
      // pointer or value in Shape.
      std::memset(elems.data(), 0x5a, elems.size() * sizeof elems[0]);  // garbage
      int pos = c.start;
      EXPECT_EQ(family.build(c.desc.data(), c.n, &pos, elems.data()), 0);
      EXPECT_EQ(pos, c.end);
      EXPECT_EQ(Shape(elems.data(), c.n), c.shape);
      family.free(elems.data(), c.n);
    }
  }
}

// A null argument gives status 12. The array-new and fast builders are tried with a null output
// alone.
TEST(BuildElements, NullArgumentsAreRefused) {
  const short desc[] = {14};
  kor_data_element e{};
  int pos = 0;
  EXPECT_EQ(kor_build_elements(nullptr, 1, &pos, &e), 12);
  EXPECT_EQ(kor_build_elements(desc, 1, nullptr, &e), 12);
  EXPECT_EQ(kor_build_elements(desc, 1, &pos, nullptr), 12);
  EXPECT_EQ(kor_build_elements_fast(desc, 1, &pos, nullptr), 12);
  EXPECT_EQ(kor_build_elements(kor_array_new, desc, 1, &pos, nullptr), 12);
}

// ---- The fast arena ---------------------------------------------------

TEST(Arena, PiecesAreConsecutiveAndAnOverflowTakesNothing) {
  zel::ResetArena();
  auto* first = static_cast<char*>(my_malloc(10));
  ASSERT_NE(first, nullptr);
  // One byte more than what is left. The refused request must not move the fill level, which the
  // next line checks.
  EXPECT_EQ(my_malloc(zel::kArenaSize - 10 + 1), nullptr);
  EXPECT_EQ(zel::ArenaUsed(), 10);
  EXPECT_EQ(my_malloc(-1), nullptr);
  // Dirties the piece, so that the zeros found after the reset prove clearing and not just
  // untouched memory.
  std::memset(first, 0x7f, 10);
  auto* rest = static_cast<char*>(my_malloc(zel::kArenaSize - 10));
  EXPECT_EQ(rest, first + 10);  // not padded
  EXPECT_EQ(my_malloc(1), nullptr);

  // A reset makes the arena start over at the same address, so pointers handed out before it now
  // refer to memory that is given out again.
  zel::ResetArena();
  auto* again = static_cast<char*>(my_malloc(10));
  ASSERT_EQ(again, first);
  EXPECT_EQ(std::string(again, 10), std::string(10, '\0'));  // handed out zeroed
}

TEST(Arena, ElementsThatDoNotFitStayEmpty) {
  zel::ResetArena();
  // Leaves 100 bytes. The group's two children take 32 of them, the first 40-byte field leaves 28,
  // and the second field no longer fits.
  ASSERT_NE(my_malloc(zel::kArenaSize - 100), nullptr);
  const short desc[] = {1, 2, 60, 40, 60, 40};
  kor_data_element e{};
  int pos = 0;
  EXPECT_EQ(kor_build_elements_fast(desc, 1, &pos, &e), 11);
  // The position passes over the whole description even when storage ran out, so later elements
  // would still be read from the right word.
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(Shape(&e, 1), "1:-2[60:-40,60:0]");

  kor_data_element g{};
  pos = 0;
  // The arena is not reset here: the 28 bytes left are too few for two children, so the group
  // stays empty and its fields are not attempted.
  EXPECT_EQ(kor_build_elements_fast(desc, 1, &pos, &g), 11);  // the group itself
  EXPECT_EQ(pos, 6);
  EXPECT_EQ(Shape(&g, 1), "1:0");
}

// ---- Building samples -----------------------------------------------------

class SampleBuild : public ConnectedTest {};

// The children of all samples lie in one array, three a sample, so sample i starts at 3 * i. The
// caller frees through sample 0's count and pointer list in one kor_free_sample call, not sample
// by sample.
TEST_F(SampleBuild, PlainGroupSamplesShareOneBlock) {
  const int type = AddMap({1, 3, 14, 58, 3, 60, 2});
  kor_sample* s = nullptr;
  ASSERT_EQ(kor_build_samples(type, 4, &s), 0);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s[i].data_type, type);
    EXPECT_EQ(s[i].time.seconds, 0);
    EXPECT_EQ(s[i].status, 0);
    EXPECT_EQ(s[i].substatus, 0);
    EXPECT_EQ(s[i].value.type, KOR_TYPE_GROUP);
    EXPECT_EQ(s[i].value.value.group, s[0].value.value.group + 3 * i);
    EXPECT_EQ(Shape(&s[i].value, 1), "1:-3[14:1,58:3,60:-2]");
  }
  kor_free_sample(4, s);  // the block once, every field buffer once
}

// The family decides the layout: arena samples lie two children apart in a shared block, while
// array-new samples each get a group array of their own. The arena samples are not freed.
TEST_F(SampleBuild, ArenaSamplesShareOneBlockAndArrayNewSamplesOwnTheirs) {
  const int type = AddMap({1, 2, 13, 59, 4});
  kor_sample* fast = nullptr;
  ASSERT_EQ(kor_build_samples_fast(type, 3, &fast), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fast[i].value.value.group, fast[0].value.value.group + 2 * i);
    EXPECT_EQ(Shape(&fast[i].value, 1), "1:-2[13:1,59:-4]");
  }
  kor_sample* own = nullptr;
  ASSERT_EQ(kor_build_samples(kor_array_new, type, 3, &own), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(own[i].data_type, type);
    EXPECT_EQ(Shape(&own[i].value, 1), "1:-2[13:1,59:-4]");
    if (i > 0) {
      EXPECT_NE(own[i].value.value.group, own[i - 1].value.value.group);
    }
  }
  kor_free_sample(kor_array_new, 3, own);
}

// A top element that is not a group has no children to share, so each sample just holds an empty
// array.
TEST_F(SampleBuild, NonGroupTopElement) {
  const int type = AddMap({54, 0});
  kor_sample* s = nullptr;
  ASSERT_EQ(kor_build_samples(type, 2, &s), 0);
  EXPECT_EQ(Shape(&s[0].value, 1), "54:0");
  EXPECT_EQ(Shape(&s[1].value, 1), "54:0");
  kor_free_sample(2, s);
}

// Status 12 stands for a bad argument and 11 for memory that cannot be had. In the shared block
// case 5000 samples of 32767 children at 16 bytes come to about 2.6 billion bytes, more than a
// 32-bit int can hold.
TEST_F(SampleBuild, RefusalsLeaveOutNull) {
  const int type = AddMap({14});
  const int huge_group = AddMap({1, 32767});  // 512 KiB of children a sample
  struct Case {
    const char* name;
    std::function<int(kor_sample**)> build;
    int status;
  };
  const std::vector<Case> cases = {
      {"unknown type", [](kor_sample** o) { return kor_build_samples(99, 1, o); }, 12},
      {"unknown type (array new)",
       [](kor_sample** o) { return kor_build_samples(kor_array_new, 5000, 1, o); }, 12},
      {"unknown type (fast)", [](kor_sample** o) { return kor_build_samples_fast(5000, 1, o); },
       12},
      {"count 0", [&](kor_sample** o) { return kor_build_samples(type, 0, o); }, 12},
      {"count -1 (array new)",
       [&](kor_sample** o) { return kor_build_samples(kor_array_new, type, -1, o); }, 12},
      {"samples too large", [&](kor_sample** o) { return kor_build_samples(type, INT_MAX, o); },
       11},
      {"shared block too large",
       [&](kor_sample** o) { return kor_build_samples(huge_group, 5000, o); }, 11},
      {"samples too large (array new)",
       [&](kor_sample** o) { return kor_build_samples(kor_array_new, type, INT_MAX, o); }, 11},
      {"arena cannot hold the samples",
       [&](kor_sample** o) { return kor_build_samples_fast(type, 1000, o); }, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with a nonzero pointer shows that the call itself clears the output on failure.
    kor_sample* out = reinterpret_cast<kor_sample*>(&out);  // not null
    EXPECT_EQ(c.build(&out), c.status);
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(kor_build_samples(type, 1, nullptr), 12);
}

// Status 11 does not imply a null output here: the samples fit but their children do not. A caller
// has to look at each count before using a group.
TEST_F(SampleBuild, ArenaHandsOutWhatFits) {
  const int big_group = AddMap({1, 2000});
  kor_sample* s = nullptr;
  EXPECT_EQ(kor_build_samples_fast(big_group, 2, &s), 11);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Shape(&s[0].value, 1), "1:0");
  EXPECT_EQ(Shape(&s[1].value, 1), "1:0");

  // The first 20000-byte field fits and the second does not, so the group is usable with one empty
  // child.
  const int big_fields = AddMap({1, 2, 60, 20000, 60, 20000});
  EXPECT_EQ(kor_build_samples_fast(big_fields, 1, &s), 11);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Shape(&s[0].value, 1), "1:-2[60:-20000,60:0]");
}

// Uses no connected fixture. The calls that look up a data type report -100 when there is no
// connection, even with otherwise valid arguments.
TEST(SampleBuildClosed, WithoutConnection) {
  kor_sample* s = nullptr;
  short desc[zel::maps::kMaxWords];
  int words = 0;
  int second = 0;
  const kor_data_element e = Scalar(KOR_TYPE_INT, 0);
  EXPECT_EQ(kor_build_samples(100, 1, &s), -100);
  EXPECT_EQ(kor_build_samples(kor_array_new, 100, 1, &s), -100);
  EXPECT_EQ(kor_build_samples_fast(100, 1, &s), -100);
  EXPECT_EQ(kor_map_data_type(100, desc, &words, &second), -100);
  EXPECT_EQ(kor_check_map(100, &e), -100);
}

// ---- Map conformance ------------------------------------------------------

struct CompareCase {
  // An element is built from build_desc, changed by mutate and then compared with check_desc. end
  // matters just for cases with status 0.
  const char* name;
  std::vector<short> build_desc;                  // builds the elements
  std::vector<short> check_desc;                  // tested against
  std::function<void(kor_data_element*)> mutate;  // may be empty
  int status;
  int end;  // *pos after a match
};

TEST(CompareMap, Cases) {
  // Changes the count alone and leaves the pointer null, which works because the comparison goes
  // by types and counts and does not read the items.
  auto set_count = [](int count) { return [count](kor_data_element* e) { e->count = count; }; };
  // Used on a bits child, which has no storage, so the changed count does not disturb the freeing
  // of the group.
  auto child_count = [](int child, int count) {
    return [child, count](kor_data_element* e) { e->value.group[child].count = count; };
  };
  // A declared array count of 0 or less accepts any length, while a positive one must equal the
  // magnitude: 5 accepts -5, and 3 does not. Fields, bits and groups need their exact count. The
  // comparison is stricter than the builder, which accepts {1, 0}.
  const std::vector<CompareCase> cases = {
      {"scalar", {14}, {14}, nullptr, 0, 1},
      {"group with bits, field, array",
       {1, 3, 58, 5, 60, 4, 54, 0},
       {1, 3, 58, 5, 60, 4, 54, 0},
       nullptr,
       0,
       8},
      {"variable array accepts any count", {54, 0}, {54, 0}, set_count(-5), 0, 2},
      {"negative declared count accepts any", {54, 0}, {54, -1}, set_count(7), 0, 2},
      {"declared count must match", {54, 0}, {54, 3}, set_count(-5), 12, 0},
      {"declared count matches", {54, 0}, {54, 5}, set_count(-5), 0, 2},
      {"fixed field of another size", {60, 4}, {60, 5}, nullptr, 12, 0},
      {"bits differ", {58, 5}, {58, 6}, nullptr, 12, 0},
      {"bits compared signed", {58, 5}, {58, 5}, set_count(-5), 12, 0},
      {"type differs", {14}, {15}, nullptr, 12, 0},
      {"group count differs", {1, 2, 14, 14}, {1, 3, 14, 14, 14}, nullptr, 12, 0},
      {"child differs", {1, 2, 14, 58, 3}, {1, 2, 14, 58, 3}, child_count(1, 4), 12, 0},
      {"description ends before the operand", {58, 5}, {58}, nullptr, 12, 0},
      {"group needs the word after n", {1, 0}, {1, 0}, nullptr, 12, 0},
      {"empty description", {14}, {}, nullptr, 12, 0},
      {"invalid type", {99, 1}, {99, 1}, nullptr, 12, 0},
  };
  for (const CompareCase& c : cases) {
    SCOPED_TRACE(c.name);
    kor_data_element e{};
    int pos = 0;
    ASSERT_EQ(kor_build_elements(c.build_desc.data(), 1, &pos, &e), 0);
    if (c.mutate) c.mutate(&e);
    pos = 0;
    // data() of an empty vector may be null, so a dummy word is passed with length 0. The refusal
    // then comes from the length and not from a null description.
    const short* check = c.check_desc.empty() ? nullptr : c.check_desc.data();
    static const short kNone[1] = {0};
    EXPECT_EQ(
        kor_compare_map(check ? check : kNone, static_cast<int>(c.check_desc.size()), 1, &pos, &e),
        c.status);
    if (c.status == 0) {
      EXPECT_EQ(pos, c.end);
    }
    // A null pointer with a nonzero count would claim storage that does not exist. Zero-valued
    // scalars and bits also read as null here and get count 0, which loses nothing since they own
    // no storage.
    if (e.type != KOR_TYPE_GROUP && e.value.p == nullptr) e.count = 0;  // undo the mutation
    kor_free_data(&e, 1);
  }
  int pos = 0;
  const short desc[] = {14};
  EXPECT_EQ(kor_compare_map(desc, 1, 1, &pos, nullptr), 12);
}

class CheckMap : public ConnectedTest {};

// The two maps differ just in the width of the bits child, 4 against 5, so the check has to
// descend into the group to tell them apart.
TEST_F(CheckMap, BuiltSamplesConformAndOthersDoNot) {
  const int type = AddMap({1, 2, 54, 0, 58, 4});
  const int other = AddMap({1, 2, 54, 0, 58, 5});
  kor_sample* s = nullptr;
  ASSERT_EQ(kor_build_samples(type, 1, &s), 0);
  EXPECT_EQ(kor_check_map(type, &s[0].value), 0);
  EXPECT_EQ(kor_check_map(other, &s[0].value), 12);
  EXPECT_EQ(kor_check_map(other + 1, &s[0].value), 12);  // no such map
  kor_free_sample(1, s);
}

// ---- Copying ----------------------------------------------------------------

// Each case copies src into dst followed by a scalar sentinel, so that a
// copy that stops leaves the sentinel untouched.
struct CopyCase {
  // dst and src are functions, so each case creates its elements when it runs and can free them in
  // the same round; stored elements would share owned pointers when the table is copied.
  const char* name;
  std::function<kor_data_element()> dst;
  std::function<kor_data_element()> src;
  std::string shape;  // of dst afterwards
  bool continues;     // the sentinel was copied
};

const int32_t kFive[5] = {1, 2, 3, 4, 5};
const int32_t kThree[3] = {7, 8, 9};
// A global, so elements that refer to it stay valid after the function that made them returns. It
// is passed with a positive count and thus never released by the library.
int32_t g_caller_buffer[5];

TEST(CopyData, PlainCases) {
  auto empty = [](int type) {
    return [type] {
      kor_data_element e{};
      e.type = type;
      return e;
    };
  };
  // The description is captured by value because the built function runs long after the argument
  // has gone.
  auto built = [](std::vector<short> desc) {
    return [desc] {
      kor_data_element e{};
      int pos = 0;
      kor_build_elements(desc.data(), 1, &pos, &e);
      return e;
    };
  };
  // Captures the items' pointer, not the items, so they must outlive the table; the cases pass
  // constants and string literals.
  auto owned = [](int type, const void* items, int n, int unit) {
    return [=] { return Items(type, items, n, unit, true); };
  };
  auto caller = [](int type, void* items, int n, int unit) {
    return [=] { return Items(type, items, n, unit, false); };
  };
  // An empty or owned array takes the source's length, but a caller's buffer must already have it.
  // Arrays need equal item sizes, not equal types: 57 copies into 54, 52 does not. Fixed fields
  // and groups need equal counts. A mismatch ends the whole copy.
  const std::vector<CopyCase> cases = {
      {"into an empty array", empty(54), owned(54, kFive, 5, 4), "54:-5", true},
      {"into an owned array of another size", owned(54, kThree, 3, 4), owned(54, kFive, 5, 4),
       "54:-5", true},
      {"from an empty array", owned(54, kFive, 5, 4), empty(54), "54:0", true},
      {"into a caller buffer of the right size", caller(54, g_caller_buffer, 5, 4),
       owned(57, kFive, 5, 4), "54:5", true},
      {"caller buffer of another size stops", caller(54, g_caller_buffer, 3, 4),
       owned(54, kFive, 5, 4), "54:3", false},
      {"source of another unit stops", empty(54), owned(52, kFive, 5, 1), "54:0", false},
      {"scalar source for an array stops", empty(54), [] { return Scalar(14, 5); }, "54:0", false},
      {"fixed field of the same size", built({60, 3}), owned(52, "abc", 3, 1), "60:-3", true},
      {"fixed field of another size stops", built({60, 4}), owned(60, "abc", 3, 1), "60:-4", false},
      {"group of the same count", built({1, 2, 14, 54, 0}), built({1, 2, 14, 54, 0}),
       "1:-2[14:1,54:0]", true},
      {"group of another count stops", built({1, 2, 14, 14}), built({1, 3, 14, 14, 14}),
       "1:-2[14:1,14:1]", false},
      {"invalid type stops", empty(99), [] { return Scalar(99, 1); }, "99:0", false},
      {"scalar of any source type", [] { return Scalar(14, 0); }, [] { return Scalar(15, 0); },
       "14:1", true},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The second element tells whether the copy went on: it becomes 77 if so and stays 0 if the
    // first element stopped it.
    kor_data_element dst[2] = {c.dst(), Scalar(KOR_TYPE_INT, 0)};
    kor_data_element src[2] = {c.src(), Scalar(KOR_TYPE_INT, 77)};
    kor_copy_data(dst, src, 2);
    // The text is put together here for the top element because Shape expects a field to hold
    // zeros, which a copied field such as "abc" does not.
    EXPECT_EQ(std::to_string(dst[0].type) + ":" + std::to_string(dst[0].count) +
                  (dst[0].type == KOR_TYPE_GROUP && dst[0].count < 0
                       ? "[" + Shape(dst[0].value.group, -dst[0].count) + "]"
                       : ""),
              c.shape);
    EXPECT_EQ(dst[1].value.i == 77, c.continues);
    // The bytes are compared just where item size and magnitude agree, which passes over refused
    // copies. Magnitudes are used since a caller's buffer has count 5 while its owned source has
    // -5.
    if (dst[0].count != 0 && src[0].count != 0 && zel::IsArrayType(dst[0].type) &&
        zel::TypeUnit(dst[0].type) == zel::TypeUnit(src[0].type) &&
        zel::Magnitude(dst[0].count) == zel::Magnitude(src[0].count)) {
      EXPECT_EQ(std::memcmp(dst[0].value.p, src[0].value.p, 4 * zel::Magnitude(src[0].count)), 0);
    }
    kor_free_data(dst, 1);
    kor_free_data(src, 1);
  }
}

// One owned array takes copies of many lengths in turn, as a decoder's
// output element does from event to event: each copy leaves exactly the
// source's count and bytes, whether the storage is kept, grown or shrunk.
TEST(CopyData, OwnedArrayFollowsEveryLength) {
  kor_data_element d{};
  d.type = KOR_TYPE_BYTE_ARRAY;
  // The order mixes small steps (40 to 39), large drops (4096 to 17), regrowth (2 to 300) and a
  // zero in the middle, after which storage has to be obtained anew.
  for (int n : {5, 3, 40, 39, 1, 0, 7, 300, 2, 300, 150, 149, 4096, 17}) {
    SCOPED_TRACE(n);
    // The extra item keeps the source pointer non-null even for n = 0, so the destination must go
    // by the count and not copy the pointer's state.
    std::vector<signed char> items(static_cast<size_t>(n) + 1);
    // The values start at n, so bytes left from an earlier length are noticed: length 5 gives 5 to
    // 9, length 3 gives 3 to 5.
    for (int i = 0; i < n; ++i) items[static_cast<size_t>(i)] = static_cast<signed char>(n + i);
    kor_data_element s{};
    s.type = KOR_TYPE_BYTE_ARRAY;
    s.count = n;
    s.value.p = items.data();
    kor_copy_data(&d, &s, 1);
    // The source has a positive count over the vector, but the destination owns its copy, hence
    // the negative sign.
    ASSERT_EQ(d.count, -n);
    if (n == 0) {
      EXPECT_EQ(d.value.p, nullptr);
    } else {
      ASSERT_NE(d.value.p, nullptr);
      EXPECT_EQ(std::memcmp(d.value.p, items.data(), static_cast<size_t>(n)), 0);
    }
  }
  kor_free_data(&d, 1);
  EXPECT_EQ(d.count, 0);
}

// A copy moves as many bytes as the type has: eight for a double, four for an int. The marks in
// byte 4 differ, so a copy of the whole union would be seen.
TEST(CopyData, ScalarsCopyTheirBytes) {
  kor_data_element d = Scalar(KOR_TYPE_DOUBLE, 0);
  kor_data_element s = Scalar(KOR_TYPE_DOUBLE, 0);
  s.value.d = -2.5;
  kor_copy_data(&d, &s, 1);
  EXPECT_EQ(d.value.d, -2.5);
  kor_data_element di = Scalar(KOR_TYPE_INT, 0);
  di.value.raw[4] = 0x11;  // the upper bytes are not the value's
  kor_data_element si = Scalar(KOR_TYPE_INT, -7);
  si.value.raw[4] = 0x22;
  kor_copy_data(&di, &si, 1);
  EXPECT_EQ(di.value.i, -7);
  EXPECT_EQ(di.value.raw[4], 0x11);
}

// The destination comes from new[] and the source from malloc. The copy gets its storage from the
// destination's family, so each side is later freed by its own function.
TEST(CopyData, ArrayNewFamily) {
  kor_data_element d{};
  int pos = 0;
  const short desc[] = {1, 3, 54, 0, 14, 53, 0};
  ASSERT_EQ(kor_build_elements(kor_array_new, desc, 1, &pos, &d), 0);
  kor_data_element s{};
  pos = 0;
  const short src_desc[] = {1, 3, 54, 0, 15, 53, 0};
  ASSERT_EQ(kor_build_elements(src_desc, 1, &pos, &s), 0);
  // Releases whatever the built child holds before it is overwritten; assigning first would lose
  // an owned buffer.
  kor_free_data(&s.value.group[0], 1);
  s.value.group[0] = Items(54, kFive, 5, 4, true);
  s.value.group[1].value.f = 1.5f;  // 15 into 14: the types differ, skipped
  const int16_t two[2] = {-1, 9};
  s.value.group[2] = Items(53, two, 2, 2, true);

  // This overload takes one element and skips a child whose type differs, where the plain copy
  // accepts a scalar of another type and stops at other mismatches.
  kor_copy_data(kor_array_new, &d, &s);
  kor_data_element* c = d.value.group;
  EXPECT_EQ(c[0].count, -5);
  EXPECT_EQ(std::memcmp(c[0].value.p, kFive, 20), 0);
  EXPECT_EQ(c[1].value.i, 0);
  EXPECT_EQ(c[2].count, -2);  // the copy went on past the skipped child
  EXPECT_EQ(c[2].value.shorts[0], -1);

  kor_data_element other = Scalar(KOR_TYPE_INT, 3);
  kor_copy_data(kor_array_new, &c[1], &other);  // same type: copied
  EXPECT_EQ(c[1].value.i, 3);
  kor_data_element empty{};
  empty.type = 54;
  // An empty source frees the five items and leaves count 0 with a null pointer, so the later
  // delete of the group does not meet them again.
  kor_copy_data(kor_array_new, &c[0], &empty);  // shrinks to no storage
  EXPECT_EQ(c[0].count, 0);
  EXPECT_EQ(c[0].value.p, nullptr);

  kor_free_data(kor_array_new, &d);  // new[] storage only: delete[]
  EXPECT_EQ(d.count, 0);
  kor_free_data(&s, 1);
}

// ---- Copying samples ------------------------------------------------------

class CopySample : public ConnectedTest {};

// The plain copy compares the maps behind the two data types, not the type numbers, so two types
// with the same layout are compatible. The destination keeps its own data_type.
TEST_F(CopySample, MapCheckAndGroupCounts) {
  const int a = AddMap({1, 2, 14, 54, 0});
  const int same_layout = AddMap({1, 2, 14, 54, 0}, 0, {0, 0, 0, 9, 9, 9});  // header words 3-5
  const int other = AddMap({1, 3, 14, 54, 0, 14});
  kor_sample* s = nullptr;
  kor_sample* d = nullptr;
  kor_sample* o = nullptr;
  ASSERT_EQ(kor_build_samples(a, 1, &s), 0);
  ASSERT_EQ(kor_build_samples(same_layout, 1, &d), 0);
  ASSERT_EQ(kor_build_samples(other, 1, &o), 0);
  s->time = kor_time{1000, 5};
  s->status = 3;
  s->substatus = 4;
  s->value.value.group[0].value.i = 42;
  kor_free_data(&s->value.value.group[1], 1);
  // The array is filled after building because the builder gives a variable array no storage;
  // kor_free_sample later releases this malloc'd copy with the sample.
  s->value.value.group[1] = Items(54, kThree, 3, 4, true);

  EXPECT_EQ(kor_copy_sample(d, s), 0);  // equal maps
  EXPECT_EQ(d->time.seconds, 1000);
  EXPECT_EQ(d->status, 3);
  EXPECT_EQ(d->substatus, 4);
  EXPECT_EQ(d->data_type, same_layout);
  EXPECT_EQ(d->value.value.group[0].value.i, 42);
  EXPECT_EQ(d->value.value.group[1].count, -3);

  EXPECT_EQ(kor_copy_sample(o, s), 1);  // different maps: nothing copied
  EXPECT_EQ(o->status, 0);

  // Time and status are copied even though the groups, with 3 and 2 children, do not match. As no
  // child is copied, no new[] storage enters this plain sample, and the plain kor_free_sample
  // below remains the right one.
  kor_copy_sample(kor_array_new, o, s);  // no map check; the groups differ
  EXPECT_EQ(o->status, 3);
  EXPECT_EQ(o->value.value.group[0].value.i, 0);
  EXPECT_EQ(kor_copy_sample(nullptr, s), 12);

  kor_free_sample(1, s);
  kor_free_sample(1, d);
  kor_free_sample(1, o);
}

// ---- Freeing ----------------------------------------------------------------

TEST(FreeData, ReleasesOwnedStorageOnlyAndLeavesElementsEmpty) {
  kor_data_element e[3]{};
  int pos = 0;
  // Three elements: a group holding a nested group with a 5-byte field and an array, then three
  // bits, then an int. Freeing has to go down two levels to reach the field.
  const short desc[] = {1, 2, 1, 1, 60, 5, 54, 0, 58, 3, 14};
  ASSERT_EQ(kor_build_elements(desc, 3, &pos, e), 0);
  // Gives the array child storage of its own, so the recursion has a variable array to release as
  // well as a fixed field.
  e[0].value.group[1] = Items(54, kFive, 5, 4, true);
  kor_data_element caller = Items(54, g_caller_buffer, 5, 4, false);
  kor_free_data(e, 3);
  kor_free_data(&caller, 1);  // a caller's buffer is not freed
  // The group drops to count 0, while the bits and the int keep their counts because they hold no
  // storage. Count 0 is what makes the second free below find nothing.
  EXPECT_EQ(Shape(e, 3), "1:0,58:3,14:1");
  EXPECT_EQ(caller.count, 5);
  kor_free_data(e, 3);  // freeing again finds nothing to release
  kor_free_sample(3, nullptr);
  kor_free_sample(kor_array_new, 3, nullptr);
}

}  // namespace
