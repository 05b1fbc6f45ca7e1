// The compiled value decoder against the general walk (UnformatValue): for
// every type code and layout, the same element contents and the same status
// on well-formed, short, long and noisy bytes, decoding again and again into
// the same trees (so owned arrays change length), into caller buffers, and
// into trees of another shape; bytes that the decoder says fit decode.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "data/elements.h"
#include "data/unformat.h"
#include "data/value_decoder.h"
#include "zeluser.h"

namespace {

using zel::ValueDecoder;
using Form = ValueDecoder::Form;

// A description in a buffer of the full 4096 words (the general walk may
// read any word of it), zero behind the given words.
struct Description {
  explicit Description(const std::vector<short>& w) : words(static_cast<int>(w.size())) {
    std::copy(w.begin(), w.end(), buffer.begin());
  }
  std::vector<short> buffer = std::vector<short>(KOR_MAP_MAX_WORDS, 0);
  int words;
};

// A value built from a description (plain family), freed with it.
class Value {
 public:
  explicit Value(const Description& d) {
    int pos = 0;
    zel::BuildElements(zel::Family::kPlain, d.buffer.data(), d.words, 1, &pos, &e_);
  }
  ~Value() { zel::FreeElements(zel::Family::kPlain, &e_, 1); }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  kor_data_element* get() { return &e_; }

