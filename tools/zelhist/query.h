// query.h - what the query commands share with the plot: reading the
// options of a point and a range, and reading a point's history.
#ifndef ZEL_TOOLS_ZELHIST_QUERY_H
#define ZEL_TOOLS_ZELHIST_QUERY_H

#include <functional>
#include <string>
#include <vector>

#include "system.h"
#include "values.h"

namespace zelhist {

// Reads the time of an option; kExitOk, or kExitBadInput after
// "zelhist: COMMAND: OPTION: cannot read time 'TEXT': WHY".
int ReadTimeOption(const char* command, const char* option, const std::string& text, kor_time* out);
// The same for a duration that must be positive and at least minimum.
int ReadPeriodOption(const char* command, const char* option, const std::string& text,
                     const kor_time& minimum, kor_time* out);
// Refuses a range whose start is after its end.
int CheckRange(const char* command, const kor_time& from, const kor_time& to);

// The common first steps of a query: the system, the connection, the
// repository and the point. kExitOk or the exit code of the failure.
struct QueryTarget {
  std::string dir;
  Connection connection;
  Repository repository;
  PointRef point;
};
int OpenQuery(const Context& ctx, const char* command, const std::string& point, int type,
              QueryTarget* target);

// Reads the stored events of the point from from to to (zel_get_events,
// type 4), a page at a time, calling visit for each; stops after limit
// events when limit > 0. progress (may be null) gets the fraction of the
// range read. Returns 0 or the status of the query.
int ReadHistory(const QueryTarget& target, const kor_time& from, const kor_time& to, int64_t limit,
                const std::function<void(const kor_sample&)>& visit,
                const std::function<void(double)>& progress = nullptr);

// The selector of the number of the point's values (values.h): element 0
// the first float, double or bit field, N >= 1 group element N. kExitOk, or
// the exit code after the line that refuses the point.
int PointSelector(const QueryTarget& target, int element, const char* command, Selector* out);

// One period of zel_get_statistics: its start and its record.
struct Period {
  kor_time start;
  stat_record record;
};

// zel_get_statistics of the point (thresholds: the library's defaults).
// Returns 0 or its status.
int ReadStatistics(const QueryTarget& target, const kor_time* align, const kor_time& from, const kor_time& to,
                   const kor_time& period, bool time_weighted, bool step, const Selector& selector,
                   int max_periods, std::vector<Period>* out);

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_QUERY_H
