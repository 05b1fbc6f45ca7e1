// zelhist - the administration tool of a history system.
//
//   zelhist [OPTIONS] COMMAND [ARGS]    (zelhist --help lists the commands)
//
// docs/zelhist.md is its manual page. This file reads the command line with
// the registered command families (command.h) and runs the chosen command.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "command.h"

namespace zelhist {
namespace {

struct Family {
  int order;
  AddCommandsFn add;
};

std::vector<Family>& Families() {
  static std::vector<Family> families;
  return families;
}

}  // namespace

bool RegisterCommands(int order, AddCommandsFn add) {
  Families().push_back(Family{order, add});
  return true;
}

void AddAllCommands(CLI::App& app, Context& ctx) {
  std::vector<Family> families = Families();
  std::stable_sort(families.begin(), families.end(),
                   [](const Family& a, const Family& b) { return a.order < b.order; });
  for (const Family& f : families) f.add(app, ctx);
}

bool Context::progress() const {
  return !no_progress && !csv && !json && isatty(STDERR_FILENO) == 1;
}

}  // namespace zelhist

int main(int argc, char** argv) {
  zelhist::Context ctx;
  CLI::App app{
      "zelhist: the administration tool of a history system: configuration, status,\n"
      "control of the archiving processes, queries, value writing and trend plots.\n"
      "Times: ISO 8601 (local time, or with Z or an offset), the date text\n"
      "DD-MMM-YY hh:mm:ss, @SECONDS, now, now-1h. Durations: 90s, 15m, 1h30m, 1d.",
      "zelhist"};
  app.require_subcommand(1);
  app.add_option("-s,--system", ctx.system,
                 "the history system's directory (default: $VRAX_REPOSITORY_DAT)");
  app.add_option("-r,--repository", ctx.repository,
                 "repository name or number from 1 (default: the system's default repository)");
  auto* csv = app.add_flag("--csv", ctx.csv, "print results as CSV");
  app.add_flag("--json", ctx.json, "print results as JSON")->excludes(csv);
  app.add_flag("--utc", ctx.utc, "print times in UTC instead of local time");
  app.add_flag("--no-progress", ctx.no_progress, "never draw progress bars");
  zelhist::AddAllCommands(app, ctx);
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) sub->fallthrough();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // One line: the mistake and where to look.
    std::fprintf(stderr, "zelhist: %s (see zelhist --help)\n", e.what());
    return zelhist::kExitBadInput;
  }
  if (!ctx.action) return zelhist::kExitBadInput;
  return ctx.action();
}
