// Placeholder retrievals until the resampled retrieval and the best fit are
// built; replaced by resample.cc and bestfit.cc.
#include "query/query.h"

namespace zel {

int zel_get_resampled(retrieval_cursor*, int32_t, const kor_time*, const kor_time*, const kor_time*,
                      int32_t, int32_t, int32_t*, kor_sample*) {
  return ZEL_BAD_ARGUMENT;
}

int zel_get_bestfit(retrieval_cursor*, const kor_time*, const kor_time*, int32_t, int32_t*,
                    kor_sample*, uint32_t) {
  return ZEL_BAD_ARGUMENT;
}

int SelectValue(int32_t, int32_t, const kor_sample&, double*, int32_t*) { return ZEL_BAD_ARGUMENT; }

}  // namespace zel
