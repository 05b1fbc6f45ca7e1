/* zelstatus.h - the status codes of the history system.
 *
 * A status is a signed 32-bit int; 0 is success. Negative codes are system
 * conditions; 7, 8, 11, 12 and 13 are the generic faults. Codes of 16-bit
 * results are widened with sign, so compare the full 32-bit value. The text
 * of each code comes from zelsys (zel_get_message). The values are part of
 * the interface with every program of the system: never change them.
 * zelsys's own codes (-3001 and below) are listed in zelsys.h.
 */
#ifndef ZEL_ZELSTATUS_H
#define ZEL_ZELSTATUS_H

enum zel_status {
  ZEL_OK = 0,
  ZEL_FILE_IO = 7,             /* a file could not be read or written */
  ZEL_READ_LOCK = 8,           /* a data file could not be locked for reading */
  ZEL_NO_ROOM = 11,            /* no memory for records; map table full */
  ZEL_BAD_ARGUMENT = 12,       /* bad argument, or names nothing that exists */
  ZEL_UNSUPPORTED_TYPE = 13,   /* value writing does not support the type */
  ZEL_NOT_OPEN = -100,         /* no connection is open */
  ZEL_ALREADY_OPEN = -101,     /* already open; empty queue: nothing to save */
  ZEL_BAD_REPOSITORY = -103,   /* repository index out of range */
  ZEL_KEY_OPEN = -1010,        /* arc.key could not be opened */
  ZEL_KEY_SEARCH = -1011,      /* key search failed or node unreadable */
  ZEL_KEY_WRITE = -1012,       /* key file could not be written */
  ZEL_KEY_REPAIR_SEARCH = -1013, /* key search in repair gave odd status */
  ZEL_DATA_OPEN = -1020,       /* arc.dat could not be opened */
  ZEL_DATA_READ = -1021,       /* arc.dat unreadable; cache entry bad */
  ZEL_DATA_WRITE = -1022,      /* arc.dat could not be written */
  ZEL_DATA_NOT_CLEAN = -1023,  /* not closed cleanly; bad cache tail */
  ZEL_DATA_WRITE_LOCK = -1024, /* arc.dat could not be locked for writing */
  ZEL_EVENT_OPEN = -1030,      /* event.dat could not be opened */
  ZEL_EVENT_WRITE = -1032,     /* event.dat could not be written */
  ZEL_CACHE_OPEN = -1040,      /* cache.dat could not be opened */
  ZEL_CACHE_READ = -1041,      /* cache.dat could not be read */
  ZEL_CACHE_WRITE = -1042,     /* cache table file could not be written */
  ZEL_SAVE_OPEN = -1060,       /* save.dat could not be opened for writing */
  ZEL_SAVE_READ = -1061,       /* save.dat could not be read */
  ZEL_SAVE_WRITE = -1062,      /* save.dat could not be written */
  ZEL_BYTE_OPEN = -1080,       /* arc.byte could not be opened */
  ZEL_BYTE_READ = -1081,       /* arc.byte could not be read */
  ZEL_BYTE_HEADER = -1082,     /* header of a new byte file not written */
  ZEL_MAP_OPEN = -1083,        /* neither map.dat nor map.bak opened */
  ZEL_MAP_SHORT = -1084,       /* map.dat ended early */
  ZEL_MAP_HEADER = -1086,      /* map file header could not be read */
  ZEL_MAP_COUNT = -1087,       /* entry count above max_maps; negative id */
  ZEL_MAP_NEGATIVE = -1088,    /* negative value in the map file header */
  ZEL_MAP_DATA_SIZE = -1089,   /* data size too large; offset outside */
  ZEL_MAP_ENTRY = -1090,       /* a map entry extends beyond the data */
  ZEL_SAVE_PRIMARY = -1094,    /* save.dat primary part above queue_size */
  ZEL_SAVE_OVERFLOW = -1095,   /* save.dat overflow part above 16384 */
  ZEL_NULL_ARGUMENT = -1096,   /* required pointer null or count not positive */
  ZEL_BAD_FILESET = -2000,     /* file set index out of range */
  ZEL_NO_FILESET_PATH = -2006, /* the file set's path is not defined */
  ZEL_CHECK_BAD_REPOSITORY = -2008, /* repository number out of range */
  ZEL_BAD_SOURCE = -2011,      /* source selector neither 0 nor 1 */
  ZEL_CHECK_BAD_FILESET = -2012, /* archive number out of range */
  ZEL_NO_CACHE_SLOT = -2013,   /* no cache slot; cache tables invalid */
  ZEL_SNAPSHOT_MISMATCH = -2014, /* saved snapshot time does not match */
  ZEL_NO_FILESET = -2102,      /* a shift found no available file set */
  ZEL_LOCK_FAILED = -2105,     /* a lock could not be obtained */
  ZEL_NOT_MOUNTED = -2107,     /* the file set is not mounted */
  ZEL_MOUNT_OVERLAP = -2109,   /* time range overlaps a mounted file set */
  ZEL_TOO_LONG = -2112,        /* value longer than the room given */
  ZEL_NOT_MULTIPLE = -2113,    /* length not a multiple of the element size */
  ZEL_COUNT_MISMATCH = -2114,  /* element count does not match */
  ZEL_SUMMARY_FAILED = -2115,  /* the summary could not be completed */
  ZEL_REP_PATH_LONG = -2117,   /* rep_path too long in local form */
  ZEL_REP_PATH2_LONG = -2118,  /* rep_path2 too long in local form */
  ZEL_CHECK_OPEN = -2120,      /* data file cannot be opened for writing */
  ZEL_CHECK_ACTIVE = -2121,    /* a check or repair is already active */
  ZEL_SHIFT_SIZE = -2122,      /* new file of a shift not given its size */
  ZEL_ACTIVE_FILESET = -2200,  /* active file set of a running repository */
  ZEL_NOT_RUNNING = -2201,     /* the archiving process is not running */
  ZEL_ALREADY_PAUSED = -2202,  /* already paused */
  ZEL_ALREADY_PROCESSING = -2203, /* already processing */
  ZEL_PAUSE_TIMEOUT = -2204,   /* pause not acknowledged in time */
  ZEL_ARCHIVER_RUNNING = -2205, /* an archiving process runs for the repository */
  ZEL_ARCHIVER_ENDED = -2206,  /* the archiving process ended before it ran */
  ZEL_ARCHIVER_NO_ANSWER = -2207, /* the archiving process did not start or stop in time */
  ZEL_NO_MEMORY = -2500,       /* memory could not be obtained */
  ZEL_NO_REPOSITORY_ENTRY = -2503, /* no repository entry given */
  ZEL_NO_POINTSHARE = -2513,   /* the point-share table is not set up */
  ZEL_NO_REPOSITORIES = -2522, /* there are no repositories */
  ZEL_REPAIR_LOCK = -2526,     /* a lock could not be obtained in repair */
  ZEL_CHECK_LOCK = -2530,      /* archives lock not obtained in a check */
  ZEL_POINTSHARE_OPEN = -2542, /* point-share file could not be opened */
  ZEL_POINTSHARE_READ = -2543, /* point-share file could not be read */
  ZEL_NOT_IN_CACHE = -2544,    /* point id not in the cache index */
  ZEL_NEGATIVE_SIZE = -2545,   /* computed shared-memory size negative */
  ZEL_CACHE_SAVE_TIMEOUT = -2600 /* cache save not acknowledged in time */
};

#endif /* ZEL_ZELSTATUS_H */
