// Another process of the same person starting from the install tree named by its
// argument: it tidies beside the tree as the shell does at start-up, and ends.
#include "framework/updater/install.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  framework::remove_install_leftovers(argv[1]);
  return 0;
}
