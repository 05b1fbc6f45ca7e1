// shared_word.h - reading and writing single 32-bit words of the shared
// memory that other processes change concurrently.
//
// Whole-word atomic loads and stores keep the compiler from caching or
// tearing a word that another process writes (control words, queue offsets,
// counts read without a lock). They order nothing beyond acquire/release.
#ifndef ZEL_CONNECTION_SHARED_WORD_H
#define ZEL_CONNECTION_SHARED_WORD_H

#include <cstdint>

#include "kor.h"

namespace zel {

inline int32_t LoadWord(const int32_t& word) { return __atomic_load_n(&word, __ATOMIC_ACQUIRE); }

inline void StoreWord(int32_t& word, int32_t value) {
  __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// A time of the shared memory, word by word (each word whole; a time that
// changes meanwhile may mix two values: callers that need one moment check
// a version word around the read).
inline kor_time LoadTime(const kor_time& t) { return {LoadWord(t.seconds), LoadWord(t.microseconds)}; }

inline void StoreTime(kor_time& t, const kor_time& value) {
  StoreWord(t.seconds, value.seconds);
  StoreWord(t.microseconds, value.microseconds);
}

}  // namespace zel

#endif  // ZEL_CONNECTION_SHARED_WORD_H
