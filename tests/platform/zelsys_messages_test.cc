// zelsys message texts: every status has a format with exactly one %s.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "zelsys.h"

namespace {

// Every status of zelstatus.h and of zelsys.h.
const std::vector<int> kAllStatuses = {
    ZEL_OK, ZEL_FILE_IO, ZEL_READ_LOCK, ZEL_NO_ROOM, ZEL_BAD_ARGUMENT, ZEL_UNSUPPORTED_TYPE,
    ZEL_NOT_OPEN, ZEL_ALREADY_OPEN, ZEL_BAD_REPOSITORY, ZEL_KEY_OPEN, ZEL_KEY_SEARCH,
    ZEL_KEY_WRITE, ZEL_KEY_REPAIR_SEARCH, ZEL_DATA_OPEN, ZEL_DATA_READ, ZEL_DATA_WRITE,
    ZEL_DATA_NOT_CLEAN, ZEL_DATA_WRITE_LOCK, ZEL_EVENT_OPEN, ZEL_EVENT_WRITE, ZEL_CACHE_OPEN,
    ZEL_CACHE_READ, ZEL_CACHE_WRITE, ZEL_SAVE_OPEN, ZEL_SAVE_READ, ZEL_SAVE_WRITE,
    ZEL_BYTE_OPEN, ZEL_BYTE_READ, ZEL_BYTE_HEADER, ZEL_MAP_OPEN, ZEL_MAP_SHORT,
    ZEL_MAP_HEADER, ZEL_MAP_COUNT, ZEL_MAP_NEGATIVE, ZEL_MAP_DATA_SIZE, ZEL_MAP_ENTRY,
    ZEL_SAVE_PRIMARY, ZEL_SAVE_OVERFLOW, ZEL_NULL_ARGUMENT, ZEL_BAD_FILESET,
    ZEL_NO_FILESET_PATH, ZEL_CHECK_BAD_REPOSITORY, ZEL_BAD_SOURCE, ZEL_CHECK_BAD_FILESET,
    ZEL_NO_CACHE_SLOT, ZEL_SNAPSHOT_MISMATCH, ZEL_NO_FILESET, ZEL_LOCK_FAILED,
    ZEL_NOT_MOUNTED, ZEL_MOUNT_OVERLAP, ZEL_TOO_LONG, ZEL_NOT_MULTIPLE, ZEL_COUNT_MISMATCH,
    ZEL_SUMMARY_FAILED, ZEL_REP_PATH_LONG, ZEL_REP_PATH2_LONG, ZEL_CHECK_OPEN,
    ZEL_CHECK_ACTIVE, ZEL_SHIFT_SIZE, ZEL_ACTIVE_FILESET, ZEL_NOT_RUNNING, ZEL_ALREADY_PAUSED,
    ZEL_ALREADY_PROCESSING, ZEL_PAUSE_TIMEOUT, ZEL_NO_MEMORY, ZEL_NO_REPOSITORY_ENTRY,
    ZEL_NO_POINTSHARE, ZEL_NO_REPOSITORIES, ZEL_REPAIR_LOCK, ZEL_CHECK_LOCK,
    ZEL_POINTSHARE_OPEN, ZEL_POINTSHARE_READ, ZEL_NOT_IN_CACHE, ZEL_NEGATIVE_SIZE,
    ZEL_CACHE_SAVE_TIMEOUT,
    ZELSYS_NO_INSTANCE, ZELSYS_INSTANCE_EXISTS, ZELSYS_BAD_MEMORY, ZELSYS_SHM_FAILED,
    ZELSYS_BAD_SIZE, ZELSYS_NO_DIRECTORY, ZELSYS_NOT_MAPPED, ZELSYS_FOREIGN, ZELSYS_NAME_FILE,
    ZELSYS_LOCK_TIMEOUT,
    ZELSYS_NO_LOCKS, ZELSYS_BAD_LOCK, ZELSYS_NOT_OWNER, ZELSYS_LOCK_ERROR, ZELSYS_NO_MEMORY,
    ZELSYS_CONFIG_OPEN, ZELSYS_CONFIG_READ, ZELSYS_CONFIG_SYNTAX, ZELSYS_CONFIG_UNKNOWN,
    ZELSYS_CONFIG_DUPLICATE, ZELSYS_CONFIG_RANGE, ZELSYS_CONFIG_MISSING, ZELSYS_CONFIG_WRITE,
    ZELSYS_CONFIG_INVALID,
    ZELSYS_EVENT_ARGUMENT, ZELSYS_EVENT_OFFSET, ZELSYS_EVENT_FLAGS, ZELSYS_EVENT_TRUNCATED,
    ZELSYS_EVENT_LENGTH, ZELSYS_EVENT_VALUE,
};

// True when text has exactly one conversion and it is %s ("%%" would be a
// second, literal, percent sign and counts as a fault here too).
bool OneFileNameConversion(const char* text) {
  // The scan moves one character at a time, so "%%" counts as two percent signs and fails, and so
  // does "100% %s".
  int percents = 0;
  bool s_follows = false;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '%') {
      ++percents;
      // Reading p[1] stays inside the string, since at worst it is the terminator. A later percent
      // sign overwrites the flag, which does no harm because a count of two already fails the
      // test.
      s_follows = p[1] == 's';
    }
  }
  return percents == 1 && s_follows;
}

// Walks the whole status list and checks that the texts are usable as formats, differ from one
// another and do not move between calls.
TEST(ZelsysMessages, EveryStatusHasItsOwnTextWithOneFileName) {
  EXPECT_EQ(zel_load_messages(), 0);
  std::set<std::string> texts;
  for (int status : kAllStatuses) {
    SCOPED_TRACE(status);
    const char* text = zel_get_message(status);
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(OneFileNameConversion(text)) << text;
    // 14 is the length of "Unknown status", so a listed status that has no text of its own and
    // falls back to the generic one is caught here.
    EXPECT_NE(std::strncmp(text, "Unknown status", 14), 0) << text;
    // insert reports false in second when the text is already in the set, which means two statuses
    // share a message.
    EXPECT_TRUE(texts.insert(text).second) << "shared text: " << text;
    // Both sides are char pointers, so this compares addresses and not characters: the second call
    // must return the very same string.
    EXPECT_EQ(zel_get_message(status), text);  // stable for the process
  }
  EXPECT_STREQ(zel_get_message(ZEL_DATA_OPEN), "Cannot open archive data file %s");
}

// The extremes of int check that the number is formatted whole, sign included. INT_MIN has no
// positive counterpart in int, so code that negated it first would go wrong.
TEST(ZelsysMessages, UnknownStatusesNameTheirCode) {
  const std::vector<std::pair<int, std::string>> cases = {
      {4242, "Unknown status 4242 (%s)"},
      {-1, "Unknown status -1 (%s)"},
      {INT_MIN, "Unknown status -2147483648 (%s)"},
      {INT_MAX, "Unknown status 2147483647 (%s)"},
  };
  for (const auto& [status, expected] : cases) {
    const char* text = zel_get_message(status);
    // One side is a std::string, so here the characters are compared, unlike a comparison of two
    // char pointers.
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(OneFileNameConversion(text));
    char line[128];
    // The message is the format and the file name its argument. snprintf does not scan arguments
    // for conversions, so the "%s" inside the name must come out unchanged. The longest line has
    // 36 characters and fits the buffer.
    std::snprintf(line, sizeof line, text, "a%sfile");  // a '%' in the name is data
    EXPECT_EQ(std::string(line), "Unknown status " + std::to_string(status) + " (a%sfile)");
  }
}

}  // namespace