 private:
  kor_data_element e_{};
};

// Element trees equal in type, count and contents (storage compared by its
// bytes, not its address).
::testing::AssertionResult SameTree(const kor_data_element& a, const kor_data_element& b,
                                    const std::string& at = "value") {
  if (a.type != b.type || a.count != b.count) {
    return ::testing::AssertionFailure() << at << ": type/count " << a.type << "/" << a.count
                                         << " vs " << b.type << "/" << b.count;
  }
  const int64_t n = zel::Magnitude(a.count);
  if (a.type == KOR_TYPE_GROUP) {
    if ((a.value.group == nullptr) != (b.value.group == nullptr)) {
      return ::testing::AssertionFailure() << at << ": one group without children";
    }
    for (int64_t i = 0; a.value.group != nullptr && i < n; ++i) {
      auto r = SameTree(a.value.group[i], b.value.group[i], at + "." + std::to_string(i));
      if (!r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  if (zel::HoldsStorage(a.type)) {
    const int64_t bytes = n * zel::TypeUnit(a.type);
    if ((a.value.p == nullptr) != (b.value.p == nullptr) ||
        (bytes > 0 && a.value.p != nullptr &&
         std::memcmp(a.value.p, b.value.p, static_cast<size_t>(bytes)) != 0)) {
      return ::testing::AssertionFailure() << at << ": items differ";
    }
    return ::testing::AssertionSuccess();
  }
  if (std::memcmp(a.value.raw, b.value.raw, 8) != 0) {
    return ::testing::AssertionFailure() << at << ": value bytes differ";
  }
  return ::testing::AssertionSuccess();
}

// Bytes laid out as the description says (bit fields packed, arrays with
// their item counts), random contents; arrays of 0 to 6 items.
class Encoder {
 public:
  Encoder(const Description& d, std::mt19937* random) : d_(d), r_(random) {}

  std::string Encode() {
    out_.clear();
    bits_ = 0;
    word_ = 0;
    Element(false);
    Flush();
    return out_;
  }

 private:
  void Flush() {
    while (bits_ > 0) {
      out_.push_back(static_cast<char>((*r_)()));
      bits_ = bits_ > 8 ? bits_ - 8 : 0;
    }
  }
  void Bytes(int64_t n) {
    for (int64_t i = 0; i < n; ++i) out_.push_back(static_cast<char>((*r_)()));
  }
  void Element(bool inside) {
    const int code = d_.buffer[word_];
    if (code == KOR_TYPE_GROUP) {
      const int n = d_.buffer[word_ + 1];
      word_ += 2;
      for (int i = 0; i < n; ++i) Element(true);
      return;
    }
    if (code == KOR_TYPE_BITS) {
      // Packed with the fields around it; whole bytes are emitted later.
      const int n = d_.buffer[word_ + 1];
      word_ += 2;
      bits_ += n;
      while (bits_ >= 8) {
        out_.push_back(static_cast<char>((*r_)()));
        bits_ -= 8;
      }
      return;
    }
    Flush();
    if (zel::IsScalarType(code)) {
      word_ += 1;
      Bytes(zel::TypeUnit(code));
      return;
    }
    const int operand = d_.buffer[word_ + 1];
    word_ += 2;
    if (zel::IsFieldType(code)) {
      Bytes(operand);
    } else if (zel::IsArrayType(code)) {
      const int items = static_cast<int>((*r_)() % 7);
      if (inside) {
        char count[4];
        std::memcpy(count, &items, 4);
        out_.append(count, 4);
      }
      Bytes(int64_t{items} * zel::TypeUnit(code));
    } else {
      Bytes(2);  // an unknown code: anything
    }
  }

  const Description& d_;
  std::mt19937* r_;
  std::string out_;
  int64_t bits_ = 0;  // bits of a partly filled byte (emitted with it)
  int word_ = 0;
};

struct Layout {
  const char* name;
  std::vector<short> words;
  Form form;
};

const Layout kLayouts[] = {
    {"char", {11}, Form::kScalar},
    {"byte", {12}, Form::kScalar},
    {"short", {13}, Form::kScalar},
    {"int", {14}, Form::kScalar},
    {"float", {15}, Form::kScalar},
    {"double", {16}, Form::kScalar},
    {"long", {17}, Form::kScalar},
    {"string", {51, 0}, Form::kProgram},
    {"byte array", {52, 0}, Form::kProgram},
    {"short array", {53, 0}, Form::kProgram},
    {"int array", {54, 4}, Form::kProgram},
    {"float array", {55, 0}, Form::kProgram},
    {"double array", {56, 0}, Form::kProgram},
    {"long array", {57, 0}, Form::kProgram},
    {"bits", {58, 5}, Form::kProgram},
    {"wide bits", {58, 70}, Form::kFixed},
    {"no bits", {58, 0}, Form::kProgram},
    {"char field", {59, 6}, Form::kProgram},
    {"byte field", {60, 3}, Form::kProgram},
    {"carried bits", {1, 3, 58, 3, 58, 3, 58, 4}, Form::kProgram},
    {"numbers", {1, 4, 16, 14, 13, 12}, Form::kFixed},
    {"numbers and bits", {1, 7, 11, 58, 7, 13, 58, 12, 58, 33, 58, 0, 15}, Form::kFixed},
    {"nested numbers", {1, 3, 14, 1, 2, 15, 58, 9, 16}, Form::kFixed},
    {"float and bytes", {1, 2, 15, 52, 0}, Form::kProgram},
    {"after an array", {1, 3, 14, 53, 0, 16}, Form::kProgram},
    {"bits around arrays", {1, 5, 58, 5, 52, 0, 58, 3, 54, 2, 58, 12}, Form::kProgram},
    {"fields", {1, 3, 59, 4, 60, 2, 14}, Form::kProgram},
    {"strings", {1, 3, 51, 0, 57, 0, 12}, Form::kProgram},
    {"real arrays", {1, 2, 55, 0, 56, 0}, Form::kProgram},
    {"empty group", {1, 0}, Form::kProgram},
    {"unknown code", {1, 2, 14, 99, 0}, Form::kGeneral},
    {"nine groups deep", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 14}, Form::kGeneral},
};

TEST(ValueDecoder, CompiledAgreesWithTheGeneralWalkForEveryLayout) {
  std::mt19937 random(20240601);
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const Description d(layout.words);
    ValueDecoder decoder;
    decoder.Compile(d.buffer.data(), d.words);
    EXPECT_EQ(decoder.form(), layout.form);
    Value general(d), compiled(d);
    Encoder encoder(d, &random);
    for (int round = 0; round < 400; ++round) {
      std::string bytes = encoder.Encode();
      switch (round % 5) {
        case 1:  // short by a few bytes
          bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), 1 + random() % 4));
          break;
        case 2:  // longer: bytes the value does not take
          bytes.append(1 + random() % 9, '\x5a');
          break;
        case 3:  // noise of any length
          bytes.resize(random() % 24);
          for (char& b : bytes) b = static_cast<char>(random());
          break;
        default:
          break;
      }
      // Exactly the length: the sanitizer build sees any read past it.
      std::vector<char> heap(bytes.begin(), bytes.end());
      const char* at = heap.empty() ? "" : heap.data();
      const int length = static_cast<int>(heap.size());
      const int want = zel::UnformatValue(d.buffer.data(), at, length, general.get());
      const int got = decoder.Decode(d.buffer.data(), at, length, compiled.get());
      ASSERT_EQ(got, want) << "round " << round << ", " << length << " bytes";
      ASSERT_TRUE(SameTree(*compiled.get(), *general.get())) << "round " << round;
      // Readers that load a number straight from the bytes rely on this.
      if (decoder.Fits(at, length)) {
        ASSERT_EQ(want, 0) << "round " << round << ": fits";
      }
    }
  }
}

