// The system's directory, the connection, repositories and points.
#include "system.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zelsys.h"

namespace zelhist {

// Takes a command from a directory name to an open system, then to a repository, a file set or a
// point in it. UseSystemDirectory sets the environment variable first, Connection::Open then maps
// the shared memory, and the lookups and state readers work on that open system. Functions that
// take a command name print the failure line themselves and return an exit code, while the others
// return a status, a flag or a text. Numbers given by people count from 1 and are turned into
// indexes from 0 here.
int UseSystemDirectory(const Context& ctx, const std::string& positional, const char* command,
                       std::string* dir) {
  std::string chosen = positional;
  if (chosen.empty()) chosen = ctx.system;
  if (chosen.empty()) {
    if (const char* env = std::getenv("VRAX_REPOSITORY_DAT")) chosen = env;
  }
  if (chosen.empty()) {
    return BadInput(command, "no history system named: give DIR, --system DIR, or set VRAX_REPOSITORY_DAT");
  }
  std::error_code ec;
  // A relative name is anchored at the current directory, and "." and ".." are removed from the
  // text alone: /a/./b/../c/ becomes /a/c/, and the loop below then drops the last slash but
  // leaves a bare "/" alone. If the path cannot be made absolute, the name is used as given.
  const std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
  *dir = ec ? chosen : absolute.lexically_normal().string();
  while (dir->size() > 1 && dir->back() == '/') dir->pop_back();
  // Has to happen before Connection::Open, because the library finds the system through this
  // variable.
  setenv("VRAX_REPOSITORY_DAT", dir->c_str(), 1);
  return kExitOk;
}

// Closes only what Open completed; a failed Open has already undone its own part.
Connection::~Connection() {
  if (open_) zel_close();
}

// A second call on an open connection does nothing and returns 0. view_ is set only once both
// steps succeed, so until then view() has a null shm_header, which CachedPoints tests for.
int Connection::Open() {
  if (open_) return 0;
  zel_shm_view view{};
  if (const int s = zel_internal_open(&view); s != 0) return s;
  if (const int s = x_zel_open(&view); s != 0) {
    // The mapping exists but the library did not take it, and the destructor skips a connection
    // that is not open, so it is released here.
    zel_internal_close(view.shm_header, &view);
    return s;
  }
  view_ = view;
  open_ = true;
  return 0;
}

int Connection::OpenOrFail(const char* command, const std::string& dir) {
  const int s = Open();
  return s == 0 ? kExitOk : Fail(command, "zel_open", s, dir);
}

std::string RepositoryName(int index) {
  const char* name = zel_repository_name(index);
  // Reads at most 16 bytes, so a name that fills them all needs no terminating zero.
  return name == nullptr ? std::string() : std::string(name, strnlen(name, 16));
}

std::string LocalPath(const std::string& system_path) {
  char local[4096];
  if (kor_local_path(system_path.c_str(), local, sizeof local) != 0) return system_path;
  return local;
}

// Ask right after the failed call: the text comes from zelsys's current error message, not from an
// argument.
std::string ConfigName(const std::string& file) {
  const std::string detail = zelsys_config_error();
  return detail.empty() ? file : detail;
}

std::string RepositoryFile(int index, const char* name) {
  char path[256] = {};
  zel_get_rep_data(0, index, nullptr, path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr);
  // Joined without a separator, so the directory must end with one.
  return LocalPath(path) + name;
}

std::string WriteStatusName(const Repository& repository, int status) {
  if (status == ZEL_EVENT_OPEN || status == ZEL_EVENT_WRITE) return RepositoryFile(repository.index, "event.dat");
  return repository.name;
}

// A name is tried before a number, so a repository named "2" wins over the second one. If two
// names match, the lower index is taken.
int FindRepository(std::string_view text, const char* command, Repository* out) {
  short count = 0;
  zel_get_number_repositories(0, &count);
  if (text.empty()) {
    const int index = zel_default_repository_id();
    if (index < 0) return BadInput(command, "the system has no default repository; give --repository");
    *out = Repository{index, RepositoryName(index)};
    return kExitOk;
  }
  for (int r = 0; r < count; ++r) {
    const std::string name = RepositoryName(r);
    if (name.size() == text.size() &&
        std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
          // toupper is undefined for negative values other than EOF, and a plain char above 127
          // can be negative, hence the casts.
          return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
        })) {
      *out = Repository{r, name};
      return kExitOk;
    }
  }
  // At most five digits are accepted, so the number cannot exceed 99999 and atoi cannot overflow.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
      text.size() < 6) {
    // A string_view need not end with a zero, so atoi gets a copy that does.
    const int number = std::atoi(std::string(text).c_str());
    if (number >= 1 && number <= count) {
      *out = Repository{number - 1, RepositoryName(number - 1)};
      return kExitOk;
    }
  }
  std::string known;
  // Lists each repository with the number that would select it, as in "1 NAME, 2 NAME".
  for (int r = 0; r < count; ++r) known += (r ? ", " : "") + std::to_string(r + 1) + " " + RepositoryName(r);
  return BadInput(command, "no repository '" + std::string(text) + "' (the system has " +
                               (count ? known : std::string("none")) + ")");
}

