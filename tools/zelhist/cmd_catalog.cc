// What a system holds: types (the map table) and points (the points of
// the point caches and of the point share's working lists).
#include <cstring>
#include <map>

#include "command.h"
#include "system.h"
#include "values.h"
#include "zelsys.h"

namespace zelhist {
namespace {

std::string Words(const short* words, int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += (i ? " " : "") + std::to_string(words[i]);
  return text;
}

// The data type of one scalar of the given name (char, byte, short, int,
// float, double, long), found in the map table or added to it
// (zel_put_map finds an identical map before it adds one).
int AddScalarType(const Context& ctx, const Connection& connection, const std::string& name) {
  const char* cmd = "types";
  static const struct {
    const char* name;
    short code;
  } kScalars[] = {{"char", KOR_TYPE_CHAR},   {"byte", KOR_TYPE_BYTE},     {"short", KOR_TYPE_SHORT},
                  {"int", KOR_TYPE_INT},     {"float", KOR_TYPE_FLOAT},   {"double", KOR_TYPE_DOUBLE},
                  {"long", KOR_TYPE_LONG}};
  short code = 0;
  for (const auto& s : kScalars) {
    if (name == s.name) code = s.code;
  }
  if (code == 0) {
    return BadInput(cmd, "cannot add a type '" + name + "': one of char, byte, short, int, float, double, long");
  }
  const int last = connection.view().map_header->last_map_id;
  const short fields[] = {0, 0, 0, 0, 0, 0};  // a field list without fields
  int id = -1;
  if (const int s = zel_put_map(&id, &code, 1, 0, fields, 6); s != 0) return Fail(cmd, "zel_put_map", s);
  const bool added = id > last;
  const OutputOptions out = ctx.output();
  if (out.format == Format::kTable) {
    std::printf("type %d: %s (%s)\n", id, name.c_str(), added ? "added to the map table" : "in the map table already");
  } else if (out.format == Format::kJson) {
    PrintJson({{"type", id}, {"layout", name}, {"added", added}});
  } else {
    Table table({{"type"}, {"layout"}, {"added"}});
    table.AddRow({IntCell(id), TextCell(name), IntCell(added ? 1 : 0)});
    table.Print(out);
  }
  return kExitOk;
}

int Types(const Context& ctx, const std::string& add) {
  const char* cmd = "types";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, "", cmd, &dir); code != kExitOk) return code;
  Connection connection;
  if (int code = connection.OpenOrFail(cmd, dir); code != kExitOk) return code;
  if (!add.empty()) return AddScalarType(ctx, connection, add);
  zel_shm_view* view = connection.mutable_view();
  Table table({{"type", true}, {"layout"}, {"description"}, {"attribute", true}, {"fields", true},
               {"bytes", true}});
  // Map ids are issued one after the other from 100 and never removed.
  const int last = view->map_header->last_map_id;
  std::vector<short> desc(KOR_MAP_MAX_WORDS), fields(KOR_MAP_MAX_WORDS);
  for (int id = 100; id <= last; ++id) {
    int n_desc = 0, attribute = 0, n_fields = 0;
    const int s = zel_get_map(id, desc.data(), &n_desc, &attribute, fields.data(), &n_fields);
    if (s == ZEL_BAD_ARGUMENT) continue;
    if (s != 0) return Fail(cmd, "zel_get_map", s);
    int length = 0;
    kor_map_data_length(view, id, &length);
    const std::vector<short> words(desc.begin(), desc.begin() + n_desc);
    table.AddRow({IntCell(id), TextCell(LayoutText(words)), TextCell(Words(desc.data(), n_desc)),
                  IntCell(attribute), IntCell(n_fields >= 3 ? fields[2] : 0),
                  length > 0 ? IntCell(length) : TextCell("varies")});
  }
  table.Print(ctx.output());
  return kExitOk;
}

// One entry of the point share in a working list of a repository.
struct ShareEntry {
  int list = 0;   // 1 to 4
  int entry = 0;  // index in the area
  int value = 0;  // given with the last add or move
};

// The point share's lists, per repository and point id, read in one go
// under the event-queue lock (the lock every user of the area holds). The
// area is attached only when it exists: looking creates nothing. 0 (an
// empty result when there is no area), or the status of the attachment or
// the lock, or ZELSYS_POINTSHARE_DAMAGED for links that leave the table.
int ReadPointShare(std::map<int, std::map<int, std::vector<ShareEntry>>>* out) {
  void* base = nullptr;
  const int opened = zel_open_point_share(0, &base);
  if (opened == ZELSYS_POINTSHARE_NONE) return 0;
  if (opened != 0) return opened;
  std::vector<zelpoint_list_set> sets;
  std::vector<zelpoint> entries;
  int status = zel_lock_rep_queue_all();
  if (status == 0) {
    zelpoint_header header;
    std::memcpy(&header, base, sizeof header);
    const auto* bytes = static_cast<const unsigned char*>(base);
    if (header.list_sets >= 0 && header.entries >= 0) {
      sets.resize(static_cast<size_t>(header.list_sets));
      entries.resize(static_cast<size_t>(header.entries));
      std::memcpy(sets.data(), bytes + sizeof header, sets.size() * sizeof(zelpoint_list_set));
      std::memcpy(entries.data(), bytes + sizeof header + sets.size() * sizeof(zelpoint_list_set),
                  entries.size() * sizeof(zelpoint));
    }
    zel_unlock_rep_queue_all();
  }
  zel_close_point_share(&base);
  if (status != 0) return status;
  const int n = static_cast<int>(entries.size());
  for (size_t r = 0; r < sets.size(); ++r) {
    for (int k = 0; k < 4; ++k) {
      const int list = 4 - k;  // memory order: list 4, 3, 2, 1
      int steps = 0;
      for (int e = sets[r].lists[k].head; e != -1; e = entries[static_cast<size_t>(e)].next) {
        if (e < 0 || e >= n || ++steps > n) return ZELSYS_POINTSHARE_DAMAGED;
        const zelpoint& p = entries[static_cast<size_t>(e)];
        (*out)[static_cast<int>(r)][p.point_id].push_back(ShareEntry{list, e, p.value});
      }
    }
  }
  return 0;
}