// Trees the compiled form does not take: another shape, caller buffers of
// the wrong and of the right size, a group of another size; both decoders
// still agree.
TEST(ValueDecoder, TreesOfAnotherShapeGoTheGeneralWay) {
  std::mt19937 random(7);
  struct Case {
    const char* name;
    std::vector<short> compiled_from;
    std::vector<short> tree_from;
    int caller_items;  // > 0: the first array element gets a caller buffer of this many items
  };
  const Case cases[] = {
      {"float into int", {1, 2, 15, 14}, {1, 2, 14, 14}, 0},
      {"group of three for two", {1, 2, 15, 52, 0}, {1, 3, 15, 52, 0, 14}, 0},
      {"scalar into group", {15}, {1, 1, 15}, 0},
      {"bits of other width", {1, 2, 58, 5, 16}, {1, 2, 58, 6, 16}, 0},
      {"caller buffer", {1, 2, 15, 52, 0}, {1, 2, 15, 52, 0}, 3},
      {"caller buffer top", {53, 0}, {53, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Description from(c.compiled_from), tree(c.tree_from);
    ValueDecoder decoder;
    decoder.Compile(from.buffer.data(), from.words);
    Encoder encoder(from, &random);
    for (int round = 0; round < 100; ++round) {
      Value general(tree), compiled(tree);
      std::vector<char> own_a(64, 'a'), own_b(64, 'a');
      if (c.caller_items > 0) {
        for (auto [v, own] : {std::pair{general.get(), &own_a}, std::pair{compiled.get(), &own_b}}) {
          kor_data_element* e = v->type == KOR_TYPE_GROUP ? &v->value.group[1] : v;
          zel::FreeElements(zel::Family::kPlain, e, 1);
          e->count = c.caller_items;
          e->value.p = own->data();
        }
      }
      const std::string bytes = encoder.Encode();
      std::vector<char> heap(bytes.begin(), bytes.end());
      const char* at = heap.empty() ? "" : heap.data();
      const int want = zel::UnformatValue(from.buffer.data(), at, static_cast<int>(heap.size()),
                                          general.get());
      const int got = decoder.Decode(from.buffer.data(), at, static_cast<int>(heap.size()),
                                     compiled.get());
      ASSERT_EQ(got, want) << "round " << round;
      ASSERT_TRUE(SameTree(*compiled.get(), *general.get())) << "round " << round;
      if (c.caller_items > 0) {  // the caller's storage is not released by the frees
        for (kor_data_element* v : {general.get(), compiled.get()}) {
          kor_data_element* e = v->type == KOR_TYPE_GROUP ? &v->value.group[1] : v;
          e->count = 0;
          e->value.p = nullptr;
        }
      }
    }
  }
}

TEST(ValueDecoder, NotCompiledOrTooLargeStaysGeneral) {
  ValueDecoder fresh;
  EXPECT_EQ(fresh.form(), Form::kGeneral);
  std::vector<short> many{1, 60};
  for (int i = 0; i < 60; ++i) many.push_back(14);
  const Description d(many);
  ValueDecoder decoder;
  decoder.Compile(d.buffer.data(), d.words);
  EXPECT_EQ(decoder.form(), Form::kGeneral);
  // A description cut short of its own words.
  const Description cut({1, 2, 14});
  decoder.Compile(cut.buffer.data(), cut.words);
  EXPECT_EQ(decoder.form(), Form::kGeneral);
  // Still decodes, by the walk.
  Value a(d), b(d);
  std::string bytes(240, '\x01');
  EXPECT_EQ(decoder.Decode(d.buffer.data(), bytes.data(), 240, a.get()),
            zel::UnformatValue(d.buffer.data(), bytes.data(), 240, b.get()));
  EXPECT_TRUE(SameTree(*a.get(), *b.get()));
}

}  // namespace
