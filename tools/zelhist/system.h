// system.h - reaching a history system: its directory, the connection,
// its repositories, and the points its repositories know.
//
// The directory comes from the command's own DIR argument, else --system,
// else $VRAX_REPOSITORY_DAT; the tool points $VRAX_REPOSITORY_DAT at it
// (absolute), so the library and everything it names resolve there.
//
// The connection maps the system's shared memory with zelsys's
// zel_internal_open and hands that view to the library (x_zel_open), so
// the tool reads the records of zelshm.h (the point cache) through the
// same mapping the library uses.
#ifndef ZEL_TOOLS_ZELHIST_SYSTEM_H
#define ZEL_TOOLS_ZELHIST_SYSTEM_H

#include <string>
#include <string_view>
#include <vector>

#include "command.h"
#include "zelshm.h"
#include "zeluser.h"

namespace zelhist {

// Chooses the directory (positional, else ctx.system, else the environment)
// and sets $VRAX_REPOSITORY_DAT to it. Returns kExitOk, or kExitBadInput
// after a line naming what is missing. *dir is the absolute directory.
int UseSystemDirectory(const Context& ctx, const std::string& positional, const char* command,
                       std::string* dir);

// The connection for one command; closed by the destructor.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // 0, or the status of zel_internal_open (ZELSYS_NO_INSTANCE when no
  // system runs) or x_zel_open.
  int Open();
  // Opens or prints the failure line; kExitOk or kExitFailed.
  int OpenOrFail(const char* command, const std::string& dir);
  bool open() const { return open_; }
  const zel_shm_view& view() const { return view_; }
  zel_shm_view* mutable_view() { return &view_; }

 private:
  zel_shm_view view_{};
  bool open_ = false;
};

struct Repository {
  int index = -1;    // from 0, as the library counts
  std::string name;  // rep_name, without trailing zeros
};

// The name of repository index (from the shared memory).
std::string RepositoryName(int index);
// A path of the system (Windows form, perhaps a drive letter) in the local
// form; the path itself when it cannot be translated.
std::string LocalPath(const std::string& system_path);

// The name for the status text of a failed configuration load or save:
// zelsys's message naming the file and line, else file.
std::string ConfigName(const std::string& file);

// A file set size of the configuration in bytes: a number of bytes, or of
// mebibytes negated when it is -2047 or less.
inline long long DecodeSize(int size) { return size <= -2047 ? -static_cast<long long>(size) << 20 : size; }

// A file of repository index's directory, in the local form.
std::string RepositoryFile(int index, const char* name);
// The name a status text of writing values names: event.dat for the
// statuses of its spill, else the repository's name.
std::string WriteStatusName(const Repository& repository, int status);

// Finds a repository by name (any case) or number from 1; an empty text is
// the default repository. kExitOk, or kExitBadInput after a line listing
// the repositories there are.
int FindRepository(std::string_view text, const char* command, Repository* out);

// The start of a command on one repository: the directory (--system or the
// environment), the connection and the repository (text, else --repository,
// else the default one). kExitOk, or the exit code after the failure line.
struct Target {
  std::string dir;
  Connection connection;
  Repository repository;
};
int OpenTarget(const Context& ctx, const char* command, const std::string& repository, Target* t);

// A file set of repository by its number from 1: kExitOk with *index (from
// 0) and its local path, or kExitBadInput after a line naming the range, or
// kExitFailed after a status line.
int FindFileset(const Repository& repository, int number, const char* command, int* index,
                std::string* path = nullptr);

// A command on one file set: OpenTarget, then FindFileset of number.
struct FilesetTarget : Target {
  int fileset = 0;          // from 0
  std::string fileset_dir;  // local, with its trailing separator
};
int OpenFilesetTarget(const Context& ctx, const char* command, const std::string& repository, int number,
                      FilesetTarget* t);

// The repository named (by FindRepository), or every one when named is
// empty. kExitOk, or the exit code after the failure line.
int ChosenRepositories(std::string_view named, const char* command, std::vector<Repository>* out);

// The name for the %s of a status that maintenance or the summary returned
// about a file set: the data, byte or key file for the statuses about them,
// the file set's directory for the file set's own, else the repository.
std::string FilesetStatusName(int status, const std::string& repository, const std::string& fileset_dir);

// The archiving process of a repository, as its control words say.
struct Archiver {
  bool running = false;       // run_word bit 0
  bool processing = false;    // process_word bit 0
  bool acknowledged = false;  // pause_ack
  int pid = 0;                // archiver_pid
  bool exists = false;        // a process with that id exists
};
// 0 or the status of zel_queue_summary_local or zel_get_rep_process_info
// (*what names the one that failed).
int ReadArchiver(int index, Archiver* out, const char** what = nullptr);

// A repository's queue: bytes waiting in the ring, the overflow area and
// event.dat.
struct QueueState {
  int state = 0;  // queue_state
  int size = 0;   // queue_size
  long long ring = 0, overflow = 0, disk = 0;
  long long total() const { return ring + overflow + disk; }
};
// 0 or the status of zel_get_rep_queue_info.
int ReadQueue(int index, QueueState* out);

// A point of a repository's point cache: the point's active record.
struct CachedPoint {
  int point_id = 0;
  int data_type = 0;
  kor_time first_time{};   // first event of the active record
  kor_time last_time{};    // the point's newest event
  int event_count = 0;     // events of the active record
  int last_sequence = -1;  // number of the newest event
  int fileset = -1;        // file set of the active record, from 0
};

// The points of repository index's cache, by point id, read under its
// arc-control lock. Returns 0 or -2105 (the lock), -103.
int CachedPoints(const Connection& connection, int index, std::vector<CachedPoint>* out);

// Reads a point id: a number, or "A:B" for A * 1024 + B (the form messages
// show). False for anything else or an id that is not positive.
bool ParsePointId(std::string_view text, int* id);

// A point and the data type its values are read and written in: type if
// it is not 0 (checked against the map table), else the type of the
// point's active record. kExitOk; kExitBadInput after a line when the point
// or the type is unknown; kExitFailed after a status line.
struct PointRef {
  int id = 0;
  int data_type = 0;
  std::vector<short> desc;  // the type's map description
};
int ResolvePoint(const Connection& connection, const Repository& repository,
                 std::string_view point, int type, const char* command, PointRef* out);
// The same without printing: 0; 1 with *why for an unknown point or type;
// or the status of the point cache or the map lookup.
int LookupPoint(const Connection& connection, const Repository& repository, std::string_view point,
                int type, PointRef* out, std::string* why);

// The map description of a data type: 0 or the status of kor_map_data_type.
int LoadDescription(int data_type, std::vector<short>* desc);

}  // namespace zelhist

#endif  // ZEL_TOOLS_ZELHIST_SYSTEM_H
