// The process's copy of the history configuration and tuning record, and
// the getters and setters that read it or the shared memory.
//
// The copy is loaded on first use and stays loaded. Its invariant: every
// repository record's file set array holds exactly fileset_count records
// (load, zel_init_hist_config and zel_put_rep_data keep it), so an index
// checked against fileset_count is always inside the array.
//
// Locks: the copy is guarded by a process mutex. Source-0 file set getters
// take the repository's archives lock first and the mutex inside it; no
// path takes the mutex and then a named lock, so the two never deadlock.
#include "connection/hist_config.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "connection/connection.h"
#include "connection/lock_tags.h"
#include "connection/locks.h"
#include "kor.h"
#include "zelsys.h"
#include "zeluser.h"

namespace zel {
namespace {

// Answers calls about repository, file set and tuning settings either from the open connection's
// shared memory or from one process-wide copy of the configuration files. A getter clears its
// outputs, picks the source, checks the indexes with a Copy or Shared helper and then fills the
// outputs that are not null, so a failed call leaves cleared values behind. Setters change the
// copy in memory alone; zel_write_hist_config is the step that saves it to the files. Repository
// and file set paths come from the copy even when the other values come from shared memory, with
// path2 in zel_get_rep_gbl as the exception.
constexpr size_t kNameBytes = 16;
constexpr size_t kPathBytes = 256;
constexpr char kConfigFile[] = "$VRAX_REPOSITORY_DAT/config.dat";
constexpr char kTuneFile[] = "$VRAX_REPOSITORY_DAT/tune.dat";

// ---- The copy ----------------------------------------------------------

struct HistCopy {
  // Guards the three members below. Pointers into config stay valid only while it is held, because
  // a setter may free or replace the arrays.
  std::mutex mutex;
  bool loaded = false;
  zel_config_data config{};
  zel_tune_data tune{};
};

HistCopy g_copy;

// Loads the copy unless it is loaded. Caller holds g_copy.mutex.
int LoadLocked() {
  // Files are read at most once per successful load, so later changes on disk go unseen until
  // UnloadHistConfig clears the flag.
  if (g_copy.loaded) return ZEL_OK;
  zel_load_tune_data(&g_copy.tune);  // a missing tuning file leaves the record as it was
  // Releases what an earlier failed load may have left before the record is filled again. The
  // tuning record is read first because the configuration load takes it as an argument.
  zel_free_config_data(&g_copy.config);
  const int status = zel_load_config_data(&g_copy.tune, &g_copy.config);
  if (status != ZEL_OK) return status;
  // Set only after the configuration has loaded, so a failed load is tried again by the next call
  // that needs the copy.
  g_copy.loaded = true;
  return ZEL_OK;
}

// A repository record of the loaded copy, by the 16-bit rule; 0 or -103.
int CopyRepository(int argument, zel_rep_record** out) {
  // The caller must hold the mutex and have loaded the copy. The result points into the
  // repositories array, so it must not be used after the mutex is released or the array is
  // replaced.
  int index = 0;
  const int status = CheckRepository16(argument, g_copy.config.repository_count, &index);
  if (status != ZEL_OK) return status;
  *out = &g_copy.config.repositories[index];
  return ZEL_OK;
}

// A file set record of the loaded copy; 0, -103 or -2000.
int CopyFileset(int repository, int fileset, arc_data** out) {
  zel_rep_record* record = nullptr;
  int status = CopyRepository(repository, &record);
  if (status != ZEL_OK) return status;
  // The count comes from the record just found, so each repository has its own range of file sets.
  // ResizeFilesets frees the array this result points into; look the record up again after a
  // resize.
  int index = 0;
  status = CheckFileset16(fileset, record->data.fileset_count, &index);
  if (status != ZEL_OK) return status;
  *out = &record->filesets[index];
  return ZEL_OK;
}

// ---- The shared memory -------------------------------------------------

// A repository's rep_entry on the open connection; 0, -100 or -103.
int SharedRepository(int argument, int* index) {
  // The connection is tested before the index, so a closed connection gives -100 even when the
  // repository number is also bad.
  if (!IsOpen()) return ZEL_NOT_OPEN;
  return CheckRepository16(argument, index);
}

// A file set's arc_data on the open connection; 0, -100, -103 or -2000.
int SharedFileset(int repository, int fileset, int* rep_index, arc_data** out) {
  // Hands back the repository index as well as the record, because the caller needs it to take
  // that repository's archives lock.
  int status = SharedRepository(repository, rep_index);
  if (status != ZEL_OK) return status;
  const rep_entry& entry = Repository(*rep_index);
  int index = 0;
  status = CheckFileset16(fileset, entry.rep_data->fileset_count, &index);
  if (status != ZEL_OK) return status;
  *out = &entry.arc_data[index];
  return ZEL_OK;
}

// ---- Sources -----------------------------------------------------------

enum class Source { kShared, kCopy };

// Turns the caller's source number into a Source: 0 is the shared memory and 1 the copy. Any other
// value gives ZEL_BAD_SOURCE and leaves out unset, so callers must return before reading it.
int SelectSource(int source, Source* out) {
  switch (Low16(source)) {
    case 0:
      *out = Source::kShared;
      return ZEL_OK;
    case 1:
      *out = Source::kCopy;
      return ZEL_OK;
    default:
      return ZEL_BAD_SOURCE;
  }
}

// ---- Texts and outputs -------------------------------------------------

// A text field up to its first zero, never beyond the field.
std::string_view FieldText(const char* field, size_t size) {
  // The view points into the field and owns nothing, so it lives no longer than the record. The
  // length limit matters because a field filled to its last byte has no zero.
  return std::string_view(field, strnlen(field, size));
}

// Copies text into a buffer of size bytes, cut to size - 1 and terminated.
void PutText(char* out, size_t size, std::string_view text) {
  // The size must be at least 1, since size - 1 would wrap at zero. With 256 bytes, a text of 300
  // characters is cut to 255 and the zero goes to out[255].
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// A bounded string copy: up to size bytes of src, stopping at its zero, and
// the rest of dst zero-filled; no terminator when src fills dst.
void BoundedCopy(char* dst, const char* src, size_t size) {
  // For a 16-byte name, "ABC" gives 3 characters and 13 zeros, while a name of 16 characters fills
  // the field without a zero. Read such a field through FieldText or another bounded read, never
  // as a plain C string. All size bytes of dst are written in either case.
  const size_t n = strnlen(src, size);
  std::memcpy(dst, src, n);
  std::memset(dst + n, 0, size - n);
}

// The expansion (kor_get_logical) of a path field, in a 256-byte buffer.
void PutExpanded(char* out, const char* field) {
  // The string copy adds the terminator that a full 256-byte field lacks and that
  // kor_get_logical's C string argument needs. When the expansion returns null, the text goes out
  // unexpanded. Shorter constants such as kConfigFile also fit here, because the length scan stops
  // at their zero.
  const std::string text(FieldText(field, kPathBytes));
  const char* expanded = kor_get_logical(text.c_str());
  PutText(out, kPathBytes, expanded != nullptr ? std::string_view(expanded) : text);
}

// A null output means the caller does not want that value, so it is skipped. The same holds for
// ClearText, Set and, for inputs, Take.
template <typename T>
void Clear(T* out) {
  if (out != nullptr) *out = T{};
}
// Writes the first byte only, which makes the text empty without assuming how large the buffer is.
void ClearText(char* out) {
  if (out != nullptr) out[0] = '\0';
}
// Clears the first pointer and recurses on the others. The one-argument overload above ends the
// recursion, as it is preferred when a single pointer is left.
template <typename T, typename... Rest>
void Clear(T* first, Rest*... rest) {
  Clear(first);
  Clear(rest...);
}

// T is deduced from both arguments, so they must have exactly the same type. That is why callers
// cast record fields to int or pass them through Short.
template <typename T>
void Set(T* out, T value) {
  if (out != nullptr) *out = value;
}
// A null value leaves the field as it is, which lets a setter change some fields of a record and
// keep the others.
template <typename T>
void Take(T* field, const T* value) {
  if (value != nullptr) *field = *value;
}

// Counts leave the library in 16-bit outputs, so larger values wrap: 70000 comes out as 4464.
short Short(int32_t value) { return static_cast<short>(Low16(value)); }

// ---- Fill percentage ---------------------------------------------------

// An open kor file handle, closed on destruction.
class ReadHandle {
 public:
  // Opening may fail, so test ok() before using get(). The destructor closes only a handle that
  // did open.
  explicit ReadHandle(const std::string& path) : handle_(kor_openf(path.c_str(), KOR_MODE_READ, 0)) {}
  ~ReadHandle() {
    if (ok()) kor_closef(handle_);
  }
  // Copying is deleted because two objects with the same handle would close it twice.
  ReadHandle(const ReadHandle&) = delete;
  ReadHandle& operator=(const ReadHandle&) = delete;
  bool ok() const { return handle_ >= 0; }
  int get() const { return handle_; }

 private:
  int handle_;
};

// The size of a file (0 when it cannot be measured); false when it does not
// open.
bool MeasureFile(const std::string& path, int64_t* bytes) {
  // Adds to the running total instead of replacing it, so the caller must start the total at zero.
  // A negative seek result counts as zero and cannot lower the total.
  ReadHandle file(path);
  if (!file.ok()) return false;
  const int64_t size = kor_lseek64(file.get(), 0, 0, 2);
  *bytes += std::max<int64_t>(size, 0);
  return true;
}

// The bytes of arc.dat, arc.byte and arc.key as a percentage of the file
// set's size; 0 when arc.dat does not open or no size applies.
float FillPercentage(const arc_data& set, const rep_data& rep) {
  // File names are appended straight to the directory, so fileset_path must already end in its
  // separator.
  const std::string dir(FieldText(set.fileset_path, kPathBytes));
  int64_t used = 0;
  // The other two files are measured only when arc.dat opens. Their results are ignored, so one
  // that does not open simply adds nothing.
  if (MeasureFile(dir + "arc.dat", &used)) {
    MeasureFile(dir + "arc.byte", &used);
    MeasureFile(dir + "arc.key", &used);
  }
  // The file set's own size wins when positive, else the repository's applies. With a set size of
  // 0 and a repository size of -2048, the size is 2048 MiB; 512 MiB of files then gives 25. The
  // result is not capped, so files larger than the configured size give more than 100.
  const int64_t size = EffectiveFilesetSize(set.fileset_size, rep.fileset_size);
  if (size <= 0) return 0.0f;
  return static_cast<float>(static_cast<double>(used) * 100.0 / static_cast<double>(size));
}

// ---- Copy edits --------------------------------------------------------

// Gives a repository record a file set array of count records, keeping the
// first ones and zero-filling the new; 0 or -2500 (nothing changed).
int ResizeFilesets(zel_rep_record* record, int count) {
  // The count must not be negative; callers check that first. Growing from 3 to 5 keeps three
  // records and adds two zeroed ones, and shrinking from 5 to 3 drops the last two.
  const int old = record->data.fileset_count;
  if (count == old) return ZEL_OK;
  arc_data* sets = nullptr;
  // A count of zero skips the allocation and leaves a null array, so a null result from calloc
  // always means lack of memory here.
  if (count > 0) {
    sets = static_cast<arc_data*>(std::calloc(count, sizeof(arc_data)));
    if (sets == nullptr) return ZEL_NO_MEMORY;
    if (record->filesets != nullptr) {
      std::memcpy(sets, record->filesets, sizeof(arc_data) * std::min(old, count));
    }
  }
  // The old array is freed only once the new one is ready, so a failed allocation leaves the
  // record untouched. Array and count change together to keep them in step.
  std::free(record->filesets);
  record->filesets = sets;
  record->data.fileset_count = count;
  return ZEL_OK;
}

// Allocates repositories zero-filled records with their file set arrays;
// 0, or -2500 with nothing left allocated.
int BuildRecords(int repositories, const short* fileset_counts, zel_rep_record** out) {
  *out = nullptr;
  // No repositories is a valid request: it succeeds with a null array.
  if (repositories == 0) return ZEL_OK;
  zel_config_data built{};
  built.repositories = static_cast<zel_rep_record*>(std::calloc(repositories, sizeof(zel_rep_record)));
  if (built.repositories == nullptr) return ZEL_NO_MEMORY;
  // The count is set before the loop so that the cleanup on failure covers the whole array.
  // Records not yet reached are still zero-filled, with a null file set array and a count of 0.
  built.repository_count = repositories;
  for (int r = 0; r < repositories; ++r) {
    if (ResizeFilesets(&built.repositories[r], fileset_counts[r]) != ZEL_OK) {
      zel_free_config_data(&built);
      return ZEL_NO_MEMORY;
    }
  }
  *out = built.repositories;
  // On success the array belongs to the caller, who places it in a configuration record that
  // zel_free_config_data later releases.
  return ZEL_OK;
}

// ---- Tuning arguments --------------------------------------------------

enum class TuneKind { kInt, kShort, kFloat };
// Says where an argument's value sits in the tuning record's bytes and which C type the caller's
// pointer has. Each value takes four bytes in the record, including the kShort ones.
struct TuneArg {
  int offset;
  TuneKind kind;
};
// Must equal the number of parameters of the two exported tuning functions and stay a multiple of
// 3, because the base table holds one entry per group of three.
constexpr int kTuneArgs = 42;

// The fields of the 42 arguments: groups of three consecutive words from
// these bases, each group in descending order of offset.
constexpr int kTuneGroupBase[kTuneArgs / 3] = {40,  52,  64,  76,  88,  100, 112,
                                               124, 136, 148, 160, 184, 196, 208};

// Maps an argument's position to its field. Argument 0 has base 40 and gives offset 48, argument 1
// gives 44 and argument 2 gives 40. Argument 12 falls in the group at 88 and gives a short at 96;
// argument 21 falls in the group at 124 and gives a float at 132.
TuneArg TuneArgument(int i) {
  const int base = kTuneGroupBase[i / 3];
  const TuneKind kind = base == 88 ? TuneKind::kShort : base == 124 ? TuneKind::kFloat : TuneKind::kInt;
  return TuneArg{base + 8 - 4 * (i % 3), kind};
}

// The caller must hold the mutex with the copy loaded. Values move by memcpy because the record is
// a plain byte array, which promises neither alignment nor type.
void GetTuneValue(const TuneArg& arg, void* out) {
  const unsigned char* field = g_copy.tune.bytes + arg.offset;
  if (arg.kind == TuneKind::kShort) {
    // A short argument is stored as a 32-bit word, so the whole word is read and then narrowed.
    int32_t value;
    std::memcpy(&value, field, sizeof value);
    *static_cast<short*>(out) = Short(value);
  } else {
    std::memcpy(out, field, 4);
  }
}

void PutTuneValue(const TuneArg& arg, const void* in) {
  unsigned char* field = g_copy.tune.bytes + arg.offset;
  if (arg.kind == TuneKind::kShort) {
    // Widening keeps the sign and rewrites all four bytes: -5 is stored as the 32-bit value -5,
    // with no old upper bytes left behind.
    const int32_t value = *static_cast<const short*>(in);
    std::memcpy(field, &value, sizeof value);
  } else {
    std::memcpy(field, in, 4);
  }
}

// Writes through the argument's real type. Storing four bytes through a short pointer would
// overrun the caller's variable.
void ClearTuneValue(const TuneArg& arg, void* out) {
  if (arg.kind == TuneKind::kShort) {
    *static_cast<short*>(out) = 0;
  } else if (arg.kind == TuneKind::kFloat) {
    *static_cast<float*>(out) = 0.0f;
  } else {
    *static_cast<int*>(out) = 0;
  }
}

int GetTuning(void* const* args) {
  // Clearing happens before the load, so a failed load leaves zeros in the outputs instead of old
  // values.
  for (int i = 0; i < kTuneArgs; ++i) {
    if (args[i] != nullptr) ClearTuneValue(TuneArgument(i), args[i]);
  }
  std::lock_guard lock(g_copy.mutex);
  const int status = LoadLocked();
  if (status != ZEL_OK) return status;
  for (int i = 0; i < kTuneArgs; ++i) {
    if (args[i] != nullptr) GetTuneValue(TuneArgument(i), args[i]);
  }
  return ZEL_OK;
}

// Null arguments keep their stored values. The change stays in memory until zel_write_hist_config
// saves the tuning record.
int PutTuning(const void* const* args) {
  std::lock_guard lock(g_copy.mutex);
  const int status = LoadLocked();
  if (status != ZEL_OK) return status;
  for (int i = 0; i < kTuneArgs; ++i) {
    if (args[i] != nullptr) PutTuneValue(TuneArgument(i), args[i]);
  }
  return ZEL_OK;
}

}  // namespace

void UnloadHistConfig() {
  std::lock_guard lock(g_copy.mutex);
  zel_free_config_data(&g_copy.config);
  g_copy.config = zel_config_data{};
  // Needed because a missing tuning file leaves the record as it was: without this reset, the next
  // load could keep values from the previous directory.
  g_copy.tune = zel_tune_data{};
  g_copy.loaded = false;
}

}  // namespace zel

using zel::g_copy;

// ---- Counts and the copy as a whole ------------------------------------

extern "C" int zel_get_number_repositories(int source, short* count) {
  // The output is cleared before any check, so it reads 0 after each kind of failure. A null count
  // still runs the checks and returns their status.
  zel::Clear(count);
  zel::Source from;
  if (const int status = zel::SelectSource(source, &from)) return status;
  if (from == zel::Source::kShared) {
    // The shared source needs neither the mutex nor the configuration files, so it works even when
    // the copy cannot be loaded.
    if (!zel::IsOpen()) return ZEL_NOT_OPEN;
    zel::Set(count, zel::Short(zel::RepositoryCount()));
    return ZEL_OK;
  }
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  zel::Set(count, zel::Short(g_copy.config.repository_count));
  return ZEL_OK;
}

extern "C" int zel_get_number_arcs(int source, int repository, short* count) {
  zel::Clear(count);
  zel::Source from;
  if (const int status = zel::SelectSource(source, &from)) return status;
  if (from == zel::Source::kShared) {
    int index = 0;
    if (const int status = zel::SharedRepository(repository, &index)) return status;
    // Reads the count from the shared memory, which can differ from the copy's count after edits
    // to the copy.
    zel::Set(count, zel::Short(zel::Repository(index).rep_data->fileset_count));
    return ZEL_OK;
  }
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  zel_rep_record* record = nullptr;
  if (const int status = zel::CopyRepository(repository, &record)) return status;
  zel::Set(count, zel::Short(record->data.fileset_count));
  return ZEL_OK;
}

// Loads the copy ahead of its first use. When it is already loaded, this returns ZEL_OK without
// reading the files again.
extern "C" int zel_read_hist_config(void) {
  std::lock_guard lock(g_copy.mutex);
  return zel::LoadLocked();
}

extern "C" int zel_init_hist_config(short repositories, const short* fileset_counts) {
  std::lock_guard lock(g_copy.mutex);
  // Loading first sets the loaded flag; otherwise the first later call would load the files and
  // replace the records built here.
  if (const int status = zel::LoadLocked()) return status;
  if (repositories < 0 || (repositories > 0 && fileset_counts == nullptr)) return ZEL_BAD_ARGUMENT;
  // All counts are checked before anything is allocated, because ResizeFilesets relies on counts
  // that are not negative.
  for (int r = 0; r < repositories; ++r) {
    if (fileset_counts[r] < 0) return ZEL_BAD_ARGUMENT;
  }
  zel_rep_record* records = nullptr;
  // The new records are complete before the old ones are freed, so running out of memory keeps the
  // old configuration. Counts of {3, 0} give one repository with three zeroed file sets and one
  // with none.
  if (const int status = zel::BuildRecords(repositories, fileset_counts, &records)) return status;
  zel_free_config_data(&g_copy.config);
  g_copy.config.repositories = records;
  g_copy.config.repository_count = repositories;
  return ZEL_OK;
}

// The loaded flag stays set, unlike in UnloadHistConfig, so later calls do not read the files
// again. The tuning record is kept too.
extern "C" int zel_free_hist_config(void) {
  std::lock_guard lock(g_copy.mutex);
  zel_free_config_data(&g_copy.config);
  return ZEL_OK;
}

extern "C" int zel_write_hist_config(void) {
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  // Tuning is saved first, and a failure there returns before the configuration is written.
  if (const int status = zel_save_tune_data(&g_copy.tune)) return status;
  return zel_save_config_data(&g_copy.config);
}

extern "C" int zel_get_history_version(int* version) {
  zel::Clear(version);
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  zel::Set(version, static_cast<int>(g_copy.config.version));
  return ZEL_OK;
}

extern "C" int zel_get_config_file_path(char* buffer) {
  // The buffer must hold 256 bytes. Only the constant path is expanded, so neither the copy nor
  // the mutex is involved, and a null buffer still returns ZEL_OK.
  if (buffer != nullptr) zel::PutExpanded(buffer, zel::kConfigFile);
  return ZEL_OK;
}

extern "C" int zel_get_tuning_file_path(char* buffer) {
  if (buffer != nullptr) zel::PutExpanded(buffer, zel::kTuneFile);
  return ZEL_OK;
}

// ---- Repository records ------------------------------------------------

extern "C" int zel_get_rep_data(int source, int repository, char* name, char* path, char* path2,
                                int* cache_slots, short* fileset_count, int* queue_size,
                                int* fileset_size, int* word_288, int* word_292, int* past_limit,
                                int* future_limit, int* cache_record_size, int* word_312,
                                int* empty_filesets) {
  zel::ClearText(name);
  zel::ClearText(path);
  zel::ClearText(path2);
  zel::Clear(cache_slots, fileset_count, queue_size, fileset_size, word_288, word_292, past_limit,
             future_limit, cache_record_size, word_312, empty_filesets);
  zel::Source from;
  if (const int status = zel::SelectSource(source, &from)) return status;
  int shared_index = 0;
  // The connection and shared index are checked before the mutex is taken, so a closed connection
  // is reported without loading the files.
  if (from == zel::Source::kShared) {
    if (const int status = zel::SharedRepository(repository, &shared_index)) return status;
  }
  // Both sources take the paths from the copy, so both load and check it.
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  zel_rep_record* copy = nullptr;
  // For the shared source the repository must exist in the copy as well, even when the caller asks
  // for no path.
  if (const int status = zel::CopyRepository(repository, &copy)) return status;
  const rep_data& rec =
      from == zel::Source::kShared ? *zel::Repository(shared_index).rep_data : copy->data;

  // Writes 16 bytes whatever the name's length, without a terminator when the name has 16
  // characters. The caller's buffer must be that large.
  if (name != nullptr) zel::BoundedCopy(name, rec.rep_name, zel::kNameBytes);
  if (path != nullptr) zel::PutExpanded(path, copy->data.rep_path);
  if (path2 != nullptr) zel::PutExpanded(path2, copy->data.rep_path2);
  zel::Set(cache_slots, static_cast<int>(rec.cache_slots));
  zel::Set(fileset_count, zel::Short(rec.fileset_count));
  zel::Set(queue_size, static_cast<int>(rec.queue_size));
  zel::Set(fileset_size, static_cast<int>(rec.fileset_size));
  zel::Set(word_288, static_cast<int>(rec.config_288));
  zel::Set(word_292, static_cast<int>(rec.config_292));
  zel::Set(past_limit, static_cast<int>(rec.past_limit));
  zel::Set(future_limit, static_cast<int>(rec.future_limit));
  zel::Set(cache_record_size, static_cast<int>(rec.cache_record_size));
  zel::Set(word_312, static_cast<int>(rec.config_312));
  zel::Set(empty_filesets, static_cast<int>(rec.empty_filesets));
  return ZEL_OK;
}

extern "C" int zel_put_rep_data(int repository, const char* name, const char* path,
                                const char* path2, const int* cache_slots,
                                const short* fileset_count, const int* queue_size,
                                const int* fileset_size, const int* word_288, const int* word_292,
                                const int* past_limit, const int* future_limit,
                                const int* cache_record_size, const int* word_312,
                                const int* empty_filesets) {
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  zel_rep_record* record = nullptr;
  if (const int status = zel::CopyRepository(repository, &record)) return status;
  if (fileset_count != nullptr) {
    // The only step that can fail comes first, so a failure changes nothing.
    if (*fileset_count < 0) return ZEL_BAD_ARGUMENT;
    // Growing or shrinking the array here keeps it equal to fileset_count. That count is therefore
    // not copied with the fields below, where a plain store would break the match.
    if (const int status = zel::ResizeFilesets(record, *fileset_count)) return status;
  }
  rep_data& rec = record->data;
  // Texts are cut to their field and may fill it without a terminator. Paths are stored as given
  // and expanded only when they are read.
  if (name != nullptr) zel::BoundedCopy(rec.rep_name, name, zel::kNameBytes);
  if (path != nullptr) zel::BoundedCopy(rec.rep_path, path, zel::kPathBytes);
  if (path2 != nullptr) zel::BoundedCopy(rec.rep_path2, path2, zel::kPathBytes);
  zel::Take(&rec.cache_slots, cache_slots);
  zel::Take(&rec.queue_size, queue_size);
  zel::Take(&rec.fileset_size, fileset_size);
  zel::Take(&rec.config_288, word_288);
  zel::Take(&rec.config_292, word_292);
  zel::Take(&rec.past_limit, past_limit);
  zel::Take(&rec.future_limit, future_limit);
  zel::Take(&rec.cache_record_size, cache_record_size);
  zel::Take(&rec.config_312, word_312);
  zel::Take(&rec.empty_filesets, empty_filesets);
  return ZEL_OK;
}

extern "C" int zel_get_rep_gbl(int repository, char* path, char* path2, int* cache_slots,
                               int* queue_size, int* word_288, int* word_292,
                               int* cache_record_size, int* word_312, int* empty_filesets) {
  zel::ClearText(path);
  zel::ClearText(path2);
  zel::Clear(cache_slots, queue_size, word_288, word_292, cache_record_size, word_312,
             empty_filesets);
  int index = 0;
  if (const int status = zel::SharedRepository(repository, &index)) return status;
  // The copy is loaded only when the path is wanted, so a caller passing null does not depend on
  // the files. The path is returned unexpanded, unlike in zel_get_rep_data. A failure here returns
  // before any other output is filled.
  if (path != nullptr) {
    std::lock_guard lock(g_copy.mutex);
    if (const int status = zel::LoadLocked()) return status;
    zel_rep_record* copy = nullptr;
    if (const int status = zel::CopyRepository(repository, &copy)) return status;
    zel::PutText(path, zel::kPathBytes, zel::FieldText(copy->data.rep_path, zel::kPathBytes));
  }
  const rep_data& rec = *zel::Repository(index).rep_data;
  if (path2 != nullptr) {
    zel::PutText(path2, zel::kPathBytes, zel::FieldText(rec.rep_path2, zel::kPathBytes));
  }
  zel::Set(cache_slots, static_cast<int>(rec.cache_slots));
  zel::Set(queue_size, static_cast<int>(rec.queue_size));
  zel::Set(word_288, static_cast<int>(rec.config_288));
  zel::Set(word_292, static_cast<int>(rec.config_292));
  zel::Set(cache_record_size, static_cast<int>(rec.cache_record_size));
  zel::Set(word_312, static_cast<int>(rec.config_312));
  zel::Set(empty_filesets, static_cast<int>(rec.empty_filesets));
  return ZEL_OK;
}

// ---- File set records --------------------------------------------------

namespace zel {
namespace {

// The outputs of the file set getters.
struct FilesetOut {
  short* flags;
  char* path;
  kor_time* start;
  kor_time* end;
  int* word_276;
  float* word_280;
  int* word_284;

