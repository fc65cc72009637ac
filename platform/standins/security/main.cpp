// security stand-in: the secret store here is file-backed and has no default keychain to pick,
// so making a keychain the default succeeds without doing anything.
//   security default-keychain -s KEYCHAIN

#include <cstdio>
#include <string>
#include <vector>

#include "standin.h"

int main(int argc, char** argv) {
  return korvo::standin::run(
      "security", argc, argv, [](const std::vector<std::string>& args, const auto&) {
        if (args.size() == 3 && args[0] == "default-keychain" && args[1] == "-s" &&
            !args[2].empty())
          return 0;
        std::fprintf(stderr, "usage: security default-keychain -s keychain\n");
        return 2;
      });
}
