#include <cstdio>
#include <cstdlib>

#include "lib/startup.hpp"

int main() {
  int status = murva::run_app();
  // Detached threads (the agent, command tasks) may still be blocked in a call: end the
  // process here without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