  void Clear() const {
    ClearText(path);
    // The namespace must be named because this member function hides the free Clear functions
    // inside the struct.
    zel::Clear(flags, start, end, word_276, word_280, word_284);
  }
  // Leaves path alone: it has to be expanded from the copy, which each getter does before calling
  // this. Null outputs are skipped.
  void Fill(const arc_data& set) const {
    Set(flags, Short(set.fileset_flags));
    Set(start, set.fileset_start);
    Set(end, set.fileset_end);
    Set(word_276, static_cast<int>(set.fileset_size));
    Set(word_280, set.fileset_280);
    Set(word_284, static_cast<int>(set.fileset_284));
  }
};

// The expansion of the copy's fileset_path, loading the copy and checking
// the indexes against it; 0 or a status.
int PutCopyFilesetPath(int repository, int fileset, char* path) {
  // May be called with the archives lock held, since the mutex comes inside it. The indexes are
  // checked again because the copy can hold other counts than the shared memory.
  std::lock_guard lock(g_copy.mutex);
  if (const int status = LoadLocked()) return status;
  arc_data* set = nullptr;
  if (const int status = CopyFileset(repository, fileset, &set)) return status;
  PutExpanded(path, set->fileset_path);
  return ZEL_OK;
}

int GetCopyFileset(int repository, int fileset, const FilesetOut& out) {
  std::lock_guard lock(g_copy.mutex);
  if (const int status = LoadLocked()) return status;
  arc_data* set = nullptr;
  if (const int status = CopyFileset(repository, fileset, &set)) return status;
  // The path and the other values are read under one hold of the mutex, so they describe the same
  // state of the record.
  if (out.path != nullptr) PutExpanded(out.path, set->fileset_path);
  out.Fill(*set);
  return ZEL_OK;
}

// Reads a file set of the shared memory under the archives lock with tag;
// fill, when non-null, receives the fill percentage.
int GetSharedFileset(int repository, int fileset, int tag, const FilesetOut& out, float* fill) {
  int index = 0;
  arc_data* set = nullptr;
  // The indexes are resolved before the lock is taken because the lock is chosen by the repository
  // index.
  if (const int status = SharedFileset(repository, fileset, &index, &set)) return status;
  // Held until return, so the record's values and the file sizes are read under the same hold.
  ArchivesLock lock(index, tag);
  if (!lock.ok()) return ZEL_LOCK_FAILED;
  // The path comes first because it can fail; the remaining outputs then stay cleared instead of
  // being half filled.
  if (out.path != nullptr) {
    if (const int status = PutCopyFilesetPath(repository, fileset, out.path)) return status;
  }
  out.Fill(*set);
  if (fill != nullptr) *fill = FillPercentage(*set, *Repository(index).rep_data);
  return ZEL_OK;
}

}  // namespace
}  // namespace zel

extern "C" int zel_get_arc_data(int source, int repository, int fileset, short* flags, char* path,
                                kor_time* start, kor_time* end, int* word_276, float* word_280,
                                int* word_284) {
  const zel::FilesetOut out{flags, path, start, end, word_276, word_280, word_284};
  out.Clear();
  zel::Source from;
  if (const int status = zel::SelectSource(source, &from)) return status;
  // The tag is needed only on the shared path, as the copy is guarded by the mutex and not by a
  // named lock.
  if (from == zel::Source::kCopy) return zel::GetCopyFileset(repository, fileset, out);
  return zel::GetSharedFileset(repository, fileset, zel::tag::kGetArcData, out, nullptr);
}

extern "C" int zel_put_arc_data(int repository, int fileset, const short* flags, const char* path,
                                const kor_time* start, const kor_time* end, const int* word_276,
                                const float* word_280, const int* word_284) {
  // Edits one record of the copy and never touches the shared memory. Null arguments keep their
  // fields, and the index check comes before any change.
  std::lock_guard lock(g_copy.mutex);
  if (const int status = zel::LoadLocked()) return status;
  arc_data* set = nullptr;
  if (const int status = zel::CopyFileset(repository, fileset, &set)) return status;
  if (flags != nullptr) set->fileset_flags = *flags;
  if (path != nullptr) zel::BoundedCopy(set->fileset_path, path, zel::kPathBytes);
  zel::Take(&set->fileset_start, start);
  zel::Take(&set->fileset_end, end);
  zel::Take(&set->fileset_size, word_276);
  zel::Take(&set->fileset_280, word_280);
  zel::Take(&set->fileset_284, word_284);
  return ZEL_OK;
}

extern "C" int zel_get_arc_gbl(int repository, int fileset, short* flags, char* path,
                               kor_time* start, kor_time* end, int* word_276, float* word_280,
                               int* word_284, float* fill_percentage) {
  const zel::FilesetOut out{flags, path, start, end, word_276, word_280, word_284};
  out.Clear();
  // Cleared separately because the fill percentage is not part of FilesetOut. Having no source
  // argument, this getter reads the shared memory and takes only the path from the copy.
  zel::Clear(fill_percentage);
  return zel::GetSharedFileset(repository, fileset, zel::tag::kGetArcGbl, out, fill_percentage);
}

// ---- Tuning ------------------------------------------------------------

extern "C" int zel_get_tuning_data(int* w048, int* w044, int* w040, int* w060, int* w056,
                                   int* w052, int* w072, int* w068, int* w064, int* w084,
                                   int* w080, int* w076, short* w096, short* w092, short* w088,
                                   int* w108, int* w104, int* w100, int* w120, int* w116,
                                   int* w112, float* w132, float* w128, float* w124, int* w144,
                                   int* w140, int* w136, int* w156, int* w152, int* w148,
                                   int* w168, int* w164, int* w160, int* w192, int* w188,
                                   int* w184, int* w204, int* w200, int* w196, int* w216,
                                   int* w212, int* w208) {
  // The pointers lose their types here, so their order must match TuneArgument exactly: a swapped
  // pair would use the wrong field, or the wrong type where the kinds differ.
  void* const args[zel::kTuneArgs] = {
      w048, w044, w040, w060, w056, w052, w072, w068, w064, w084, w080, w076, w096, w092,
      w088, w108, w104, w100, w120, w116, w112, w132, w128, w124, w144, w140, w136, w156,
      w152, w148, w168, w164, w160, w192, w188, w184, w204, w200, w196, w216, w212, w208};
  return zel::GetTuning(args);
}

extern "C" int zel_put_tuning_data(const int* w048, const int* w044, const int* w040,
                                   const int* w060, const int* w056, const int* w052,
                                   const int* w072, const int* w068, const int* w064,
                                   const int* w084, const int* w080, const int* w076,
                                   const short* w096, const short* w092, const short* w088,
                                   const int* w108, const int* w104, const int* w100,
                                   const int* w120, const int* w116, const int* w112,
                                   const float* w132, const float* w128, const float* w124,
                                   const int* w144, const int* w140, const int* w136,
                                   const int* w156, const int* w152, const int* w148,
                                   const int* w168, const int* w164, const int* w160,
                                   const int* w192, const int* w188, const int* w184,
                                   const int* w204, const int* w200, const int* w196,
                                   const int* w216, const int* w212, const int* w208) {
  // Uses the same order as the getter, so a value put through one parameter is read back through
  // the parameter of the same name.
  const void* const args[zel::kTuneArgs] = {
      w048, w044, w040, w060, w056, w052, w072, w068, w064, w084, w080, w076, w096, w092,
      w088, w108, w104, w100, w120, w116, w112, w132, w128, w124, w144, w140, w136, w156,
      w152, w148, w168, w164, w160, w192, w188, w184, w204, w200, w196, w216, w212, w208};
  return zel::PutTuning(args);
}