// A repository named by the command wins over the one in ctx; if both are empty, FindRepository
// picks the default. Once opened, the connection belongs to t and stays open until t is destroyed,
// even when the repository is refused.
int OpenTarget(const Context& ctx, const char* command, const std::string& repository, Target* t) {
  if (int code = UseSystemDirectory(ctx, "", command, &t->dir); code != kExitOk) return code;
  if (int code = t->connection.OpenOrFail(command, t->dir); code != kExitOk) return code;
  return FindRepository(repository.empty() ? ctx.repository : repository, command, &t->repository);
}

// With a count of 3, numbers 1 to 3 give indexes 0 to 2 and others are refused. *index and *path
// are written only on success, and path may be null when the caller needs just the index.
int FindFileset(const Repository& repository, int number, const char* command, int* index, std::string* path) {
  short count = 0;
  if (const int s = zel_get_number_arcs(0, repository.index, &count); s != 0) {
    return Fail(command, "zel_get_number_arcs", s, repository.name);
  }
  if (number < 1 || number > count) {
    return BadInput(command, repository.name + " has " + std::to_string(count) + " file sets; no file set " +
                                 std::to_string(number));
  }
  *index = number - 1;
  if (path != nullptr) {
    char text[256] = {};
    zel_get_arc_data(0, repository.index, *index, nullptr, text, nullptr, nullptr, nullptr, nullptr, nullptr);
    *path = LocalPath(text);
  }
  return kExitOk;
}

// fileset_dir must end with its separator, since the file names are appended directly. A status
// not listed here falls back to the repository's name.
std::string FilesetStatusName(int status, const std::string& repository, const std::string& fileset_dir) {
  switch (status) {
    case ZEL_DATA_OPEN: case ZEL_DATA_READ: case ZEL_DATA_WRITE: case ZEL_DATA_NOT_CLEAN:
    case ZEL_DATA_WRITE_LOCK: case ZEL_CHECK_OPEN:
      return fileset_dir + "arc.dat";
    case ZEL_BYTE_OPEN: case ZEL_BYTE_READ: case ZEL_BYTE_HEADER:
      return fileset_dir + "arc.byte";
    case ZEL_KEY_OPEN: case ZEL_KEY_SEARCH: case ZEL_KEY_WRITE:
      return fileset_dir + "arc.key";
    case ZEL_NOT_MOUNTED: case ZEL_MOUNT_OVERLAP:
      return fileset_dir;
    default:
      return repository;
  }
}

// A FilesetTarget is a Target, so OpenTarget fills the base part and FindFileset the two fields
// added to it.
int OpenFilesetTarget(const Context& ctx, const char* command, const std::string& repository, int number,
                      FilesetTarget* t) {
  if (int code = OpenTarget(ctx, command, repository, t); code != kExitOk) return code;
  return FindFileset(t->repository, number, command, &t->fileset, &t->fileset_dir);
}

