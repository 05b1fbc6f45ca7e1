/* A C program of a user of the libraries: every public header, a call into
 * each library. */
#include <kor.h>
#include <zelsys.h>
#include <zelcolumns.h>
#include <zeluser.h>

int main(void) {
  kor_time a = {10, 999999};
  kor_time b = {0, 2};
  kor_time_add(&a, &b);
  if (a.seconds != 11 || a.microseconds != 1) return 1;
  if (zel_get_message(ZEL_NOT_OPEN) == 0) return 2;
  if (zel_close() != ZEL_NOT_OPEN) return 3;
  {
    zel_column_cursor cursor = {0, 0, 0};
    int64_t times[4];
    double values[4];
    int32_t statuses[4];
    int count = -1;
    if (zel_get_columns(0, 1, 1, ZEL_COLUMN_NATURAL, -1, &a, &a, 4, times, values, statuses,
                        &count, &cursor) != ZEL_NOT_OPEN || count != 0) {
      return 4;
    }
  }
  return 0;
}
