// oxn-archive: builds, checks and describes an update directory for `updater`.
//   oxn-archive create --out DIR [--version FILE | --set key=value ...] [--system-tree DIR |
//                      --system FILE] [--boot DIR] [--packages DIR] [--indexdb FILE]
//                      [--hdpack FILE] [--updater FILE] [--texts DIR]
//   oxn-archive verify DIR      exit 0 when nothing is found, 1 with one line per finding
//   oxn-archive info DIR [--json]
//   oxn-archive explain DIR [--root R] [--json] [--language L] [--volume V] [-x] [--log]
//                               what updater would do on this appliance; exit status: the predicted one
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace {

// Parses the command line into exactly one of four subcommands and runs it through the archive
// library: create builds a directory, verify prints findings, info describes a directory, and
// explain predicts what the updater would do. main binds every subcommand's options to local
// variables, parses once, and then dispatches on whichever subcommand was parsed. Before calling
// Create, RunCreate completes the create options with the --set pairs and a progress callback.
// Exit status is 0 on success, 1 for a refused create, findings or an info error, 2 for a
// malformed --set, 255 when explain cannot predict, and otherwise explain's predicted status.
int RunCreate(oxn::archive::CreateOptions options, const std::vector<std::string>& sets) {
  for (const auto& s : sets) {
    // The split is at the first '=', so "a=b=c" gives key "a" and value "b=c". "=x" is refused
    // because its key is empty, while "k=" sets k to an empty value.
    const std::size_t eq = s.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "oxn-archive: --set takes key=value, not \"%s\"\n", s.c_str());
      return 2;
    }
    options.set.emplace_back(s.substr(0, eq), s.substr(eq + 1));
  }
  // Progress goes to stderr only when it is a terminal, so redirected output does not collect
  // carriage-return redraws.
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  if (tty) {
    options.progress = [](const char* stage, std::uint64_t bytes) {
      // "\r" redraws the same line. MiB are truncated, so 3,500,000 bytes shows as 3 MiB.
      std::fprintf(stderr, "\r%s: %llu MiB", stage, static_cast<unsigned long long>(bytes >> 20));
      std::fflush(stderr);
    };
  }
  const auto result = oxn::archive::Create(options);
  // Ends the progress line so later messages start on a fresh line.
  if (tty) std::fputs("\n", stderr);
  if (!result.ok) {
    std::fprintf(stderr, "oxn-archive: create refused: %s\n", result.error.c_str());
    return 1;
  }
  // Sizes are in KiB, the same units as the VERSION fields.
  std::printf("created %s: %zu files listed; extractsize %lld, packageextractsize %lld, indexdbextractsize %lld, "
              "nimbhdpackimgextractsize %lld KiB\n",
              options.out.c_str(), result.listed.size(), static_cast<long long>(result.sizes.extract),
              static_cast<long long>(result.sizes.package), static_cast<long long>(result.sizes.indexdb),
              static_cast<long long>(result.sizes.nimbhdpackimg));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"oxn-archive: builds, checks and describes OXN update directories"};
  // Exactly one subcommand must be given. This is what lets the info branch at the end run without
  // testing i->parsed().
  app.require_subcommand(1);

  oxn::archive::CreateOptions create;
  std::vector<std::string> sets;
  CLI::App* c = app.add_subcommand("create", "lay out an update directory as updater reads it");
  c->add_option("--out", create.out, "the update directory to make (must not exist)")->required();
  auto* version = c->add_option("--version", create.version_file, "VERSION file whose identity fields are taken");
  c->add_option("--set", sets, "a VERSION field key=value (repeatable)");
  auto* tree = c->add_option("--system-tree", create.system_tree, "tree packed into hda1.tgz");
  auto* file = c->add_option("--system", create.system_file, "hda1.tgz taken as given");
  // --system-tree and --system cannot both be given; CLI11 rejects the combination at parse time.
  tree->excludes(file);
  c->add_option("--boot", create.boot_dir, "directory of boot images and other top-level files");
  c->add_option("--packages", create.packages_dir, "directory that becomes packages");
  c->add_option("--indexdb", create.indexdb, "file that becomes indexdb.txz");
  c->add_option("--hdpack", create.hdpack, "file that becomes nimbhdpack_img.txz");
  c->add_option("--updater", create.updater, "the updater program");
  c->add_option("--texts", create.texts_dir, "directory of text catalogues that becomes texts");
  c->add_option("--threads", create.threads, "compression threads (default: online CPUs)");
  (void)version;

  std::string verify_dir;
  CLI::App* v = app.add_subcommand("verify", "check an update directory; exit 1 with one line per finding");
  v->add_option("DIR", verify_dir, "the update directory")->required();

  std::string info_dir;
  bool json = false;
  CLI::App* i = app.add_subcommand("info", "what an update directory holds");
  i->add_option("DIR", info_dir, "the update directory")->required();
  i->add_flag("--json", json, "JSON output");

  oxn::archive::ExplainOptions explain;
  bool explain_json = false;
  bool explain_log = false;
  CLI::App* e = app.add_subcommand("explain", "what updater (as DIR/updater) would do on this appliance, read-only");
  e->add_option("DIR", explain.dir, "the update directory")->required();
  e->add_option("--root", explain.root, "the appliance tree (default /; another needs root)");
  e->add_option("--language", explain.language, "language of the pre-check's texts (default enu)");
  e->add_option("--volume", explain.volume, "target volume (default /volume1)");
  e->add_flag("-x,--decompress", explain.force_decompress, "as updater -x: the system archive is decompressed");
  e->add_flag("--json", explain_json, "JSON output");
  e->add_flag("--log", explain_log, "show the updater's log lines of the evaluation");

  // On a parse error or --help, this macro returns from main with CLI11's exit code.
  CLI11_PARSE(app, argc, argv);

  if (e->parsed()) {
    const auto result = oxn::archive::ExplainCommand(explain, explain_json, explain_log);
    if (!result.ok) {
      // No prediction: 255, never a status the updater's analysis gives.
      std::fprintf(stderr, "oxn-archive: explain: %s\n", result.error.c_str());
      // In JSON mode a JSON document carrying the error is still printed on stdout, so consumers
      // always receive JSON.
      if (explain_json) {
        oxn::archive::ExplainResult failed;
        failed.error = result.error;
        std::fputs(oxn::archive::ExplainJson(failed).c_str(), stdout);
      }
      return 255;
    }
    std::fputs(result.output.c_str(), stdout);
    // The predicted status becomes the process exit status.
    return result.status;
  }

  if (c->parsed()) return RunCreate(create, sets);
  if (v->parsed()) {
    const auto result = oxn::archive::Verify(verify_dir);
    for (const auto& f : result.findings) std::printf("%s\n", f.c_str());
    if (result.ok()) std::printf("%s: no findings\n", verify_dir.c_str());
    // 0 only when there are no findings; every finding is printed first, one per line.
    return result.ok() ? 0 : 1;
  }
  // Reached only for info. The description is printed even when ok is false, and the exit status
  // is then 1.
  const auto info = oxn::archive::Info(info_dir);
  std::fputs((json ? oxn::archive::InfoJson(info) : oxn::archive::InfoText(info)).c_str(), stdout);
  return info.ok ? 0 : 1;
}
