// The child that test_proc starts: prints its working folder and then its
// standard input on standard output, its further arguments (one a line)
// and "to stderr" on standard error, and exits with the code given as its
// first argument.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

int main(int argc, char** argv) {
  std::printf("%s\n", std::filesystem::current_path().string().c_str());
  int c;
  while ((c = std::getchar()) != EOF) std::putchar(c);
  std::fflush(stdout);  // the order the test sees when both streams share a pipe
  for (int i = 2; i < argc; ++i) std::fprintf(stderr, "%s\n", argv[i]);
  std::fputs("to stderr", stderr);
  return argc > 1 ? std::atoi(argv[1]) : 0;
}