std::string ShareText(const std::vector<ShareEntry>& entries) {
  std::string text = entries.size() > 1 ? "lists " : "list ";
  for (size_t k = 0; k < entries.size(); ++k) text += (k ? ", " : "") + std::to_string(entries[k].list);
  return text;
}

// The entries for CSV: list:entry:value, separated by ';'.
std::string EntriesText(const std::vector<ShareEntry>& entries) {
  std::string text;
  for (const ShareEntry& e : entries) {
    text += (text.empty() ? "" : ";") + std::to_string(e.list) + ":" + std::to_string(e.entry) + ":" +
            std::to_string(e.value);
  }
  return text;
}

Json ShareJson(const std::vector<ShareEntry>& entries) {
  Json list = Json::array();
  for (const ShareEntry& e : entries) list.push_back({{"list", e.list}, {"entry", e.entry}, {"value", e.value}});
  return list;
}

int Points(const Context& ctx) {
  const char* cmd = "points";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, "", cmd, &dir); code != kExitOk) return code;
  Connection connection;
  if (int code = connection.OpenOrFail(cmd, dir); code != kExitOk) return code;
  std::vector<Repository> repositories;
  if (int code = ChosenRepositories(ctx.repository, cmd, &repositories); code != kExitOk) return code;
  std::map<int, std::map<int, std::vector<ShareEntry>>> share;
  if (const int s = ReadPointShare(&share); s != 0) return Fail(cmd, "point share", s, dir);
  Table table({{"repository"}, {"point", true}, {"id", false, true}, {"type", true}, {"layout"},
               {"first"}, {"last"}, {"events", true}, {"sequence", true}, {"fileset", true}, {"share"},
               {"share_entries", false, true}});
  std::map<int, std::string> layouts;
  for (const Repository& rep : repositories) {
    std::vector<CachedPoint> points;
    if (const int s = CachedPoints(connection, rep.index, &points); s != 0) {
      return Fail(cmd, "point cache", s, rep.name);
    }
    // The points of the cache and of the share, by point id.
    std::map<int, const CachedPoint*> cached;
    for (const CachedPoint& p : points) cached[p.point_id] = &p;
    std::map<int, std::vector<ShareEntry>>& shared = share[rep.index];
    std::map<int, bool> ids;
    for (const auto& [id, p] : cached) ids[id] = true;
    for (const auto& [id, e] : shared) ids[id] = true;
    for (const auto& [id, unused] : ids) {
      std::vector<Cell> row = {TextCell(rep.name), IntCell(id),
                               TextCell(std::to_string(id / 1024) + ":" + std::to_string(id % 1024))};
      const auto c = cached.find(id);
      if (c != cached.end()) {
        const CachedPoint& p = *c->second;
        auto known = layouts.find(p.data_type);
        if (known == layouts.end()) {
          std::vector<short> desc;
          known = layouts.emplace(p.data_type, LoadDescription(p.data_type, &desc) == 0 ? LayoutText(desc)
                                                                                         : "?").first;
        }
        for (Cell& cell : std::vector<Cell>{IntCell(p.data_type), TextCell(known->second), TimeCell(p.first_time),
                                            TimeCell(p.last_time), IntCell(p.event_count),
                                            IntCell(p.last_sequence),
                                            p.fileset >= 0 ? IntCell(p.fileset + 1) : NullCell()}) {
          row.push_back(std::move(cell));
        }
      } else {
        row.insert(row.end(), 7, NullCell());
      }
      const auto e = shared.find(id);
      if (e != shared.end()) {
        row.push_back(TextCell(ShareText(e->second)));
        row.push_back(ValueCell(EntriesText(e->second), ShareJson(e->second), false));
      } else {
        row.push_back(NullCell());
        row.push_back(NullCell());
      }
      table.AddRow(std::move(row));
    }
  }
  table.Print(ctx.output());
  return kExitOk;
}

void AddCatalog(CLI::App& app, Context& ctx) {
  static std::string add;
  CLI::App* types = app.add_subcommand("types", "the data types of the map table");
  types->add_option("--add", add, "the type of one char, byte, short, int, float, double or long: its id, added "
                                  "to the map table when it has none");
  types->callback([&ctx] { ctx.Run([&ctx] { return Types(ctx, add); }); });
  app.add_subcommand("points",
                     "the points with an active record in the point caches and the points of the point share's "
                     "lists, per repository (-r: one)")
      ->callback([&ctx] { ctx.Run([&ctx] { return Points(ctx); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(70, zelhist::AddCatalog);