// Appends to *out without clearing it, so pass an empty vector to get just this choice. A system
// with no repositories gives kExitOk and adds nothing.
int ChosenRepositories(std::string_view named, const char* command, std::vector<Repository>* out) {
  if (!named.empty()) {
    Repository one;
    if (int code = FindRepository(named, command, &one); code != kExitOk) return code;
    out->push_back(one);
    return kExitOk;
  }
  short count = 0;
  zel_get_number_repositories(0, &count);
  for (int r = 0; r < count; ++r) out->push_back(Repository{r, RepositoryName(r)});
  return kExitOk;
}

// *out is written only after both calls succeed. *what is set before each call, so on failure it
// names the one that returned the status.
int ReadArchiver(int index, Archiver* out, const char** what) {
  const char* ignored = nullptr;
  // Points at a local when the caller passes null, so the assignments below need no test.
  if (what == nullptr) what = &ignored;
  zel_queue_summary summary{};
  *what = "zel_queue_summary_local";
  if (const int s = zel_queue_summary_local(index, &summary); s != 0) return s;
  int pid = 0, running = 0, ack = 0;
  *what = "zel_get_rep_process_info";
  if (const int s = zel_get_rep_process_info(index, nullptr, &pid, &running, &ack); s != 0) return s;
  out->running = running != 0;
  out->processing = std::strcmp(summary.process_state, "Process") == 0;
  out->acknowledged = ack != 0;
  out->pid = summary.archiver_pid;
  // The pid output is written only when that process exists.
  out->exists = pid != 0 && pid == summary.archiver_pid;
  return 0;
}

int ReadQueue(int index, QueueState* out) {
  int read = 0, write = 0, overflow = 0, disk_read = 0, disk_write = 0;
  if (const int s = zel_get_rep_queue_info(index, &out->state, &read, &write, &overflow, &disk_read, &disk_write,
                                           &out->size);
      s != 0) {
    return s;
  }
  // The ring wraps, so write can be behind read: with size 1000, read 900 and write 100 the
  // difference is -800, and adding the size gives 200 bytes waiting.
  out->ring = static_cast<long long>(write) - read;
  if (out->ring < 0) out->ring += out->size;
  // The overflow figure counts only when the state is not 0 and the disk offsets only in state 2;
  // otherwise they are reported as 0, which keeps total() from adding them.
  out->overflow = out->state != 0 ? overflow : 0;
  out->disk = out->state == 2 ? static_cast<long long>(disk_write) - disk_read : 0;
  return 0;
}

int CachedPoints(const Connection& connection, int index, std::vector<CachedPoint>* out) {
  out->clear();
  const zel_shm_view& view = connection.view();
  // Tested before the lock is taken, so these returns have nothing to release; the index must be
  // valid before it selects a repository entry.
  if (view.shm_header == nullptr || index < 0 || index >= view.shm_header->repository_count) {
    return ZEL_BAD_REPOSITORY;
  }
  const rep_entry& rep = view.repositories[index];
  if (zel_lock_arc_control(index) != 0) return ZEL_LOCK_FAILED;
  const int slots = rep.rep_data->cache_slots;
  // The count comes from shared memory, so it is limited to 0 .. slots before it bounds the walk
  // through cache_index.
  int used = rep.cache_control->slots_in_use;
  if (used < 0) used = 0;
  if (used > slots) used = slots;
  for (int k = 0; k < used; ++k) {
    // cache_index gives the order and the slot numbers, while the headers lie in slot order. An
    // entry outside the slots is skipped rather than used as an index.
    const int s = rep.cache_index[k];
    if (s < 0 || s >= slots) continue;
    const cache_slot_header& h = rep.cache_headers[s];
    CachedPoint p;
    p.point_id = h.point_id;
    p.data_type = h.data_type;
    p.first_time = h.first_time;
    p.last_time = h.last_time;
    p.event_count = h.event_count;
    p.last_sequence = h.last_sequence;
    p.fileset = h.fileset_index;
    out->push_back(p);
  }
  // The points were copied out, so the caller can work on them without holding the lock.
  zel_unlock_arc_control(index);
  return 0;
}

