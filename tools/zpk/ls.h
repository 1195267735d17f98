// zpk ls: the modules of a packed folder, from its catalogue.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace zpk::cli {

struct LsOptions {
  std::string dir;
  std::vector<std::string> patterns;  // of the recorded paths listed; none: all
  bool json = false;
};

// Adds the ls subcommand, filling options when it is parsed.
CLI::App* AddLsCommand(CLI::App& app, LsOptions& options);
int RunLs(const LsOptions& options);

}  // namespace zpk::cli
