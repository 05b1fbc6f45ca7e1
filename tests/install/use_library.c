/* A C program of a user of the libraries: every public header, a call into
 * each library. */
#include <kor.h>
#include <zelsys.h>
#include <zeluser.h>

int main(void) {
  kor_time a = {10, 999999};
  kor_time b = {0, 2};
  kor_time_add(&a, &b);
  if (a.seconds != 11 || a.microseconds != 1) return 1;
  if (zel_get_message(ZEL_NOT_OPEN) == 0) return 2;
  if (zel_close() != ZEL_NOT_OPEN) return 3;
  return 0;
}