// *id is written only on success. "3:5" reads as 3 * 1024 + 5 = 3077.
bool ParsePointId(std::string_view text, int* id) {
  auto number = [](std::string_view t, long* v) {
    // Ten digits are enough for the largest id, 2147483647; signs and spaces fail the digit test
    // below.
    if (t.empty() || t.size() > 10) return false;
    for (char c : t) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    *v = std::atol(std::string(t).c_str());
    return true;
  };
  long value = 0;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    if (!number(text, &value)) return false;
  } else {
    long high = 0, low = 0;
    // B must be below 1024, so an id has only one A:B value pair: 3:1024 is refused because it
    // would equal 4:0.
    if (!number(text.substr(0, colon), &high) || !number(text.substr(colon + 1), &low) || low >= 1024) {
      return false;
    }
    value = high * 1024 + low;
  }
  // The largest id in the paired form is 2097151:1023; one more would not fit an int.
  if (value <= 0 || value > 2147483647L) return false;
  *id = static_cast<int>(value);
  return true;
}

int LoadDescription(int data_type, std::vector<short>* desc) {
  // Sized for the longest description before the call fills it, then cut to the words in use; on
  // failure it is left empty.
  desc->assign(KOR_MAP_MAX_WORDS, 0);
  int words = 0, second = 0;
  const int s = kor_map_data_type(data_type, desc->data(), &words, &second);
  if (s != 0) {
    desc->clear();
    return s;
  }
  desc->resize(static_cast<size_t>(words));
  return 0;
}

// Builds the answer in a local and moves it to *out at the end, so a failure leaves *out as it
// was. A result of 1 means refused input explained in *why; other non-zero results are statuses,
// for which *why is not set.
int LookupPoint(const Connection& connection, const Repository& repository, std::string_view point,
                int type, PointRef* out, std::string* why) {
  PointRef ref;
  if (!ParsePointId(point, &ref.id)) {
    *why = "'" + std::string(point) + "' is not a point id (a positive number, or A:B)";
    return 1;
  }
  // A given type skips the cache and the stored records, so a point with no history yet can still
  // be used.
  if (type != 0) {
    ref.data_type = type;
  } else {
    std::vector<CachedPoint> points;
    if (const int s = CachedPoints(connection, repository.index, &points); s != 0) return s;
    for (const CachedPoint& p : points) {
      if (p.point_id == ref.id) ref.data_type = p.data_type;
    }
    // Not in the point cache (no active record, as after a repair): the
    // type its newest stored record has.
    if (ref.data_type == 0) {
      if (const int s = zel_get_point_type(repository.index, ref.id, &ref.data_type); s != 0) return s;
    }
    if (ref.data_type == 0) {
      *why = "point " + std::to_string(ref.id) + " has no history in repository " + repository.name +
             "; give its data type with --type";
      return 1;
    }
  }
  if (const int s = LoadDescription(ref.data_type, &ref.desc); s != 0) {
    // Only this status means the type is unknown and counts as bad input; others are passed on as
    // failures.
    if (s != ZEL_BAD_ARGUMENT) return s;
    *why = "data type " + std::to_string(ref.data_type) + " is not in the map table (zelhist types lists it)";
    return 1;
  }
  *out = std::move(ref);
  return 0;
}

// Turns the three outcomes of LookupPoint into exit codes: 0 is success, 1 prints why and gives
// kExitBadInput, and the rest print a status line and give kExitFailed.
int ResolvePoint(const Connection& connection, const Repository& repository, std::string_view point,
                 int type, const char* command, PointRef* out) {
  std::string why;
  const int s = LookupPoint(connection, repository, point, type, out, &why);
  if (s == 0) return kExitOk;
  if (s == 1) return BadInput(command, why);
  return Fail(command, "point lookup", s, repository.name);
}

}  // namespace zelhist
