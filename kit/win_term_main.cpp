// The entry of a window program built with the terminal stand-in: Windows
// starts such a program at WinMain, so main hands over to it. Linked into
// the program itself, never into the kit library, where it would clash with
// the main of every other program.
#include "kit/win.h"

#include <cstring>
#include <string>

int main(int argc, char** argv) {
  // The command line as Windows gives it: the words after the program's name.
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  static char instance;
  return WinMain(reinterpret_cast<HINSTANCE>(&instance), nullptr, line.data(), SW_SHOWNORMAL);
}
