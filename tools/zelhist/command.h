// command.h - how the tool's commands come together.
//
// Each family of commands lives in a file of its own (cmd_*.cc) and adds
// its subcommands to the command line with one registration:
//
//   namespace {
//   void AddControl(CLI::App& app, zelhist::Context& ctx) {
//     CLI::App* pause = app.add_subcommand("pause", "...");
//     ... options, kept in variables that live as long as the program ...
//     pause->callback([&ctx] { ctx.Run([] { return Pause(...); }); });
//   }
//   }  // namespace
//   ZELHIST_COMMANDS(40, AddControl);
//
// The number orders the families in --help. A callback only records the
// action; main runs it once the whole command line has been read, and its
// result is the exit code (output.h). A new family needs no change
// anywhere else: every cmd_*.cc of the folder is part of the program.
//
// Options of the program itself (Context) may also be given after the
// subcommand: every subcommand passes options it does not know on to the
// program.
#ifndef ZEL_TOOLS_ZELHIST_COMMAND_H
#define ZEL_TOOLS_ZELHIST_COMMAND_H

#include <functional>
#include <string>

#include <CLI/CLI.hpp>

#include "output.h"

namespace zelhist {

struct Context {
  std::string system;      // --system: the history system's directory
  std::string repository;  // --repository: name or number (from 1)
  bool csv = false;
  bool json = false;
  bool utc = false;
  bool no_progress = false;
  std::function<int()> action;

  OutputOptions output() const {
    return OutputOptions{json ? Format::kJson : csv ? Format::kCsv : Format::kTable, utc};
  }
  // Progress bars: on a terminal, for tables only, unless --no-progress.
  bool progress() const;
  void Run(std::function<int()> fn) { action = std::move(fn); }
};

using AddCommandsFn = void (*)(CLI::App& app, Context& ctx);

// Registers a family; returns true (for the static initialiser).
bool RegisterCommands(int order, AddCommandsFn add);
// Adds every registered family to app, in order.
void AddAllCommands(CLI::App& app, Context& ctx);

}  // namespace zelhist

#define ZELHIST_CONCAT2(a, b) a##b
#define ZELHIST_CONCAT(a, b) ZELHIST_CONCAT2(a, b)
#define ZELHIST_COMMANDS(order, add)                                               \
  static const bool ZELHIST_CONCAT(zelhist_registered_, __LINE__) [[maybe_unused]] = \
      ::zelhist::RegisterCommands(order, add)

#endif  // ZEL_TOOLS_ZELHIST_COMMAND_H
