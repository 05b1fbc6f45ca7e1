// lock_tags.h - the numbers that name each call site of a tagged lock.
//
// zelsys keeps the tag of the current holder with each named lock, so a
// stuck lock can be traced to the operation that took it. Each call site has
// its own number; never reuse one.
//
// Lock order: when an operation holds more than one lock it takes them in
// the order event-queue, arc-control, archives and releases them in reverse.
// The map-table lock is never held together with another lock.
#ifndef ZEL_CONNECTION_LOCK_TAGS_H
#define ZEL_CONNECTION_LOCK_TAGS_H

namespace zel::tag {

// Event-queue lock.
inline constexpr int kGetRepQueueInfo = 1001;
inline constexpr int kBclearLocal = 1002;
inline constexpr int kAddPointshare = 1003;
inline constexpr int kDeletePointshare = 1004;
inline constexpr int kIsSpaceLeftInPointshare = 1005;
inline constexpr int kIsEnoughEntriesInPointshare = 1006;
inline constexpr int kSavePointShare = 1007;
inline constexpr int kLoadPointShare = 1008;
inline constexpr int kPutChangedFlagPointshare = 1009;
inline constexpr int kGetZelpointinfo = 1010;
inline constexpr int kGetZelpointIndex = 1011;
inline constexpr int kMoveZelpoint = 1012;
inline constexpr int kQueueSummaryLocal = 1013;
inline constexpr int kStopSystem = 1090;  // the system stop, from the save to the removal

// Archives lock: the record-access engine and the queries.
inline constexpr int kFindEventsBySequence = 1045;
inline constexpr int kFindLastRecord = 1046;
inline constexpr int kFindLastRecordNext = 1047;
inline constexpr int kNextFileset = 1048;
inline constexpr int kFindRecord1 = 1049;
inline constexpr int kFindRecord2 = 1050;
inline constexpr int kFindRecord3 = 1051;
inline constexpr int kFindRecord4 = 1052;
inline constexpr int kFindTime = 1053;
inline constexpr int kEventsRevFileset = 1054;   // newest-first reading: first file set
inline constexpr int kEventsRevPrevious = 1055;  // newest-first reading: next older file set
inline constexpr int kGetCacheHdr = 1056;
// Archives lock: maintenance and configuration.
inline constexpr int kDismountLocal = 1057;
inline constexpr int kGetArcData = 1058;
inline constexpr int kGetArcGbl = 1059;
inline constexpr int kMountLocal = 1060;
inline constexpr int kArchiveCheck = 1061;
inline constexpr int kRepairAndMount = 1062;
inline constexpr int kSummaryLocal = 1063;
inline constexpr int kCacheVerification = 1064;  // mounting a verified file set
inline constexpr int kCacheSave = 1065;          // the active file set of a cache save
inline constexpr int kCleanStop = 1066;          // the active file set at a clean stop

// Map-table lock.
inline constexpr int kPutMap = 1069;
inline constexpr int kSaveMap = 1073;

}  // namespace zel::tag

#endif  // ZEL_CONNECTION_LOCK_TAGS_H
