// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// zpk: packs folders of tracker modules into packed tunes that share one
// sample library, and gets every module back byte for byte.
#include <CLI/CLI.hpp>
#include <lzo/lzoconf.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli.h"
#include "heap.h"
#include "json.h"
#include "ls.h"
#include "mount.h"
#include "plain_help.h"
#include "packed/packed_tune.h"
#include "zpkdll.h"

namespace {

using namespace zpk::cli;
using zpk::SystemMessage;

void AddPasswordOption(CLI::App& command, std::string& passwordFile) {
  command
      .add_option("--password-file", passwordFile,
                  "Read the library password from the first line of FILE "
                  "(else from $ZPK_PASSWORD; not empty)")
      ->option_text("FILE");
}

// Said in the --help of every command that takes a password.
constexpr const char* kPasswordNote =
    "\n\nA password scrambles the library: obfuscation, not encryption. By the format's "
    "design any password whose bytes have the same sum modulo 50 opens the library.";

void AddVerbosity(CLI::App& command, Verbosity& verbosity) {
  CLI::Option* quiet =
      command.add_flag("-q,--quiet", verbosity.quiet, "No progress, notes or summary (not with -v)");
  command.add_flag("-v,--verbose", verbosity.verbose, "A line for every file (not with -q)")
      ->excludes(quiet);
  command.add_flag_callback("--no-progress", [&verbosity] { verbosity.progress = false; },
                            "No progress line on the terminal");
}

// The message of a failed parse, for "zpk: MESSAGE": CLI11's own, except for
// what it words for another case: an argument that looks like an option but
// is none (CLI11 keeps it aside and complains of what is then missing), and a
// first argument that is no command.
std::string ParseFailure(const CLI::App& app, const CLI::ParseError& error, int argc,
                         char** argv) {
  for (const std::string& argument : app.remaining(true)) {
    if (argument.size() > 1 && argument[0] == '-')
      return "unknown option " + argument +
             " (for a file whose name starts with '-', write ./" + argument +
             " or put -- before it)";
  }
  if (app.get_subcommands().empty()) {
    std::string commands;
    for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
      commands += (commands.empty() ? "" : ", ") + command->get_name();
    if (argc > 1 && argv[1][0] != '-')
      return std::string("'") + argv[1] + "' is not a zpk command (" + commands + ")";
    if (argc <= 1) return "a command is needed: " + commands;
  }
  return error.what();
}

// The exit code of a run whose output went to stdout: a listing cut short
// (a full disk, a closed file) fails the run, said on stderr.
int WithOutputWritten(int status, const std::string& command) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "%s: %s\n", command.c_str(),
               SystemMessage("cannot write the output", flushed || errno == 0 ? EIO : errno).c_str());
  return status == kExitOk ? kExitSomeFailed : status;
}

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  zpk::cli::KeepHeapBetweenFiles();
  const std::string command = argc > 1 && argv[1][0] != '-' ? "zpk " + PrintableText(argv[1]) : "zpk";
  return WithOutputWritten(Run(argc, argv), command);
}

