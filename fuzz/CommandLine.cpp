// The installer programs' command-line parser on any argument list, in both modes: the helper
// tool parses a list that its client hands it. Words are the input split at NUL bytes; host names
// resolve from a fixed answer, so nothing asks DNS.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Shared/OVNBootstrapConfiguration.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser prints its problems and the usage text on standard output.
  int devnull = ::open("/dev/null", O_WRONLY);
  if (devnull >= 0) ::dup2(devnull, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words{"/fuzz/prog"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  auto resolver = [](const std::string& host) {
    return host.size() % 2 ? std::vector<std::string>{"192.0.2.1"} : std::vector<std::string>{};
  };
  for (bool helper : {false, true}) {
    auto config = OVNBootstrapConfiguration::configurationForArguments(words, helper, resolver);
    config->setNotificationIdArgument(word);
    config->setTamperPasswordArgument(word);
    (void)config->overridableComputerDetails();
  }
  return 0;
}
