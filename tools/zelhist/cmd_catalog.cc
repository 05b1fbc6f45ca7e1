// What a system holds: types (the map table) and points (the points of
// the point caches).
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

int Types(const Context& ctx) {
  const char* cmd = "types";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, "", cmd, &dir); code != kExitOk) return code;
  Connection connection;
  if (int code = connection.OpenOrFail(cmd, dir); code != kExitOk) return code;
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

int Points(const Context& ctx) {
  const char* cmd = "points";
  std::string dir;
  if (int code = UseSystemDirectory(ctx, "", cmd, &dir); code != kExitOk) return code;
  Connection connection;
  if (int code = connection.OpenOrFail(cmd, dir); code != kExitOk) return code;
  std::vector<Repository> repositories;
  if (ctx.repository.empty()) {
    short count = 0;
    zel_get_number_repositories(0, &count);
    for (int r = 0; r < count; ++r) repositories.push_back(Repository{r, RepositoryName(r)});
  } else {
    Repository one;
    if (int code = FindRepository(ctx.repository, cmd, &one); code != kExitOk) return code;
    repositories.push_back(one);
  }
  Table table({{"repository"}, {"point", true}, {"id", false, true}, {"type", true}, {"layout"},
               {"first"}, {"last"}, {"events", true}, {"sequence", true}, {"fileset", true}});
  std::map<int, std::string> layouts;
  for (const Repository& rep : repositories) {
    std::vector<CachedPoint> points;
    if (const int s = CachedPoints(connection, rep.index, &points); s != 0) {
      return Fail(cmd, "point cache", s, rep.name);
    }
    for (const CachedPoint& p : points) {
      auto known = layouts.find(p.data_type);
      if (known == layouts.end()) {
        std::vector<short> desc;
        known = layouts.emplace(p.data_type, LoadDescription(p.data_type, &desc) == 0 ? LayoutText(desc)
                                                                                       : "?").first;
      }
      table.AddRow({TextCell(rep.name), IntCell(p.point_id),
                    TextCell(std::to_string(p.point_id / 1024) + ":" + std::to_string(p.point_id % 1024)),
                    IntCell(p.data_type), TextCell(known->second), TimeCell(p.first_time),
                    TimeCell(p.last_time), IntCell(p.event_count), IntCell(p.last_sequence),
                    p.fileset >= 0 ? IntCell(p.fileset + 1) : NullCell()});
    }
  }
  table.Print(ctx.output());
  return kExitOk;
}

void AddCatalog(CLI::App& app, Context& ctx) {
  app.add_subcommand("types", "the data types of the map table")->callback([&ctx] {
    ctx.Run([&ctx] { return Types(ctx); });
  });
  app.add_subcommand("points",
                     "the points with an active record in the point caches, per repository (-r: one)")
      ->callback([&ctx] { ctx.Run([&ctx] { return Points(ctx); }); });
}

}  // namespace
}  // namespace zelhist

ZELHIST_COMMANDS(70, zelhist::AddCatalog);