namespace {

int Run(int argc, char** argv) {
  CLI::App app{"zpk: pack tracker modules (.it .xm .s3m .mod) into packed tunes sharing one "
               "sample library, and rebuild them byte for byte",
               "zpk"};
  UsePlainHelp(app);
  app.set_version_flag("-V,--version",
                       std::string("zpk " ZPK_VERSION_STRING "\nLZO ") + lzo_version_string(),
                       "Print the versions of zpk and LZO and exit");
  app.require_subcommand(1);

  PackOptions pack;
  CLI::App* packCommand =
      app.add_subcommand("pack", "Pack every module under the PATHs into DIR");
  CLI::Option* packOutput =
      packCommand
          ->add_option("-o,--output", pack.outputDir,
                       "Folder of the tunes and the library (the current folder only when it is "
                       "neither a PATH nor inside one)")
          ->option_text("DIR [.]");
  packCommand->add_option("-l,--library", pack.libraryName, "Library file name in DIR")
      ->option_text("NAME [samples.zrb]")
      ->check(CLI::Validator(
          [](std::string& name) {
            return zpk::IsPlainLibraryName(name)
                       ? std::string()
                       : "a plain file name of 1 to 26 bytes without / \\ or :";
          },
          "NAME"));
  CLI::Option* compress =
      packCommand->add_flag("--compress", pack.compress,
                            "Store library entries LZO-compressed (default for a new library: "
                            "a grown one keeps its form)");
  CLI::Option* best = packCommand->add_flag("--best", pack.best,
                        "Compress the tunes and the library entries with LZO1X-999 "
                        "(smaller, slower; implies --compress)");
  packCommand->add_flag("--plain", pack.plain,
                        "Uncompressed entries (not with --compress or --best)")
      ->excludes(compress)
      ->excludes(best);
  packCommand->add_flag("--no-wait", pack.noWait,
                        "Fail at once when another pack of DIR is running (default: wait)");
  packCommand->add_option("-j,--threads", pack.threads, "Worker threads (0: one per core)")
      ->option_text("N [0]")
      ->check(CLI::Range(0, 4096));
  packCommand->add_flag("--verify", pack.verify,
                        "Decode every new tune and compare it with its module");
  packCommand->add_flag("-f,--force", pack.force, "Pack every module again, unchanged or not");
  packCommand->add_flag("--modules-only", pack.modulesOnly, "Leave out the files that are not modules");
  AddVerbosity(*packCommand, pack.verbosity);
  AddPasswordOption(*packCommand, pack.passwordFile);
  packCommand->add_option("PATH", pack.paths, "Modules or folders of modules")->required();
  packCommand->footer(
      "Kept of every file and folder: its path, its bytes, its permission bits (mode & 0777) "
      "and its modification time (to the nanosecond). Not kept: owner and group, set-id and "
      "sticky bits, other times, extended attributes and ACLs; a symbolic link is kept as what "
      "it points to, hard links as separate files. A file that changes while it is read fails "
      "and is not recorded. A folder PATH packed again keeps the name recorded for it (its "
      "resolved path), whatever the order of the PATHs." +
      std::string(kPasswordNote));

  UnpackOptions unpack;
  std::string unpackDir;
  CLI::App* unpackCommand =
      app.add_subcommand("unpack", "Rebuild the module of every packed tune under the PATHs");
  CLI::Option* unpackOutput =
      unpackCommand->add_option("-o,--output", unpackDir, "Folder of the modules")
          ->option_text("DIR [beside each tune]")
          ->check(CLI::Validator(
              [](std::string& folder) {
                return folder == "-" ? std::string("unpack writes into a folder; for one file on "
                                                   "stdout, zpk cat DIR PATH")
                                     : std::string();
              },
              "DIR"));
  unpackCommand
      ->add_option("--only", unpack.only,
                   "Rebuild only the recorded paths GLOB matches, and what lies below a folder "
                   "it matches (* within a name, ** across folders, ? one character; repeatable)")
      ->option_text("GLOB")
      ->allow_extra_args(false);  // one GLOB per --only: the PATHs follow
  CLI::Option* unpackForce =
      unpackCommand->add_flag("-f,--force", unpack.force, "Overwrite the files already there");
  unpackCommand
      ->add_flag("--skip-existing", unpack.skipExisting,
                 "Leave the files already there as they are, and count them; one that is not "
                 "the file packed is said (not with -f)")
      ->excludes(unpackForce);
  unpackCommand->add_flag("--modules-only", unpack.modulesOnly,
                          "Rebuild the modules only, not the other files");
  unpackCommand->add_option("--run", unpack.run, "Rebuild the tree of run N (zpk log) [the latest]")
      ->option_text("N")
      ->check(CLI::PositiveNumber);
  AddVerbosity(*unpackCommand, unpack.verbosity);
  AddPasswordOption(*unpackCommand, unpack.passwordFile);
  unpackCommand->add_option("PATH", unpack.paths, "Packed tunes or folders of them")->required();
  unpackCommand->footer(
      "Every recorded file and folder comes back at its path with its bytes, permission bits "
      "and modification time (a folder's once everything in it is written, as tar does on extracting); "
      "not its owner, set-id bits, other times, extended attributes or links. A catalogue of "
      "an older zpk records no modes: its files are made as the umask has them." +
      std::string(kPasswordNote));

  InfoOptions info;
  CLI::App* infoCommand =
      app.add_subcommand("info", "Describe modules, packed tunes and library files");
  infoCommand->add_flag("--json", info.json, "One JSON array on stdout");
  infoCommand->add_flag("-v,--verbose", info.verbose, "List a library's entries, one a line");
  infoCommand->add_option("FILE", info.files, "Files to describe")->required();

  VerifyOptions verify;
  std::string against;
  CLI::App* verifyCommand = app.add_subcommand(
      "verify", "Check everything of DIR that unpack gives back: tunes, library, stored files "
                "and the catalogue's rows (and with --against, the whole tree of SRC)");
  verifyCommand->add_option("DIR", verify.dir, "Folder of packed tunes")->required();
  CLI::Option* againstOption =
      verifyCommand->add_option("--against", against,
                                   "Folder packed: its every file and folder must be in DIR, and "
                                   "DIR must record nothing else")
          ->option_text("SRC");
  AddVerbosity(*verifyCommand, verify.verbosity);
  AddPasswordOption(*verifyCommand, verify.passwordFile);
  verifyCommand->footer(std::string(kPasswordNote).substr(2));

  CatOptions cat;
  CLI::App* catCommand = app.add_subcommand(
      "cat", "Write the file DIR records at PATH (a module rebuilt and checked, or another "
             "file) to stdout");
  catCommand->add_option("DIR", cat.dir, "Packed folder")->required();
  catCommand->add_option("PATH", cat.path, "Recorded path, as zpk ls lists it")->required();
  AddPasswordOption(*catCommand, cat.passwordFile);
  catCommand->footer(
      "Only the catalogue rows of PATH, its tune and the library entries it needs are read. A "
      "module is written once it rebuilds to its recorded bytes; another file as its store "
      "gives it, checked at its end (exit 1 when it differs)." +
      std::string(kPasswordNote));

  PruneOptions prune;
  CLI::App* pruneCommand = app.add_subcommand(
      "prune", "Delete from DIR what only its older runs need: their tunes, stored files, "
               "library entries and records");
  pruneCommand->add_option("DIR", prune.dir, "Packed folder")->required();
  pruneCommand->add_option("--keep", prune.keep, "Keep the latest N runs (zpk log)")
      ->option_text("N [1]")
      ->check(CLI::PositiveNumber);
  pruneCommand->add_flag("--no-wait", prune.noWait,
                         "Fail at once when a pack of DIR is running (default: wait)");
  pruneCommand->add_flag("--lazy", prune.lazy,
                         "Write a library anew only once a tenth of its entries are unused by "
                         "the kept tunes (default: once any is)");
  AddVerbosity(*pruneCommand, prune.verbosity);
  pruneCommand->footer(
      "The kept runs keep their numbers, and unpack gives each of their trees back. "
      "A library with entries no kept tune uses is written anew without them under a new "
      "name, with the kept tunes; with --lazy only once they are a tenth of it, fewer staying "
      "in it until a later prune finds that share. Stopped at any moment, a prune leaves DIR as it was or as it makes it, and "
      "the next prune or pack removes what it left.");

#ifdef ZPK_HAVE_MOUNT
  MountOptions mount;
  CLI::App* mountCommand = app.add_subcommand(
      "mount", "Show the tree DIR records at MOUNTPOINT, read-only (FUSE), until unmounted");
  mountCommand->add_option("DIR", mount.dir, "Packed folder")->required();
  mountCommand->add_option("MOUNTPOINT", mount.mountpoint, "An empty folder")->required();
  mountCommand->add_option("--run", mount.run, "Show the tree of run N (zpk log) [the latest]")
      ->option_text("N")
      ->check(CLI::PositiveNumber);
  mountCommand->add_flag("-d,--daemon", mount.daemon, "Detach once mounted");
  mountCommand
      ->add_option("--cache-mb", mount.cacheMiB,
                   "Keep up to N MiB of rebuilt modules for the next open")
      ->option_text("N [256]")
      ->check(CLI::Range(uint64_t(1), uint64_t(1) << 20));
  AddPasswordOption(*mountCommand, mount.passwordFile);
  mountCommand->footer(
      "The listing is read once, when mounting: ls, stat, find and du rebuild nothing. A module "
      "is rebuilt and checked when first opened; another file is read from the store by "
      "ranges as they are asked for, never whole. One that cannot be read fails with EIO "
      "(told once on stderr), the rest stay readable. Writes fail with EROFS. Unmounting it (with "
      "fusermount3), or SIGINT or SIGTERM, ends it. A pack of DIR while mounted changes "
      "nothing shown: a file that pack changed, or a prune removed, fails with EIO unless "
      "it is still in the cache." +
      std::string(kPasswordNote));
#endif

  LsOptions ls;
  CLI::App* lsCommand = AddLsCommand(app, ls);
  LogOptions log;
  CLI::App* logCommand = AddLogCommand(app, log);
  GroupCommands(app);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    std::string help = "zpk";
    if (!app.get_subcommands().empty()) help += " " + app.get_subcommands()[0]->get_name();
    std::fprintf(stderr, "zpk: %s\nzpk: see '%s --help'\n",
                 PrintableText(ParseFailure(app, error, argc, argv)).c_str(), help.c_str());
    return kExitUsage;
  }

  if (packCommand->parsed()) {
    pack.outputDefaulted = !*packOutput;
    return RunPack(pack);
  }
  if (unpackCommand->parsed()) {
    if (*unpackOutput) unpack.outputDir = unpackDir;
    return RunUnpack(unpack);
  }
  if (pruneCommand->parsed()) return RunPrune(prune);
  if (infoCommand->parsed()) return RunInfo(info);
  if (catCommand->parsed()) return RunCat(cat);
  if (lsCommand->parsed()) return RunLs(ls);
#ifdef ZPK_HAVE_MOUNT
  if (mountCommand->parsed()) return RunMount(mount);
#endif
  if (logCommand->parsed()) return RunLog(log);
  if (*againstOption) verify.against = against;
  return RunVerify(verify);
}

}  // namespace
