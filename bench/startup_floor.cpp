// The floor a start of the program is measured against: a C++ program that
// links only the standard library and prints one line, as `--version` does.
#include <iostream>

int main() {
  std::cout << "quorvel 1.0.0" << std::endl;
  return 0;
}
